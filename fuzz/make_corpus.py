#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/TARGET/, one file per seed,
named after what it holds. The layout of each target's input is described at the top of the
target's source; the seeds are small, valid or nearly valid inputs that reach each path."""
import os
import struct
import zlib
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
OWN_BOOT = 0x0102030405060708
DATA, ACCEPTED, NOT_LISTENING, ECHO_REQUEST, ECHO_REPLY, SEEN, OTHER_BOOT = range(1, 8)
NO_REQUEST, SEND, ECHO = 0, 1, 2
RECEIVE, UNCLAIMED_FIRST = 4, 8
SEALED, UNREACHABLE, FROM_THIS_HOST = 1, 2, 4
PEER = 7
PEER_BOOT = 0x0BADF00D0BADF00D
SOCKET = 0xA0
HEADER_SIZE = 56
NONCE_SIZE, TAG_SIZE = 24, 16


def frame(kind, source, destination=OWN_STATION, socket=SOCKET, boot=PEER_BOOT, sequence=1,
          data=b"", version=4, peer_boot=OWN_BOOT, ticket=0, time=1, echoed=0, held=0, pause=0):
    """A frame's header and data, without its seal: the target seals a datagram whose flags ask
    for it. A frame of version 3 has no times and no pause."""
    times = struct.pack(">IIII", time, echoed, held, pause) if version >= 4 else b""
    return (b"LANB" + bytes([version, kind, source, destination, socket, 0]) +
            struct.pack(">HQIQQ", len(data), boot, sequence, peer_boot, ticket) + times + data)


def badly_sealed(header_and_data):
    """A frame with a seal of zeros in its place: not under any key."""
    return (header_and_data[:HEADER_SIZE] + bytes(NONCE_SIZE) + header_and_data[HEADER_SIZE:] +
            bytes(TAG_SIZE))


def frame_v2(kind, source, data=b""):
    """A frame of version 2: wall-clock epochs, no ticket."""
    return (b"LANB" + bytes([2, kind, source, OWN_STATION, SOCKET, 0]) +
            struct.pack(">HQIQ", len(data), 1_766_400_000_000_001, 1, OWN_BOOT) + data)


def answer(kind, sequence=1, boot=PEER_BOOT, ticket=0, echoed=0, held=0):
    """An answer of the peer to the station's request; `echoed` 1 is the time of the station's
    first frame, which goes at device time 0."""
    return frame(kind, PEER, boot=OWN_BOOT, sequence=sequence, peer_boot=boot, ticket=ticket,
                 echoed=echoed, held=held)


def introduction(boot=PEER_BOOT):
    """The first frame of a peer's boot that has not heard of the station: answered "other
    boot" with the station's first ticket (1, then 2, ...)."""
    return frame(DATA, PEER, boot=boot, sequence=0, peer_boot=0, data=b"?")


def own_request(kind=DATA, sequence=1):
    """The start of the station's own request as the network returns it with an error."""
    return frame(kind, OWN_STATION, destination=PEER, socket=SOCKET if kind == DATA else 0,
                 boot=OWN_BOOT, sequence=sequence, peer_boot=0, data=b"hi\n")[:HEADER_SIZE]


def datagram_input(name, doing, datagrams, origin=PEER, capacity=256, sealed=True):
    """Every datagram sealed with the network's key unless `sealed` is False."""
    out = bytes([doing, origin, PEER, SOCKET]) + struct.pack(">H", capacity)
    for flags, data in datagrams:
        if sealed:
            flags |= SEALED
        out += bytes([flags]) + struct.pack(">H", len(data)) + data
    write("datagram", name, out)


