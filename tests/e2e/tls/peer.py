"""Local TLS peers for the Schannel client tests, one listening port per behaviour.

Usage: peer.py CERTDIR PORTFILE
Writes "mode=port" lines to PORTFILE once every port listens, then serves until killed.
Every peer drives TLS through memory BIOs, so it decides exactly which bytes leave in which segment.
"""
import os
import socket
import ssl
import sys
import threading
import time

CERTDIR, PORTFILE = sys.argv[1], sys.argv[2]


def context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(CERTDIR, name + ".crt"), os.path.join(CERTDIR, name + ".key"))
    return ctx


class Peer:
    def __init__(self, conn, ctx, chunk=None):
        self.conn = conn
        self.chunk = chunk
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=True)

    def flush(self):
        data = self.out.read()
        if self.chunk is None:
            self.conn.sendall(data)
            return
        for i in range(0, len(data), self.chunk):
            self.conn.sendall(data[i:i + self.chunk])
            time.sleep(0.002)

    def receive(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.inc.write(data)

    def handshake(self, flush_last=True):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.receive()
        if flush_last:
            self.flush()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass

    def close_notify_and_fin(self):
        # As a server that is done: close_notify, then the TCP close. Under Wine the client sees
        # close_notify only as an empty record, and the FIN is what ends its stream.
        self.close_notify()
        self.flush()
        self.conn.shutdown(socket.SHUT_WR)

    def read(self):
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.flush()
                self.receive()

    def wait_for_eof(self):
        try:
            while self.conn.recv(65536):
                pass
        except OSError:
            pass


def echo(conn):
    p = Peer(conn, context("localhost"))
    p.handshake()
    while True:
        data = p.read()
        if not data:
            return
        p.tls.write(data)
        p.flush()


def dribble(conn):
    # Handshake and data leave three bytes per segment.
    p = Peer(conn, context("localhost"), chunk=3)
    p.handshake()
    p.tls.write(b"hello from a slow peer\n" * 20)
    p.close_notify_and_fin()
    p.wait_for_eof()


def burst(conn):
    # The server's last handshake flight, three records and close_notify go out in one segment.
    p = Peer(conn, context("localhost"))
    p.handshake(flush_last=False)
    for word in (b"one", b"two", b"three"):
        p.tls.write(word)
    p.close_notify_and_fin()
    p.wait_for_eof()


def drop(conn):
    p = Peer(conn, context("localhost"))
    p.handshake()
    p.tls.write(b"bye")
    p.flush()
    conn.shutdown(socket.SHUT_RDWR)


def silent(conn):
    p = Peer(conn, context("localhost"))
    p.handshake()
    p.wait_for_eof()


def mute(conn):
    # Accepts TCP and never answers the ClientHello.
    Peer(conn, context("localhost")).wait_for_eof()


def refused(name):
    def serve(conn):
        p = Peer(conn, context(name))
        p.handshake()
        p.wait_for_eof()
    return serve


# How the last "goodbye" connection ended: "close_notify" when the client said goodbye in TLS,
# "eof" when its TCP close came without it; "waiting" while one is open. The plain "verdict" port
# tells it.
goodbye_end = {"how": "none"}


def goodbye(conn):
    goodbye_end["how"] = "waiting"
    p = Peer(conn, context("localhost"))
    p.handshake()
    try:
        while p.read():
            pass
        goodbye_end["how"] = "close_notify"
    except ssl.SSLZeroReturnError:
        goodbye_end["how"] = "close_notify"
    except (EOFError, OSError, ssl.SSLError):
        goodbye_end["how"] = "eof"


def verdict(conn):
    conn.sendall(goodbye_end["how"].encode())


MODES = {
    "echo": echo,
    "dribble": dribble,
    "burst": burst,
    "drop": drop,
    "silent": silent,
    "mute": mute,
    "otherhost": refused("otherhost"),
    "selfsigned": refused("selfsigned"),
    "unknownca": refused("unknownca"),
    "goodbye": goodbye,
    "verdict": verdict,
}


def handle(serve, conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(conn)
        except (EOFError, OSError, ssl.SSLError):
            pass


def listen(serve, sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(serve, conn), daemon=True).start()


def main():
    lines = []
    for mode, serve in MODES.items():
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        lines.append("%s=%d" % (mode, sock.getsockname()[1]))
        threading.Thread(target=listen, args=(serve, sock), daemon=True).start()
    tmp = PORTFILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(",".join(lines) + "\n")
    os.rename(tmp, PORTFILE)
    threading.Event().wait()


main()
