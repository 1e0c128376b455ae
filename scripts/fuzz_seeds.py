#!/usr/bin/env python3
"""Writes seed inputs for each fuzz target: the recorded peer data in
tests/vectors and the tests' fixtures.

    fuzz_seeds.py SOURCE_DIR OUT_DIR
"""
import base64
import glob
import json
import os
import sys

root, out = sys.argv[1], sys.argv[2]
vectors = os.path.join(root, "tests", "vectors")


def listed(pattern):
    """The files matching pattern below vectors; none is an error, since the
    data is part of the tree."""
    paths = sorted(glob.glob(os.path.join(vectors, pattern)))
    if not paths:
        sys.exit("fuzz_seeds: no files match %s" % os.path.join(vectors, pattern))
    return paths


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for path in listed("gob/*.bin"):
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    put("gob_fuzz", name, data)
    if name.startswith("connect_request"):
        put("http_request_fuzz", name, data)

# The whole endpoint: each recorded client stream behind the CONNECT request.
with open(os.path.join(vectors, "gob", "connect_request.bin"), "rb") as f:
    connect = f.read()
for path in listed("gob/*.c2s.bin"):
    with open(path, "rb") as f:
        put("endpoint_fuzz", os.path.basename(path), connect + f.read())
put("endpoint_fuzz", "debug_page", b"GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n")

for path in listed("json/*.jsonl"):
    with open(path) as f:
        for i, line in enumerate(f):
            row = json.loads(line)
            blobs = []
            if "input_b64" in row:
                blobs.append(row["input_b64"])
            blobs += row.get("files_b64", [])
            for j, b in enumerate(blobs):
                put("json_fuzz", "%s-%d-%d" % (os.path.basename(path), i, j), base64.b64decode(b))

for req in [b"GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n", b"GET /_goRPC_ HTTP/1.0\n\n",
            b"POST /x HTTP/1.1\nContent-Length: 3\n\nabc"]:
    put("http_request_fuzz", "req%d" % len(req), req)

put("discover_fuzz", "mhx", b"mhx.server-name=SRV1=old\r\nmhx.server-context=OU=a.O=b\n"
    b"base.tree-name=T\n.CN=a\\\\.O=acme.T=ACME-TREE.")

# Fixtures kept beside the tests.
for target, pattern in [("pem_fuzz", "platform/x509/testdata/*"), ("ber_fuzz", "platform/ldap/testdata/*")]:
    for path in glob.glob(os.path.join(root, pattern)):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                put(target, os.path.basename(path), f.read())
