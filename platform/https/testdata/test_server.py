#!/usr/bin/env python3
"""An HTTPS server for the client's tests, on 127.0.0.1 with a free port.

Usage: test_server.py CERT KEY CA CLIENT_AUTH   (CLIENT_AUTH: required|optional|none)

Prints "port N" once listening, then obeys commands on standard input, one
per line, answering each with one line (or a block ending in "done"):
  answer F...   queue an answer (answers are used in order, one per request)
  default F...  the answer once the queue is empty (initially 200, "{}")
  requests      print every request so far, a block per request, then "done"
  quit          stop (so does end of input)
Answer fields: status=N body=HEX hdr=HEX:HEX gzip=0|1 close=0|1 truncate=0|1
delay=SECONDS. close drops the connection without answering; truncate
announces a longer body than it sends, then closes.
Request blocks: "request", then method=, path=, body=HEX, hdr=HEX:HEX...,
client_cn=, sni=, alpn=, peer_port=, "end".
"""

import gzip
import os
import http.server
import socketserver
import ssl
import sys
import threading
import time

lock = threading.Lock()
queue = []
default = {"status": 200, "body": b"{}", "headers": [], "gzip": False,
           "close": False, "truncate": False, "delay": 0.0}
records = []


def parse_answer(fields):
    a = dict(default)
    a["headers"] = []
    for f in fields:
        k, _, v = f.partition("=")
        if k == "status":
            a["status"] = int(v)
        elif k == "body":
            a["body"] = bytes.fromhex(v)
        elif k == "hdr":
            n, _, val = v.partition(":")
            a["headers"].append((bytes.fromhex(n).decode(), bytes.fromhex(val).decode()))
        elif k in ("gzip", "close", "truncate"):
            a[k] = v == "1"
        elif k == "delay":
            a["delay"] = float(v)
    return a


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        cert = self.connection.getpeercert() or {}
        cn = ""
        for rdn in cert.get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    cn = v
        rec = {
            "method": self.command,
            "path": self.path,
            "body": body,
            "headers": list(self.headers.items()),
            "client_cn": cn,
            "sni": getattr(self.connection, "sni_name", "") or "",
            "alpn": self.connection.selected_alpn_protocol() or "",
            "peer_port": self.client_address[1],
        }
        with lock:
            records.append(rec)
            return queue.pop(0) if queue else dict(default)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        a = self.record(body)
        if a["delay"]:
            time.sleep(a["delay"])
        if a["close"]:
            self.close_connection = True
            return
        payload = a["body"]
        if a["gzip"]:
            payload = gzip.compress(payload)
        self.send_response(a["status"])
        for k, v in a["headers"]:
            self.send_header(k, v)
        if a["gzip"]:
            self.send_header("Content-Encoding", "gzip")
        if a["status"] not in (204, 304) or payload:
            extra = 10 if a["truncate"] else 0
            self.send_header("Content-Length", str(len(payload) + extra))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        if a["truncate"]:
            self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes are part of the tests


def main():
    cert, key, ca, client_auth = sys.argv[1:5]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(ca)
    ctx.verify_mode = {"required": ssl.CERT_REQUIRED, "optional": ssl.CERT_OPTIONAL,
                       "none": ssl.CERT_NONE}[client_auth]
    ctx.set_alpn_protocols(["h2", "http/1.1"])

    def on_sni(sock, name, _ctx):
        sock.sni_name = name
    ctx.sni_callback = on_sni

    server = Server(("127.0.0.1", 0), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    out = sys.stdout
    out.write("port %d\n" % server.server_address[1])
    out.flush()
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "answer":
            with lock:
                queue.append(parse_answer(words[1:]))
            out.write("ok\n")
        elif cmd == "default":
            a = parse_answer(words[1:])
            with lock:
                default.clear()
                default.update(a)
            out.write("ok\n")
        elif cmd == "requests":
            with lock:
                recs = list(records)
            for r in recs:
                out.write("request\n")
                out.write("method=%s\npath=%s\nbody=%s\n" % (r["method"], r["path"], r["body"].hex()))
                for k, v in r["headers"]:
                    out.write("hdr=%s:%s\n" % (k.encode().hex(), v.encode().hex()))
                out.write("client_cn=%s\nsni=%s\nalpn=%s\npeer_port=%d\nend\n" % (
                    r["client_cn"], r["sni"], r["alpn"], r["peer_port"]))
            out.write("done\n")
        elif cmd == "quit":
            break
        out.flush()
    os._exit(0)  # handler threads may sit on kept-alive connections


if __name__ == "__main__":
    main()