def datagram():
    message = frame(DATA, PEER, data=b"Hello\r\n", ticket=1)
    hello = [(0, introduction()), (0, message)]
    datagram_input("idle-message-no-receive", NO_REQUEST, hello)
    datagram_input("idle-unclaimed-refused-after-grace", NO_REQUEST, hello + [(0x90, message)])
    datagram_input("idle-echo-request", NO_REQUEST, [(0, frame(ECHO_REQUEST, PEER, socket=0))])
    datagram_input("idle-spoofed", NO_REQUEST, hello, origin=PEER + 1)
    datagram_input("idle-misaddressed", NO_REQUEST, [(0, frame(DATA, PEER, destination=9))])
    datagram_input("idle-malformed", NO_REQUEST, [(0, message[:-1]), (0, b"LANB"), (0, b"")],
                   sealed=False)
    datagram_input("send-accepted-seen", SEND, [(0, answer(ACCEPTED)), (0, answer(ACCEPTED))])
    datagram_input("send-not-listening", SEND, [(0, answer(NOT_LISTENING))])
    datagram_input("send-accepted-echoing-its-time", SEND,
                   [(0x20, b""), (0, answer(ACCEPTED, echoed=1, held=20000))])
    datagram_input("receive-message-telling-its-pause", RECEIVE,
                   hello[:1] + [(0, frame(DATA, PEER, data=b"kept", ticket=1, pause=8242))])
    datagram_input("send-silence-then-late-answer", SEND,
                   [(0, answer(ACCEPTED, sequence=0)), (0x30, b""), (0, answer(ACCEPTED))])
    datagram_input("send-unreachable-here", SEND, [(UNREACHABLE | FROM_THIS_HOST, own_request())])
    datagram_input("send-unreachable-afar-then-accepted", SEND,
                   [(UNREACHABLE, own_request()), (UNREACHABLE, own_request()),
                    (0x70, answer(ACCEPTED))])
    datagram_input("send-unreachable-afar-silence", SEND,
                   [(UNREACHABLE, own_request())] + [(0x10, b"")] * 12 +
                   [(0, answer(ACCEPTED))])
    datagram_input("send-unreachable-afar-every-try", SEND, [(UNREACHABLE, own_request())] * 12)
    datagram_input("send-unreachable-afar-every-try-then-accepted", SEND,
                   [(UNREACHABLE, own_request())] * 5 + [(0, answer(ACCEPTED))])
    datagram_input("echo-unreachable-afar-every-try", ECHO,
                   [(UNREACHABLE, own_request(ECHO_REQUEST))] * 4)
    wrong_code = badly_sealed(frame(ECHO_REQUEST, PEER, socket=0))
    datagram_input("idle-another-key", NO_REQUEST, [(0, wrong_code)] * 4, sealed=False)
    datagram_input("idle-another-key-then-ours", NO_REQUEST,
                   [(0, wrong_code)] * 2 + [(SEALED, frame(ECHO_REQUEST, PEER, socket=0))] +
                   [(0, wrong_code)] * 3, sealed=False)
    datagram_input("echo-reply", ECHO, [(0, answer(ECHO_REPLY, ticket=3))])
    datagram_input("echo-unreachable-here", ECHO,
                   [(UNREACHABLE | FROM_THIS_HOST, own_request(ECHO_REQUEST))])
    datagram_input("echo-unreachable-afar", ECHO, [(UNREACHABLE, own_request(ECHO_REQUEST))])
    datagram_input("echo-late-reply-teaches", ECHO,
                   [(0x10, b"")] * 12 + [(0, answer(ECHO_REPLY, ticket=4))])
    datagram_input("receive-message-repeat-seen", RECEIVE,
                   hello + [(0, message), (0, frame(SEEN, PEER))])
    datagram_input("receive-capacity-short", RECEIVE, hello, capacity=2)
    restarted = PEER_BOOT - 3_600_000_000  # a smaller number: no matter
    datagram_input("receive-restarted-peer", RECEIVE,
                   hello + [(0, introduction(restarted)),
                            (0, frame(DATA, PEER, boot=restarted, data=b"again", ticket=2)),
                            (0, message)])
    datagram_input("receive-unknown-boot-without-ticket", RECEIVE,
                   [(0, frame(DATA, PEER, data=b"who?"))])
    datagram_input("receive-ticket-not-given", RECEIVE,
                   [(0, frame(DATA, PEER, data=b"forged", ticket=9))])
    datagram_input("unclaimed-taken-by-receive", RECEIVE | UNCLAIMED_FIRST, hello + [(0, message)])
    datagram_input("unclaimed-past-grace", RECEIVE | UNCLAIMED_FIRST,
                   hello + [(0xF0, message), (0x10, frame(DATA, PEER, sequence=2, ticket=1))])
    datagram_input("send-while-receiving", SEND | RECEIVE, hello + [(0, answer(ACCEPTED))])
    datagram_input("unsealed-message", RECEIVE, hello, sealed=False)
    datagram_input("version-1", RECEIVE, [(0, frame(DATA, PEER, data=b"v1", version=1))])
    datagram_input("version-2", RECEIVE, [(0, frame_v2(DATA, PEER, data=b"v2"))])
    datagram_input("version-3", RECEIVE, [(0, frame(DATA, PEER, data=b"v3", version=3))])
    datagram_input("idle-version-3-in-a-row", NO_REQUEST,
                   [(0, frame(ECHO_REQUEST, PEER, socket=0, version=3))] * 4)
    datagram_input("message-for-another-boot", RECEIVE,
                   [(0, frame(DATA, PEER, data=b"old", peer_boot=OWN_BOOT - 1, ticket=1))])
    datagram_input("send-other-boot-then-accepted", SEND,
                   [(0, answer(OTHER_BOOT, boot=PEER_BOOT - 1, ticket=5)),
                    (0, answer(ACCEPTED, boot=PEER_BOOT - 1))])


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


