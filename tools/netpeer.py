#!/usr/bin/env python3
"""The host's end of a guest's network traffic under QEMU's user-mode
network, where the guest reaches the host's 127.0.0.1:P as 10.0.2.2:P and
the host reaches a guest port through a host forward; over IPv6 the
guest reaches the host's [::1]:P as [fec0::2]:P, so a peer listens on
--host ::1 for it.  Each peer prints
one line with the byte count and SHA-256 digest of what it got or sent,
to be compared with the guest's sha256sum:

    netpeer: sink 1048576 bytes sha256 <hex>

    netpeer.py sink   [--port P] [--timeout S]       one TCP connection's bytes, to its end
    netpeer.py source [--port P | --connect H:P] --size N   N bytes on one TCP connection
    netpeer.py http   [--port P] --size N            N bytes to each GET (busybox wget)
    netpeer.py udp    --connect H:P --size N --count K [--repeat S]   K datagrams of N bytes

A port of 0 (the default) is picked by the kernel and printed first, as
"netpeer: listening on 127.0.0.1:P" (or "[::1]:P").  The bytes sent are a fixed
pseudo-random stream (--seed), so both ends can be checked against a
digest known in advance.  The peers are also classes the shell sessions
run in threads of their own (Sink, Source, Http, Udp); a peer waits at most
its timeout for the guest, which is generous: the guest's pace is the
emulator's, not the host's.
"""
import argparse
import hashlib
import http.server
import random
import socket
import sys
import threading
import time

DEFAULT_TIMEOUT = 600.0


