#!/usr/bin/env python3
"""Forges ICMP errors against the stations on the multi-host harness's hosts, as anyone on
their network could without the key: it watches the frames the stations send on their hosts'
interfaces and, for every request (a message or an echo request), sends its sender
"destination unreachable" errors that quote it, from another host.

  icmp_forger.py SEND_NS SEND_ADDRESS WATCH_NS...

SEND_NS is the namespace of the host the errors come from, SEND_ADDRESS its IPv4 address;
WATCH_NS the namespaces whose interface eth0 it watches. Once its sockets are open it prints
"watching" and the namespaces on a line; it runs until ended by SIGTERM or SIGINT, then prints
how many requests it saw and how many errors it sent on a last line.

For each request it sends four errors: a closed port reported from its own address, a closed
port reported from the request's destination address (a forged source address), and a host and
a network that cannot be reached, from its own address, as a router would report them.
"""
import ctypes
import os
import select
import signal
import socket
import struct
import sys

CLONE_NEWNET = 0x40000000
ETH_P_ALL = 0x0003  # what a host sends reaches only the sockets that take every protocol
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
ETHERNET_HEADER = 14
QUOTED = 548  # of the datagram in error, as much as a host quotes within 576 bytes
REQUESTS = (1, 4)  # frame kinds: data, echo request
PORT_UNREACHABLE = 3
HOST_UNREACHABLE = 1
NET_UNREACHABLE = 0

libc = ctypes.CDLL(None, use_errno=True)


def enter(namespace):
    fd = os.open("/var/run/netns/" + namespace, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace)
    finally:
        os.close(fd)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp_error(code, source, destination, quoted):
    body = struct.pack("!BBHI", 3, code, 0, 0) + quoted
    body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64,
                         socket.IPPROTO_ICMP, 0, source, destination)
    return header + body


def request_in(packet):
    """The IP datagram of an outgoing LAN board request frame, or None."""
    if len(packet) < ETHERNET_HEADER or struct.unpack("!H", packet[12:14])[0] != ETH_P_IP:
        return None
    ip = packet[ETHERNET_HEADER:]
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
        return None
    payload = ip[(ip[0] & 0x0F) * 4 + 8:]
    if len(payload) < 6 or payload[:4] != b"LANB" or payload[5] not in REQUESTS:
        return None
    return ip


def main(arguments):
    if len(arguments) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    send_ns, own, watched = arguments[0], socket.inet_aton(arguments[1]), arguments[2:]
    enter(send_ns)
    sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    watchers = []
    for namespace in watched:
        enter(namespace)
        watcher = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        watcher.bind(("eth0", ETH_P_ALL))
        watchers.append(watcher)

    seen = sent = 0
    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("watching " + " ".join(watched), flush=True)
    while running:
        try:
            ready, _, _ = select.select(watchers, [], [], 0.2)
        except InterruptedError:
            continue
        for watcher in ready:
            packet, address = watcher.recvfrom(65535)
            if address[2] != PACKET_OUTGOING:
                continue
            ip = request_in(packet)
            if ip is None:
                continue
            seen += 1
            station, destination = ip[12:16], ip[16:20]
            for code, source in ((PORT_UNREACHABLE, own), (PORT_UNREACHABLE, destination),
                                 (HOST_UNREACHABLE, own), (NET_UNREACHABLE, own)):
                error = icmp_error(code, source, station, ip[:QUOTED])
                sender.sendto(error, (socket.inet_ntoa(station), 0))
                sent += 1
    print("requests seen %d errors forged %d" % (seen, sent))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