# ---- recording: a mode byte, then a recording file (even) or its header lines and its
# uncompressed events (odd: the target compresses and frames them; with bit 1 a block-size
# byte and a cut follow) ----
def recording():
    def number(value):
        out = bytearray()
        while value >= 0x80:
            out.append(value & 0x7F | 0x80)
            value >>= 7
        out.append(value)
        return bytes(out)

    def access(tag, port, value, count, first, span):
        return bytes([tag]) + number(port) + bytes([value]) + number(count) + number(first) + \
            number(span)

    def u32(value):
        return struct.pack(">I", value & 0xFFFFFFFF)

    def framed(lines, events, block_size=64):
        check = zlib.crc32(lines)
        out = lines + b"check %08x\nevents\n" % check
        stream = zlib.compress(events)
        for index in range(0, (len(stream) + block_size - 1) // block_size):
            payload = stream[index * block_size:(index + 1) * block_size]
            head = zlib.crc32(u32(index) + u32(len(payload)), check)
            check = zlib.crc32(payload, head)
            out += u32(len(payload)) + u32(head) + payload + u32(check)
        return out

    lines = (b"lanboard recording 2\nprogram teststation\nversion 1.0\ntick-hz 18.2\n"
             b"started 2026-12-24T18:05:09Z\nsetting LANBOARD_STATION=1\n")
    run = (access(1, 0x120, 0x80, 3, 1, 2) + bytes([7]) + number(0) +
           access(2, 0x122, 0x01, 1, 1, 0) + bytes([6, 0x0D]) + number(0) +
           access(3, 0x120, 0, 1, 0, 0) + bytes([5]) + number(5) + bytes([6, 0x08]) + number(0) +
           bytes([8]) + number(1) + bytes([1]) + number(10) +
           bytes([8]) + number(0) + bytes([3]) + number(8) + b"LAN\n" +
           bytes([8]) + number(0) + bytes([2]) + number(1) +
           bytes([10]) + number(0) + bytes([0xF4]) + number(1) + number(0x10) + number(0x1000) +
           number(0))
    ended = run + bytes([9, 0]) + number(0)
    whole = framed(lines, ended)
    write("recording", "round-trip", b"\x00" + whole)
    write("recording", "round-trip-events", b"\x01\x00" + lines + b"events\n" + ended)
    write("recording", "stopped-events", b"\x01\x01" + lines + b"events\n" + run +
          bytes([11, 2]) + number(0))
    write("recording", "cut-short", b"\x03\x00\x00\xC0" + lines + b"events\n" + ended)
    write("recording", "check-value-cut", b"\x00" + whole[:-4])
    write("recording", "no-end", b"\x01\x00" + lines + b"events\n" + run)
    write("recording", "newer-format", b"\x00" + whole.replace(b"recording 2", b"recording 3"))
    write("recording", "older-format", b"\x00lanboard recording 1\nprogram teststation\n"
          b"version 1.0\ntick-hz 18.2\nevents\n" + zlib.compress(run))
    write("recording", "header-altered", b"\x00" + whole.replace(b"18.2", b"1000"))
    flipped = bytearray(whole)
    flipped[-10] ^= 0x04
    write("recording", "block-altered", b"\x00" + bytes(flipped))
    write("recording", "trace-not-recording", b"\x00# ticks microseconds event\n")
    write("recording", "bad-tick-rate", b"\x01\x00" + lines.replace(b"18.2", b"0") +
          b"events\n" + ended)


def main():
    settings()
    dos_text()
    datagram()
    transporter()
    recording()


if __name__ == "__main__":
    main()