def pattern(size, seed=1):
    """The bytes a source sends: the same for the same size and seed."""
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Peer:
    """One peer in a thread: `wait()` gives its result line's fields, or
    raises what stopped it."""

    kind = "peer"

    def __init__(self, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self.nbytes = 0
        self.sha256 = None
        self.error = None
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        try:
            self.run()
        except Exception as e:  # reported by wait(), in the caller's thread
            self.error = e

    def started(self):
        return self._thread is not None

    def done(self):
        return self._thread is not None and not self._thread.is_alive()

    def wait(self, timeout=None):
        self._thread.join(self.timeout if timeout is None else timeout)
        if self._thread.is_alive():
            raise TimeoutError(f"{self.kind}: still running")
        if self.error is not None:
            raise self.error
        return self.nbytes, self.sha256

    def line(self):
        return f"netpeer: {self.kind} {self.nbytes} bytes sha256 {self.sha256}"


LOOPBACK = "127.0.0.1"


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def show(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def listener(port, kind=socket.SOCK_STREAM, host=LOOPBACK):
    s = socket.socket(family_of(host), kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    if kind == socket.SOCK_STREAM:
        s.listen(4)
    return s


class Sink(Peer):
    """Listens on host:port (127.0.0.1 or ::1), takes one connection and
    reads it to its end, then closes it."""

    kind = "sink"

    def __init__(self, port=0, timeout=DEFAULT_TIMEOUT, host=LOOPBACK):
        super().__init__(timeout)
        self.sock = listener(port, host=host)
        self.port = self.sock.getsockname()[1]

    def run(self):
        self.sock.settimeout(self.timeout)
        try:
            conn, _ = self.sock.accept()
        finally:
            self.sock.close()
        h = hashlib.sha256()
        deadline = time.monotonic() + self.timeout
        with conn:
            while True:
                conn.settimeout(max(1.0, deadline - time.monotonic()))
                chunk = conn.recv(65536)
                if not chunk:
                    break
                h.update(chunk)
                self.nbytes += len(chunk)
        self.sha256 = h.hexdigest()


def send_all(conn, data, deadline):
    """Sends data, ends the sending half, and waits for the other end to
    close (what it sends back is dropped), so that the guest has read it
    all before the peer counts it sent."""
    view = memoryview(data)
    while view:
        conn.settimeout(max(1.0, deadline - time.monotonic()))
        n = conn.send(view[:65536])
        view = view[n:]
    conn.shutdown(socket.SHUT_WR)
    while True:
        conn.settimeout(max(1.0, deadline - time.monotonic()))
        try:
            if not conn.recv(65536):
                return
        except ConnectionResetError:
            return


class Source(Peer):
    """Sends `size` bytes of the pattern on one TCP connection: accepted on
    host:port, or, with `connect`, made to (host, port) (a host forward
    into the guest: start it once the guest listens)."""

    kind = "source"

    def __init__(self, size, port=0, connect=None, seed=1, timeout=DEFAULT_TIMEOUT, host=LOOPBACK):
        super().__init__(timeout)
        self.data = pattern(size, seed)
        self.connect = connect
        self.sock = None if connect else listener(port, host=host)
        self.port = connect[1] if connect else self.sock.getsockname()[1]

    def run(self):
        deadline = time.monotonic() + self.timeout
        if self.connect:
            conn = socket.create_connection(self.connect, timeout=self.timeout)
        else:
            self.sock.settimeout(self.timeout)
            try:
                conn, _ = self.sock.accept()
            finally:
                self.sock.close()
        with conn:
            send_all(conn, self.data, deadline)
        self.nbytes, self.sha256 = len(self.data), digest(self.data)


class Http(Peer):
    """An HTTP/1.0 server on host:port: every GET gets `size` bytes of the
    pattern.  `requests` counts the answered requests; the thread runs
    until `stop()`."""

    kind = "http"

    def __init__(self, size, port=0, seed=1, timeout=DEFAULT_TIMEOUT, host=LOOPBACK):
        super().__init__(timeout)
        body = pattern(size, seed)
        self.requests = 0
        self.paths = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                peer.paths.append(self.path)
                peer.requests += 1

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = family_of(host)

        self.server = Server((host, port), Handler)
        self.server.timeout = 1.0
        self.port = self.server.server_address[1]
        self.nbytes, self.sha256 = len(body), digest(body)

    def run(self):
        self.server.serve_forever(poll_interval=0.2)
        self.server.server_close()

    def stop(self):
        self.server.shutdown()
        return self.wait()


class Udp(Peer):
    """Sends `count` datagrams of `size` bytes, the pattern cut in pieces,
    to (host, port).  With `repeat`, sends them again every `repeat`
    seconds until `stop()` (or the timeout): a receiver that takes the
    first copies to arrive then needs no delivery the network does not
    promise.  `gap` spaces the datagrams of a round (seconds), so that a
    burst outruns the guest but not the host's own socket buffers."""

    kind = "udp"

    def __init__(self, connect, size, count=1, seed=1, repeat=None, timeout=DEFAULT_TIMEOUT, gap=0.0):
        super().__init__(timeout)
        self.connect = connect
        self.gap = gap
        self.data = pattern(size * count, seed)
        self.size = size
        self.port = connect[1]
        self.repeat = repeat
        self.rounds = 0
        self._stop = threading.Event()

    def run(self):
        deadline = time.monotonic() + self.timeout
        with socket.socket(family_of(self.connect[0]), socket.SOCK_DGRAM) as s:
            while True:
                for at in range(0, len(self.data), self.size):
                    s.sendto(self.data[at:at + self.size], self.connect)
                    if self.gap:
                        time.sleep(self.gap)
                self.rounds += 1
                if not self.repeat or self._stop.wait(self.repeat) or time.monotonic() >= deadline:
                    break
        self.nbytes, self.sha256 = len(self.data), digest(self.data)

    def stop(self):
        self._stop.set()
        return self.wait()


class UdpSink(Peer):
    """Receives `count` datagrams on host:port; the digest is of their
    bytes in the order they came, `sizes` their lengths."""

    kind = "udp-sink"

    def __init__(self, count, port=0, timeout=DEFAULT_TIMEOUT, host=LOOPBACK):
        super().__init__(timeout)
        self.count = count
        self.sizes = []
        self.sock = listener(port, socket.SOCK_DGRAM, host)
        self.port = self.sock.getsockname()[1]

    def run(self):
        h = hashlib.sha256()
        deadline = time.monotonic() + self.timeout
        try:
            while len(self.sizes) < self.count:
                self.sock.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    raise TimeoutError(f"udp-sink: {len(self.sizes)} of {self.count} datagrams") from None
                h.update(data)
                self.sizes.append(len(data))
                self.nbytes += len(data)
        finally:
            self.sock.close()
        self.sha256 = h.hexdigest()


def host_port(text):
    """HOST:PORT, with an IPv6 host in brackets ([::1]:P)."""
    host, _, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host or LOOPBACK, int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("role", choices=["sink", "source", "http", "udp"])
    ap.add_argument("--port", type=int, default=0, help="the port to listen on (0: any free one)")
    ap.add_argument("--host", default=LOOPBACK, choices=[LOOPBACK, "::1"],
                    help="the loopback address to listen on (::1 for a guest's IPv6)")
    ap.add_argument("--connect", type=host_port, metavar="HOST:PORT",
                    help="source: connect there instead of listening; udp: the receiver")
    ap.add_argument("--size", type=int, default=1 << 20, help="bytes to send (udp: each datagram's)")
    ap.add_argument("--count", type=int, default=1, help="udp: datagrams to send")
    ap.add_argument("--repeat", type=float, metavar="SECONDS",
                    help="udp: send them again this often, until --timeout")
    ap.add_argument("--seed", type=int, default=1, help="the pattern's seed")
    ap.add_argument("--requests", type=int, default=1, help="http: answer this many GETs, then end")
    ap.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds to wait for the guest")
    args = ap.parse_args()

    if args.role == "sink":
        peer = Sink(args.port, args.timeout, args.host)
    elif args.role == "source":
        peer = Source(args.size, args.port, args.connect, args.seed, args.timeout, args.host)
    elif args.role == "http":
        peer = Http(args.size, args.port, args.seed, args.timeout, args.host)
    else:
        if not args.connect:
            ap.error("udp needs --connect HOST:PORT")
        peer = Udp(args.connect, args.size, args.count, args.seed, args.repeat, args.timeout)
    if args.role != "udp" and not args.connect:
        print(f"netpeer: listening on {show(args.host, peer.port)}", flush=True)
    peer.start()
    try:
        if args.role == "http":
            deadline = time.monotonic() + args.timeout
            while peer.requests < args.requests and time.monotonic() < deadline:
                time.sleep(0.2)
            peer.stop()
            if peer.requests < args.requests:
                raise TimeoutError(f"http: {peer.requests} of {args.requests} requests")
        else:
            peer.wait()
    except Exception as e:
        print(f"netpeer: {peer.kind} failed: {e}", flush=True)
        return 1
    print(peer.line(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
