#!/usr/bin/env python3
"""A telemetry server for end-to-end runs: HTTPS on HOST:PORT demanding a
client certificate that chains to CA, recording every request and answering
from a script.

Usage: telemetry_server.py HOST PORT CERT KEY CA RECORD_FILE [ANSWERS_FILE]

RECORD_FILE gets one JSON object per request (method, path, headers, body,
client certificate subject). ANSWERS_FILE, when given and present, holds one
answer per line, "STATUS BODY", used in order; after them (or without the
file) every request gets 200 {"opt-in":"yes"}. Prints "listening" once the
port is open. Ends on SIGTERM.
"""
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading

host, port, cert, key, ca, record_file = sys.argv[1:7]
answers_file = sys.argv[7] if len(sys.argv) > 7 else ""
lock = threading.Lock()
answers = []
if answers_file and os.path.exists(answers_file):
    with open(answers_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                status, _, body = line.partition(" ")
                answers.append((int(status), body))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        peer = self.connection.getpeercert() or {}
        subject = ",".join("%s=%s" % kv for rdn in peer.get("subject", ()) for kv in rdn)
        with lock:
            status, answer = answers.pop(0) if answers else (200, '{"opt-in":"yes"}')
            with open(record_file, "a") as f:
                f.write(json.dumps({"method": "POST", "path": self.path,
                                    "headers": dict(self.headers.items()),
                                    "body": body.decode("utf-8", "replace"),
                                    "client_subject": subject}) + "\n")
        data = answer.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.load_verify_locations(ca)
ctx.verify_mode = ssl.CERT_REQUIRED
server = Server((host, int(port)), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
print("listening", flush=True)
server.serve_forever()
