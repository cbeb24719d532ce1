"""A TLS server on 127.0.0.1 that takes one upload (Python's ssl module).

usage: tls_sink.py CHAIN KEY OUTDIR
Prints its port, accepts one client, reads one request with a Content-Length body,
keeps its head in OUTDIR/head.txt and its body in OUTDIR/body.bin, answers
200 "stored\\n" and ends the session with close_notify. A client that gives up in
the handshake leaves no files. Bounded to 60 seconds.
"""
import os
import socket
import ssl
import sys

chain, key, outdir = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(chain, key)
lst = socket.socket()
lst.bind(("127.0.0.1", 0))
lst.listen(1)
print(lst.getsockname()[1], flush=True)
lst.settimeout(60)
raw, _ = lst.accept()
raw.settimeout(60)
try:
    conn = ctx.wrap_socket(raw, server_side=True)
except (ssl.SSLError, OSError):
    sys.exit(0)
buf = b""
while b"\r\n\r\n" not in buf:
    d = conn.recv(65536)
    if not d:
        sys.exit(1)
    buf += d
head, _, body = buf.partition(b"\r\n\r\n")
length = 0
for line in head.split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
        length = int(value.strip())
with open(os.path.join(outdir, "body.bin"), "wb") as f:
    f.write(body)
    got = len(body)
    while got < length:
        d = conn.recv(min(1 << 20, length - got))
        if not d:
            break
        f.write(d)
        got += len(d)
with open(os.path.join(outdir, "head.txt"), "wb") as f:
    f.write(head)
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nstored\n")
try:
    conn.unwrap().close()
except (ssl.SSLError, OSError):
    pass
print("END", flush=True)
