#!/usr/bin/python3
"""A local HTTP proxy for tests: CONNECT tunnels and absolute-form requests, loopback only.

    connect_proxy.py --log FILE [--refuse "407 Proxy Authentication Required"] [--port-file FILE]

Prints {"port": N} on its first line. Every request's method, target, answer and the monotonic time
of its answer go to FILE as one JSON line each. A host under ".invalid" (which never resolves) stands for 127.0.0.1, so a client that reaches
it has come through this proxy. Any other target must be a loopback address; the rest are refused
with 403, so a test can never send traffic off this machine. With --refuse every request gets that
status instead.
"""
import argparse
import ipaddress
import json
import socket
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "agent"))
from harness import loopback_listener, read_head  # noqa: E402

LOOPBACK_NAMES = {"localhost"}


def upstream_address(host):
    """The loopback address to connect to for `host`, or None when it is not a local target."""
    host = host.strip("[]").lower()
    if host.endswith(".invalid") or host in LOOPBACK_NAMES:
        return "127.0.0.1"
    try:
        return host if ipaddress.ip_address(host).is_loopback else None
    except ValueError:
        return None


def split_target(target, default_port):
    if target.startswith("["):
        host, _, rest = target[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = target.rpartition(":") if ":" in target else (target, "", "")
    return host, int(port) if port else default_port


class Proxy:
    def __init__(self, log_path, refuse):
        self.log_path = log_path
        self.refuse = refuse
        self.lock = threading.Lock()
        self.listener = loopback_listener(backlog=32)
        self.port = self.listener.getsockname()[1]

    def note(self, method, target, answer):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps({"method": method, "target": target, "answer": answer, "t": time.monotonic()}) + "\n")

    def serve_forever(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    @staticmethod
    def answer(client, status):
        body = status.encode()
        client.sendall(b"HTTP/1.1 " + body + b"\r\nContent-Length: " + str(len(body)).encode() +
                       b"\r\nConnection: close\r\nProxy-Authenticate: Basic realm=\"test\"\r\n\r\n" + body)

    def serve(self, client):
        try:
            head = read_head(client)
            if head is None:
                return
            line, _, rest = head.partition(b"\r\n")
            method, target, version = line.decode("latin-1").split(" ", 2)
            if method == "CONNECT":
                host, port = split_target(target, 443)
                path_line = None
            else:
                scheme, _, after = target.partition("://")
                if scheme.lower() != "http" or not after:
                    self.note(method, target, 400)
                    self.answer(client, "400 Bad Request")
                    return
                hostport, slash, path = after.partition("/")
                host, port = split_target(hostport, 80)
                path_line = f"{method} /{path if slash else ''} {version}".encode("latin-1")
                # One request per connection: the next one comes with its absolute target again.
                headers, _, body = rest.partition(b"\r\n\r\n")
                kept = [h for h in headers.split(b"\r\n") if h and not h.lower().startswith(
                    (b"connection:", b"proxy-connection:", b"keep-alive:"))]
                rest = b"\r\n".join(kept + [b"Connection: close", b"", body])
            if self.refuse:
                self.note(method, target, int(self.refuse.split()[0]))
                self.answer(client, self.refuse)
                return
            address = upstream_address(host)
            if address is None:
                self.note(method, target, 403)
                self.answer(client, "403 Forbidden")
                return
            try:
                server = socket.create_connection((address, port), timeout=5)
            except OSError:
                self.note(method, target, 502)
                self.answer(client, "502 Bad Gateway")
                return
            server.settimeout(None)
            self.note(method, target, 200)
            if path_line is None:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                early = head[head.index(b"\r\n\r\n") + 4:]
            else:
                early = path_line + b"\r\n" + rest
            if early:
                server.sendall(early)
            self.relay(client, server)
        except (OSError, ValueError):
            pass
        finally:
            client.close()

    @staticmethod
    def relay(a, b):
        """Both ways at once, each on a thread of its own, as a real proxy does: a side that stops
        reading holds up only what goes to it, never what comes from it."""
        def one_way(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        back = threading.Thread(target=one_way, args=(b, a), daemon=True)
        back.start()
        try:
            one_way(a, b)
            back.join()
        finally:
            b.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", required=True)
    parser.add_argument("--refuse", help='a status to answer every request with, e.g. "407 Proxy Authentication Required"')
    args = parser.parse_args()
    proxy = Proxy(args.log, args.refuse)
    print(json.dumps({"port": proxy.port}), flush=True)
    proxy.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
