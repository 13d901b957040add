#!/usr/bin/env python3
"""A UDP echo for the multi-host harness's own test.

  udp_echo.py serve ADDRESS PORT             answers every datagram with its own bytes
  udp_echo.py ping ADDRESS PORT COUNT WAIT   sends COUNT datagrams one after another, each
                                             waiting at most WAIT seconds for its echo; prints
                                             the median round trip in milliseconds, or exits 1
                                             when an echo did not come
"""
import socket
import statistics
import sys
import time


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def serve(address, port):
    with socket.socket(family_of(address), socket.SOCK_DGRAM) as server:
        server.bind((address, port))
        while True:
            data, source = server.recvfrom(65535)
            server.sendto(data, source)


def ping(address, port, count, wait):
    trips = []
    with socket.socket(family_of(address), socket.SOCK_DGRAM) as client:
        client.settimeout(wait)
        for number in range(count):
            payload = b"round trip %d" % number
            start = time.monotonic()
            client.sendto(payload, (address, port))
            try:
                while True:
                    data, _ = client.recvfrom(65535)
                    if data == payload:
                        break
            except (socket.timeout, ConnectionRefusedError):
                print("no echo for datagram %d" % number, file=sys.stderr)
                return 1
            trips.append((time.monotonic() - start) * 1000)
    print("%.3f" % statistics.median(trips))
    return 0


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "serve":
        serve(arguments[1], int(arguments[2]))
        return 0
    if len(arguments) == 5 and arguments[0] == "ping":
        return ping(arguments[1], int(arguments[2]), int(arguments[3]), float(arguments[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
