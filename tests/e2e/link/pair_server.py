"""A local pairing endpoint whose answer is chosen by the code in the request.

Prints "PORT PID" on its first line of output and serves until it is killed.
Usage: pair_server.py [--tls CERT KEY]
"""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

# The local timer service's own refusal while pairing is paused, so that the agent is shown it.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools" / "service"))
from timer_service import PAUSED_REASON  # noqa: E402

SLOW = float(os.environ.get("PAIR_SLOW_SECONDS", "2.5"))


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, ctype="text/plain; charset=utf-8", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path != "/api/pair":
            self.reply(404, "404 page not found\n")
            return
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            req = json.loads(raw)
        except ValueError:
            self.reply(400, "not json")
            return
        code = req.get("code", "")
        js = "application/json"
        if code == "echo":  # what arrived, for checking the request itself
            seen = "%s|%s" % (self.headers.get("Content-Type"), raw.decode())
            self.reply(200, json.dumps({"token": seen}), js)
        elif code == "ok":
            self.reply(200, '{"deviceId":"dev-1","token":"tok-1"}', js)
        elif code == "padded400":
            self.reply(400, "  \t code expired \r\n")
        elif code == "empty404":
            self.reply(404, "")
        elif code == "paused429":
            self.reply(429, PAUSED_REASON, headers=[("Retry-After", "42")])
        elif code == "deviceonly":
            self.reply(200, '{"deviceId":"dev-1"}', js)
        elif code == "null":
            self.reply(200, "null", js)
        elif code == "html":
            self.reply(200, "<!doctype html><html><body>Login</body></html>", "text/html")
        elif code == "trailing":
            self.reply(200, '{"deviceId":"d","token":"tok-2"}\n<html>trailing</html>', js)
        elif code == "long":
            # 199 ASCII bytes, then a two-byte character split by the 200-byte cut.
            self.reply(403, "r" * 199 + "\u00e9" + "tail" * 50)
        elif code == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Content-Type", js)
            self.end_headers()
            body = b'{"token":"tok-chunked"}'
            for part in (body[:5], body[5:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif code == "slowstatus":
            time.sleep(SLOW)
            self.reply(200, '{"token":"late"}', js)
        elif code == "silent":  # holds the connection open far past any deadline
            time.sleep(SLOW * 8)
            self.reply(200, '{"token":"late"}', js)
        elif code == "slowbody":
            body = b'{"deviceId":"d","token":"late"}'
            self.send_response(200)
            self.send_header("Content-Type", js)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:10])
            self.wfile.flush()
            time.sleep(SLOW)
            self.wfile.write(body[10:])
        elif code in ("stalled400", "stalled400chunked"):
            # A refusal whose body stops after 250 of its bytes and then stays open.
            reason = b"x" * 250
            self.send_response(400)
            self.send_header("Content-Type", "text/plain")
            if code == "stalled400":
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(reason)
            else:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"3e8\r\n" + reason)
            self.wfile.flush()
            time.sleep(SLOW * 8)
        else:
            self.reply(400, "unknown code")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], os.getpid(), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
