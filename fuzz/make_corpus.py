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


# ---- datagram: what the station does, the source's station, the peer, the socket, the
# capacity, then datagrams (flags, length, bytes) -------------------------------------------
OWN_STATION = 5
OWN_EPOCH = 0x01020304
DATA, ACCEPTED, NOT_LISTENING, ECHO_REQUEST, ECHO_REPLY, SEEN, OTHER_BOOT = range(1, 8)
NO_REQUEST, SEND, ECHO = 0, 1, 2
RECEIVE, HELD_FIRST = 4, 8
SEALED, UNREACHABLE = 1, 2
PEER = 7
PEER_EPOCH = 0x0BADF00D
SOCKET = 0xA0


def frame(kind, source, destination=OWN_STATION, socket=SOCKET, epoch=PEER_EPOCH, sequence=1,
          data=b"", version=2, peer_epoch=OWN_EPOCH):
    """A frame without its code: the target seals a datagram whose flags ask for it."""
    return (b"LANB" + bytes([version, kind, source, destination, socket, 0]) +
            struct.pack(">HQIQ", len(data), epoch, sequence, peer_epoch) + data)


def answer(kind, sequence=1):
    """An answer of the peer to the station's first request."""
    return frame(kind, PEER, epoch=OWN_EPOCH, sequence=sequence, peer_epoch=PEER_EPOCH)


def datagram_input(name, doing, datagrams, origin=PEER, capacity=256, sealed=True):
    """Every datagram sealed with the network's key unless `sealed` is False."""
    out = bytes([doing, origin, PEER, SOCKET]) + struct.pack(">H", capacity)
    for flags, data in datagrams:
        if sealed:
            flags |= SEALED
        out += bytes([flags]) + struct.pack(">H", len(data)) + data
    write("datagram", name, out)


def datagram():
    message = frame(DATA, PEER, data=b"Hello\r\n")
    datagram_input("idle-message-no-receive", NO_REQUEST, [(0, message)])
    datagram_input("idle-held-refused-after-grace", NO_REQUEST, [(0, message), (0x90, message)])
    datagram_input("idle-echo-request", NO_REQUEST, [(0, frame(ECHO_REQUEST, PEER, socket=0))])
    datagram_input("idle-spoofed", NO_REQUEST, [(0, message)], origin=PEER + 1)
    datagram_input("idle-misaddressed", NO_REQUEST, [(0, frame(DATA, PEER, destination=9))])
    datagram_input("idle-malformed", NO_REQUEST, [(0, message[:-1]), (0, b"LANB"), (0, b"")],
                   sealed=False)
    datagram_input("send-accepted-seen", SEND, [(0, answer(ACCEPTED)), (0, answer(ACCEPTED))])
    datagram_input("send-not-listening", SEND, [(0, answer(NOT_LISTENING))])
    datagram_input("send-silence-then-late-answer", SEND,
                   [(0, answer(ACCEPTED, sequence=0)), (0x30, b""), (0, answer(ACCEPTED))])
    datagram_input("send-unreachable", SEND,
                   [(UNREACHABLE, frame(DATA, OWN_STATION, destination=PEER, epoch=OWN_EPOCH,
                                        data=b"hi\n")[:20])])
    datagram_input("echo-reply", ECHO, [(0, frame(ECHO_REPLY, PEER, socket=0, epoch=OWN_EPOCH))])
    datagram_input("echo-unreachable", ECHO,
                   [(UNREACHABLE, frame(ECHO_REQUEST, OWN_STATION, destination=PEER, socket=0,
                                        epoch=OWN_EPOCH))])
    datagram_input("receive-message-repeat-seen", RECEIVE,
                   [(0, message), (0, message), (0, frame(SEEN, PEER))])
    datagram_input("receive-capacity-short", RECEIVE, [(0, message)], capacity=2)
    datagram_input("receive-restarted-peer", RECEIVE,
                   [(0, message), (0, frame(DATA, PEER, epoch=PEER_EPOCH + 1, data=b"again"))])
    datagram_input("held-taken-by-receive", RECEIVE | HELD_FIRST, [(0, message), (0, message)])
    datagram_input("held-past-grace", RECEIVE | HELD_FIRST,
                   [(0, message), (0xF0, message), (0x10, frame(DATA, PEER, sequence=2))])
    datagram_input("send-while-receiving", SEND | RECEIVE,
                   [(0, message), (0, answer(ACCEPTED))])
    datagram_input("unsealed-message", RECEIVE, [(0, message)], sealed=False)
    datagram_input("version-1", RECEIVE, [(0, frame(DATA, PEER, data=b"v1", version=1))])
    datagram_input("message-for-another-boot", RECEIVE,
                   [(0, frame(DATA, PEER, data=b"old", peer_epoch=OWN_EPOCH - 1))])
    datagram_input("send-other-boot-then-accepted", SEND,
                   [(0, answer(OTHER_BOOT)), (0, answer(ACCEPTED, sequence=2))])


