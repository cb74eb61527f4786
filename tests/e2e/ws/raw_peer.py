#!/usr/bin/python3
"""A raw-socket WebSocket server that sends what no library would, against our client (ws_probe),
checking the exact frames the client sends back over real TCP."""
import base64
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "agent"))
from harness import acknowledged, read_head, ws_accept  # noqa: E402

PROBE = sys.argv[1]
failures = []


def frame(op, payload=b"", fin=True, first=None):
    b0 = first if first is not None else (0x80 if fin else 0) | op
    n = len(payload)
    if n < 126:
        head = bytes([b0, n])
    elif n < 65536:
        head = bytes([b0, 126]) + struct.pack("!H", n)
    else:
        head = bytes([b0, 127]) + struct.pack("!Q", n)
    return head + payload


def close(code, reason=b""):
    return frame(8, struct.pack("!H", code) + reason)


def recv_all(conn, timeout=10):
    conn.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def parse_frames(data):
    frames, i = [], 0
    while i < len(data):
        b0, b1 = data[i], data[i + 1]
        n, i = b1 & 0x7F, i + 2
        if n == 126:
            n, i = struct.unpack("!H", data[i:i + 2])[0], i + 2
        elif n == 127:
            n, i = struct.unpack("!Q", data[i:i + 8])[0], i + 8
        masked = bool(b1 & 0x80)
        mask = data[i:i + 4] if masked else b"\0\0\0\0"
        i += 4 if masked else 0
        payload = bytes(c ^ mask[k % 4] for k, c in enumerate(data[i:i + n]))
        i += n
        frames.append((b0, masked, payload))
    return frames


def describe(frames):
    out = []
    for b0, masked, payload in frames:
        if not masked or b0 & 0x70 or not b0 & 0x80:
            out.append(f"bad frame header {b0:#x} masked={masked}")
        op = b0 & 0x0F
        if op == 1:
            out.append("text " + payload.decode())
        elif op == 10:
            out.append("pong " + payload.decode())
        elif op == 8:
            text = f"close {struct.unpack('!H', payload[:2])[0]}" if payload else "close"
            out.append(text + (" " + payload[2:].decode() if payload[2:] else ""))
        else:
            out.append(f"op {op}")
    return out


def good_answer(key):
    accept = ws_accept(key.encode()).decode()
    return (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()


def scenario(name, script, want_frames, want_last, probe_args=()):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(10)
    port = srv.getsockname()[1]
    probe = subprocess.Popen([PROBE, f"ws://127.0.0.1:{port}/ws?x=1", "--header", "Authorization:Bearer t", *probe_args],
                             stdout=subprocess.PIPE, text=True)
    got_frames = []
    try:
        conn, _ = srv.accept()
        with conn:
            req = read_head(conn) or b""
            lines = req.decode().split("\r\n")
            headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
            expect(name, lines[0] == "GET /ws?x=1 HTTP/1.1", f"request line {lines[0]!r}")
            expect(name, headers.get("Host") == f"127.0.0.1:{port}", f"Host {headers.get('Host')!r}")
            expect(name, headers.get("Authorization") == "Bearer t", "Authorization header")
            expect(name, len(base64.b64decode(headers.get("Sec-WebSocket-Key", ""))) == 16, "16-byte key")
            rest = script(conn, headers.get("Sec-WebSocket-Key", ""))
            if rest is not None:
                got_frames = describe(parse_frames(rest))
    finally:
        srv.close()
    out, _ = probe.communicate(timeout=20)
    last = out.splitlines()[-1] if out else ""
    expect(name, got_frames == want_frames, f"client frames {got_frames} != {want_frames}")
    expect(name, last.startswith(want_last), f"probe ended with {last!r}, wanted {want_last!r}")


def expect(name, cond, what):
    if not cond:
        failures.append(f"{name}: {what}")
        print(f"FAIL {name}: {what}")


def send_then_collect(*server_bytes):
    def script(conn, key):
        conn.sendall(good_answer(key) + b"".join(server_bytes))
        return recv_all(conn)
    return script


def main():
    hello = "text hello"
    masked = bytearray(frame(1, b"hi"))
    masked[1] |= 0x80
    masked += b"\1\2\3\4"
    cases = [
        ("masked server frame", send_then_collect(bytes(masked)), [hello, "close 1002 masked frame from the server"], "read-error WebSocket protocol error"),
        ("reserved bit", send_then_collect(frame(0, b"x", first=0xC1)), [hello, "close 1002 reserved bits set without a negotiated extension"], "read-error WebSocket protocol error"),
        ("unknown opcode", send_then_collect(frame(0, b"x", first=0x85)), [hello, "close 1002 unknown opcode 5"], "read-error WebSocket protocol error"),
        ("close code 1005", send_then_collect(close(1005)), [hello, "close 1002 invalid close status 1005"], "read-error WebSocket protocol error"),
        ("close of one byte", send_then_collect(frame(8, b"\x03")), [hello, "close 1002 close payload of one byte"], "read-error WebSocket protocol error"),
        ("oversize", send_then_collect(frame(1, b"y" * 4097)), [hello, "close 1009 read limited at 4097 bytes"],
         "read-error read limited at 4097 bytes"),
        ("server close", send_then_collect(close(1000, b"bye")), [hello, "close 1000 bye"],
         "read-error WebSocket closed by the server: status 1000 (bye)"),
        ("ping then close", send_then_collect(frame(9, b"abc"), frame(1, b"t"), close(4000)),
         [hello, "pong abc", "text echo:t", "close 4000"], "read-error WebSocket closed by the server: status 4000"),
    ]

    def dropped(conn, key):
        conn.sendall(good_answer(key) + frame(1, b"z" * 100)[:50])
        # The end comes once the client's side has taken in the half frame, apart from it.
        if not acknowledged(conn, 10):
            failures.append("dropped mid-frame: the client's side did not take in the half frame within 10 s")
        conn.shutdown(socket.SHUT_WR)
        return recv_all(conn)
    cases.append(("dropped mid-frame", dropped, [hello], "read-error"))

    def slow(conn, key):
        for b in good_answer(key):
            conn.sendall(bytes([b]))
            time.sleep(0.002)
        conn.sendall(close(1000))
        return recv_all(conn)
    cases.append(("slow handshake", slow, [hello, "close 1000"], "read-error WebSocket closed by the server: status 1000"))

    def status(answer):
        def script(conn, key):
            conn.sendall(answer.encode())
            return recv_all(conn)
        return script
    cases.append(("401", status("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), [], "dial-error 401 "))
    cases.append(("wrong accept", status("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n"), [], "dial-error 101 "))

    for name, script, want_frames, want_last in cases:
        scenario(name, script, want_frames, want_last)

    # A listener that takes the connection and never answers: a stop request ends the dial.
    def silent(conn, key):
        recv_all(conn, timeout=10)
        return None
    scenario("silent server, dial cancelled", silent, [], "dial-error 0 dial cancelled", ("--cancel-after", "300"))

    # The native link has no TLS; a wss address fails at once with that reason.
    out = subprocess.run([PROBE, "wss://127.0.0.1:1/ws"], stdout=subprocess.PIPE, text=True, timeout=20).stdout
    expect("wss natively", out.strip() == "dial-error 0 TLS is not available here", f"got {out!r}")


main()
if failures:
    sys.exit(1)
print("raw peer OK")
