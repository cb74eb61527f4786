#!/usr/bin/python3
"""A local RFC 3161 time-stamp server for the signing test: openssl's `ts -reply` answers each query.

    tsa.py CONFIG PORT_FILE

Serves POSTs of application/timestamp-query on a loopback port, which it writes to PORT_FILE.
CONFIG is an openssl configuration whose [tsa] section names the signer, its key and the policy.
"""

import subprocess
import sys
import tempfile
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path


class TimeStamps(BaseHTTPRequestHandler):
    config = ""

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as folder:
            q, r = Path(folder) / "query.tsq", Path(folder) / "reply.tsr"
            q.write_bytes(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", self.config,
                                   "-queryfile", str(q), "-out", str(r)],
                                  capture_output=True, timeout=30)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode("utf-8", "replace")[:200])
                return
            reply = r.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, fmt, *args):
        sys.stderr.write("tsa: " + (fmt % args) + "\n")


def main(argv):
    TimeStamps.config = argv[1]
    server = HTTPServer(("127.0.0.1", 0), TimeStamps)
    Path(argv[2]).write_text("%d\n" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
