#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/TARGET/, one file per seed,
named after what it holds. The layout of each target's input is described at the top of the
target's source; the seeds are small, valid or nearly valid inputs that reach each path."""
import os
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(bytes(data))


# ---- settings: a choice byte (parser in choice % 5, limits in choice >> 3), then the text ----
NUMBER, FRACTION, FAULTS, TABLE, QUOTED = range(5)


def settings():
    def number(name, text, limit=0):
        write("settings", name, [NUMBER | limit << 3] + list(text.encode()))

    number("number-decimal", "63")
    number("number-hex", "0xFFFF", 1)
    number("number-too-big", "4294967296", 3)
    number("number-blank", " 1")

    def fraction(name, text, limits=0):
        write("settings", name, [FRACTION | limits << 3] + list(text.encode()))

    fraction("fraction-tick", "18.2")
    fraction("fraction-leading-point", ".5", 1)
    fraction("fraction-hex", "0x10")
    fraction("fraction-two-points", "1.2.3")

    def faults(name, text):
        write("settings", name, [FAULTS] + list(text.encode()))

    faults("faults-all", "no-board,counter-bit=11,memory-stuck=0x100:7:1,no-interrupt,"
           "no-wire-mod,transporter-dead,transporter-mute,refuse-sends=3,send-error=0x81,"
           "receive-error=0x85,loss=50,duplicate=100")
    faults("faults-bad", "loss=101,,counter-bit=\x1b[2J")
    faults("faults-stuck-off-board", "memory-stuck=0x1000:0:1")

    def table(name, text, own=0, port_base=40000):
        write("settings", name, [TABLE] + list(struct.pack(">HB", port_base, own)) +
              list(text.encode()))

    table("table-mixed", "# lab\n0 192.0.2.10\n1-31 192.0.2.11:40001 # range\n")
    table("table-ipv6", "0 [2001:db8::1]:40000\n1 2001:db8::2\n", own=1)
    table("table-bad-line", "0 192.0.2.1\n64 192.0.2.2\n")
    table("table-port-overflow", "0-63 127.0.0.1:65500\n", port_base=65535)
    table("table-crlf", "0 127.0.0.1\r\n1 127.0.0.2\r\n")

    write("settings", "quoted-controls", [QUOTED] + list(b"a\x00b\x1b\x7f\xff'"))


# ---- dos_text: the count of each read (two bytes), then the file ---------------------------
def dos_text():
    def text(name, data, count=256):
        write("dos_text", name, list(struct.pack(">H", count)) + list(data))

    text("empty", b"")
    text("crlf-lines", b"Hello from the Good Station\r\nSecond line\r\n")
    text("lone-cr", b"one\rtwo\r\rthree\n")
    text("end-of-text", b"before\x1aafter\r\n")
    text("pair-across-reads", b"abc\r\ndef\r\n", count=4)
    text("cr-at-end", b"ends in cr\r", count=1)
    text("zero-byte", b"shown\x00hidden")
    text("long", b"x" * 300 + b"\r\n" * 40)
    text("read-nothing", b"abc", count=0)


def main():
    settings()
    dos_text()


if __name__ == "__main__":
    main()