# ---- transporter: faults, station, then steps -----------------------------------------------
PORT_WRITE, PORT_READ, MEMORY, COMMAND, ADDRESS_BYTE, TIME, ANSWER, MESSAGE, LOOK = range(9)
ACCEPT, REFUSE, SILENCE = range(3)
CMD_ECHO, CMD_VERSION, CMD_END_RECEIVE, CMD_INITIALISE, CMD_SEND, CMD_RECEIVE = (
    0x02, 0x08, 0x10, 0x20, 0x40, 0xF0)


def block(code, result=0x080, target=0, data=0, length=0, destination=0, reserved=0):
    return (bytes([code]) + result.to_bytes(3, "big") + bytes([target]) +
            data.to_bytes(3, "big") + length.to_bytes(2, "big") + bytes([reserved, destination]))


def command(code, at=0x000, **fields):
    return bytes([COMMAND]) + at.to_bytes(3, "big") + block(code, **fields)


def transporter_input(name, steps, faults=0, station=1):
    write("transporter", name, bytes([faults, station]) + b"".join(steps))


def transporter():
    look_at_result = bytes([LOOK]) + (0x080).to_bytes(2, "big")
    transporter_input("initialise-version", [
        command(CMD_INITIALISE), command(CMD_VERSION, target=0xF8)])
    transporter_input("echo-answered-and-not", [
        command(CMD_ECHO, target=0), bytes([ANSWER, ACCEPT]),
        command(CMD_ECHO, target=9), bytes([ANSWER, SILENCE]),
        command(CMD_ECHO, target=64)])
    transporter_input("send-refused-then-taken", [
        bytes([MEMORY]) + (0x100).to_bytes(2, "big") + bytes([5]) + b"Hello",
        command(CMD_SEND, target=0xA0, data=0x100, length=5, destination=0),
        bytes([ANSWER, REFUSE]),
        command(CMD_SEND, target=0xA0, data=0x100, length=5, destination=0),
        bytes([ANSWER, ACCEPT])])
    transporter_input("send-out-of-range", [
        command(CMD_SEND, data=0xFFF, length=2), command(CMD_SEND, length=0xFFFF),
        command(CMD_SEND, destination=64), command(CMD_SEND, result=0x1000),
        command(CMD_SEND, at=0xFFA)])
    transporter_input("receive-seen-then-message", [
        command(CMD_RECEIVE, target=0xA0, data=0x100, length=256), look_at_result,
        bytes([MESSAGE, 0xA0, 0]) + (300).to_bytes(2, "big")])
    transporter_input("receive-message-before-look", [
        command(CMD_RECEIVE, target=0xA0, data=0x100, length=16),
        bytes([MESSAGE, 0xA0, 7]) + (5).to_bytes(2, "big"), look_at_result])
    transporter_input("receive-message-overdue", [
        command(CMD_RECEIVE, target=0xA0, data=0x100, length=16),
        bytes([MESSAGE, 0xA0, 7]) + (5).to_bytes(2, "big"), bytes([TIME, 250])])
    transporter_input("receive-twice-then-end", [
        command(CMD_RECEIVE, target=0xA0, data=0x100, length=16),
        command(CMD_RECEIVE, target=0xA0, data=0x100, length=16),
        command(CMD_END_RECEIVE, at=0x010, result=0x090, target=0xA0),
        command(CMD_END_RECEIVE, at=0x010, result=0x090, target=0xA0)])
    transporter_input("receive-result-at-end", [
        command(CMD_RECEIVE, result=0xFFE, data=0x100, length=16),
        command(CMD_RECEIVE, data=0xF00, length=0x200)])
    transporter_input("address-in-pieces", [
        bytes([MEMORY]) + (0x200).to_bytes(2, "big") + bytes([12]) + block(CMD_VERSION),
        bytes([ADDRESS_BYTE, 0x00, ADDRESS_BYTE, 0x02]), bytes([TIME, 20]),
        bytes([ADDRESS_BYTE, 0x00, ADDRESS_BYTE, 0x02, ADDRESS_BYTE, 0x00])])
    transporter_input("queue-full-while-sending", [
        command(CMD_SEND, length=1), command(CMD_ECHO), command(CMD_ECHO),
        command(CMD_ECHO), command(CMD_ECHO), command(CMD_VERSION),
        bytes([PORT_READ, 0]), bytes([ANSWER, ACCEPT])])
    transporter_input("ports-by-hand", [
        bytes([PORT_WRITE, 0, 0x0F, PORT_WRITE, 2, 0xFF, PORT_WRITE, 3, 0x55]),
        bytes([PORT_READ, 0, PORT_READ, 1, PORT_READ, 2, PORT_READ, 3, PORT_READ, 4])],
        faults=0x40 | 0x80)
    transporter_input("unknown-command", [command(0x77), command(0xFF, result=0x1FF)])
    transporter_input("faults-on-send-receive", [
        command(CMD_SEND), command(CMD_SEND), command(CMD_SEND),
        command(CMD_RECEIVE, target=1, length=4)], faults=0x04 | 0x10)
    transporter_input("dead", [command(CMD_INITIALISE)], faults=0x01)
    transporter_input("mute", [command(CMD_INITIALISE), command(CMD_SEND)], faults=0x02)


def main():
    settings()
    dos_text()
    datagram()
    transporter()


if __name__ == "__main__":
    main()
