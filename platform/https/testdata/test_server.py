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
delay=SECONDS bomb=MIB endless=0|1. close drops the connection without
answering; truncate announces a longer body than it sends, then closes;
bomb sends (instead of body) a gzip body that inflates to MIB MiB of zeros,
made on the fly (about 1 KiB per MiB); endless sends body bytes without a
length until the client goes away.
Request blocks: "request", then method=, path=, body=HEX, hdr=HEX:HEX...,
client_cn=, sni=, alpn=, peer_port=, sent=, "end". sent is the number of
answer body bytes written to the connection (-1 while still writing).
"""

import gzip
import os
import http.server
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

lock = threading.Lock()
queue = []
default = {"status": 200, "body": b"{}", "headers": [], "gzip": False,
           "close": False, "truncate": False, "delay": 0.0, "bomb": 0, "endless": False}
records = []
MIB = 1 << 20


def _gf2_times(mat, vec):
    out = 0
    i = 0
    while vec:
        if vec & 1:
            out ^= mat[i]
        vec >>= 1
        i += 1
    return out


def _gf2_square(mat):
    return [_gf2_times(mat, mat[n]) for n in range(32)]


def crc32_of_zeros(length):
    """The CRC-32 of `length` zero bytes, in time logarithmic in length (the
    zero-extension of zlib's crc32_combine)."""
    odd = [0xEDB88320] + [1 << n for n in range(31)]  # one zero bit
    even = _gf2_square(odd)  # two zero bits
    odd = _gf2_square(even)  # four zero bits
    crc = 0xFFFFFFFF
    while length:
        even = _gf2_square(odd)
        if length & 1:
            crc = _gf2_times(even, crc)
        length >>= 1
        if not length:
            break
        odd = _gf2_square(even)
        if length & 1:
            crc = _gf2_times(odd, crc)
        length >>= 1
    return crc ^ 0xFFFFFFFF


def gzip_bomb(mib):
    """A gzip member inflating to `mib` MiB of zeros. After a full flush the
    compressor starts afresh, so every MiB compresses to the same bytes:
    one is made and repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(MIB)
    one = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    end = c.flush()
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    trailer = struct.pack("<II", crc32_of_zeros(mib * MIB), (mib * MIB) & 0xFFFFFFFF)
    return header + one * mib + end + trailer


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
        elif k in ("gzip", "close", "truncate", "endless"):
            a[k] = v == "1"
        elif k == "bomb":
            a["bomb"] = int(v)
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
            "sent": -1,
        }
        with lock:
            records.append(rec)
            return rec, (queue.pop(0) if queue else dict(default))

    def write_body(self, chunks):
        """Writes the chunks until done or the client goes away; the count
        of bytes written."""
        sent = 0
        try:
            for chunk in chunks:
                self.wfile.write(chunk)
                sent += len(chunk)
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True
        return sent

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec, a = self.record(body)
        if a["delay"]:
            time.sleep(a["delay"])
        if a["close"]:
            self.close_connection = True
            return
        payload = a["body"]
        if a["bomb"]:
            payload = gzip_bomb(a["bomb"])
        elif a["gzip"]:
            payload = gzip.compress(payload)
        self.send_response(a["status"])
        for k, v in a["headers"]:
            self.send_header(k, v)
        if a["gzip"] or a["bomb"]:
            self.send_header("Content-Encoding", "gzip")
        if a["endless"]:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif a["status"] not in (204, 304) or payload:
            extra = 10 if a["truncate"] else 0
            self.send_header("Content-Length", str(len(payload) + extra))
        self.end_headers()
        if a["endless"]:
            block = b"x" * 65536

            def forever():
                while True:
                    yield block
            sent = self.write_body(forever())
        else:
            sent = self.write_body(payload[i:i + 65536] for i in range(0, len(payload), 65536))
        with lock:
            rec["sent"] = sent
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
                out.write("client_cn=%s\nsni=%s\nalpn=%s\npeer_port=%d\nsent=%d\nend\n" % (
                    r["client_cn"], r["sni"], r["alpn"], r["peer_port"], r["sent"]))
            out.write("done\n")
        elif cmd == "quit":
            break
        out.flush()
    os._exit(0)  # handler threads may sit on kept-alive connections


if __name__ == "__main__":
    main()
