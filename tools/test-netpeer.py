#!/usr/bin/env python3
"""The host peer of the network sessions against itself over 127.0.0.1
and ::1 (where a guest's IPv6 reaches the host): what a source or the
HTTP server sends, a sink or a client gets whole, and every peer's digest
is that of the bytes on the wire."""
import hashlib
import importlib.util
import os
import socket
import sys
import urllib.request

_spec = importlib.util.spec_from_file_location(
    "netpeer", os.path.join(os.path.dirname(os.path.abspath(__file__)), "netpeer.py"))
netpeer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(netpeer)

TIMEOUT = 60


def read_all(conn):
    data = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def listening_peers(host, check):
    """The peers that listen, on one loopback address."""
    # Source connecting to a sink: 1 MiB, one digest at both ends, the
    # pattern's own (so a guest can be checked against it in advance).
    sink = netpeer.Sink(timeout=TIMEOUT, host=host).start()
    src = netpeer.Source(1 << 20, connect=(host, sink.port), timeout=TIMEOUT).start()
    sent, got = src.wait(), sink.wait()
    check(f"source to sink on {host}", sent == got and sent[0] == 1 << 20
          and sent[1] == hashlib.sha256(netpeer.pattern(1 << 20)).hexdigest())
    # A listening source waits for the end's close after its last byte.
    src = netpeer.Source(100000, seed=7, timeout=TIMEOUT, host=host).start()
    with socket.create_connection((host, src.port), timeout=TIMEOUT) as c:
        data = read_all(c)
    check(f"listening source on {host}", src.wait() == (100000, hashlib.sha256(data).hexdigest())
          and data == netpeer.pattern(100000, 7) and data != netpeer.pattern(100000, 1))
    # A sink counts a connection that sends nothing.
    sink = netpeer.Sink(timeout=TIMEOUT, host=host).start()
    socket.create_connection((host, sink.port), timeout=TIMEOUT).close()
    check(f"empty connection on {host}", sink.wait() == (0, hashlib.sha256(b"").hexdigest()))
    # Two GETs, two paths, the same body.
    web = netpeer.Http(5000, timeout=TIMEOUT, host=host).start()
    url = f"http://{netpeer.show(host, web.port)}"
    bodies = [urllib.request.urlopen(f"{url}/{p}", timeout=TIMEOUT).read() for p in "ab"]
    size, sha = web.stop()
    check(f"http on {host}", web.requests == 2 and web.paths == ["/a", "/b"] and size == 5000
          and all(hashlib.sha256(b).hexdigest() == sha for b in bodies))
    # The receiver: a spaced burst taken whole, in order.
    sink = netpeer.UdpSink(4, timeout=TIMEOUT, host=host).start()
    udp = netpeer.Udp((host, sink.port), 300, 4, gap=0.01, timeout=TIMEOUT).start()
    sent = udp.wait()
    got = sink.wait()
    check(f"udp sink on {host}", got == sent and sink.sizes == [300] * 4 and sent[0] == 1200)


def main():
    failures = []

    def check(name, ok):
        if not ok:
            failures.append(name)
            print(f"FAIL {name}")

    for host in ("127.0.0.1", "::1"):
        listening_peers(host, check)
    # Addresses as the command line takes them.
    check("host:port", netpeer.host_port("10.0.2.2:80") == ("10.0.2.2", 80)
          and netpeer.host_port("[::1]:5555") == ("::1", 5555) and netpeer.host_port(":7") == ("127.0.0.1", 7))
    # Datagrams in order, the digest of all of them together.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as r:
        r.bind(("127.0.0.1", 0))
        r.settimeout(TIMEOUT)
        udp = netpeer.Udp(("127.0.0.1", r.getsockname()[1]), 700, 3, timeout=TIMEOUT).start()
        size, sha = udp.wait()
        got = [r.recv(2048) for _ in range(3)]
        check("udp", size == 2100 and [len(g) for g in got] == [700] * 3
              and hashlib.sha256(b"".join(got)).hexdigest() == sha)
        # Repeated until stopped: the same datagram again.
        udp = netpeer.Udp(("127.0.0.1", r.getsockname()[1]), 100, repeat=0.05, timeout=TIMEOUT).start()
        first, second = r.recv(2048), r.recv(2048)
        size, sha = udp.stop()
        check("udp repeated", first == second and hashlib.sha256(first).hexdigest() == sha and udp.rounds >= 2)
    # Too few datagrams: a timeout naming the count.
    sink = netpeer.UdpSink(2, timeout=0.5).start()
    try:
        sink.wait(TIMEOUT)
        check("udp sink timeout", False)
    except TimeoutError as e:
        check("udp sink timeout", "0 of 2" in str(e))
    print("test-netpeer: " + ("pass" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
