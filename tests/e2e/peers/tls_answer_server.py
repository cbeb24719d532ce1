"""A TLS server on 127.0.0.1 that answers one upload (Python's ssl module).

usage: tls_answer_server.py CHAIN KEY MODE
Prints its port, accepts one client, reads one request with a Content-Length body and
answers 200 "hello world": chunked for MODE "chunked", else without a length up to the
close. The session then ends with close_notify, or without it: a TCP close
("no-close-notify") or a reset ("reset"). Bounded to 20 seconds a step.
"""
import socket
import ssl
import sys

chain, key, mode = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(chain, key)
lst = socket.socket()
lst.bind(("127.0.0.1", 0))
lst.listen(1)
print(lst.getsockname()[1], flush=True)
lst.settimeout(20)
raw, _ = lst.accept()
raw.settimeout(20)
c = ctx.wrap_socket(raw, server_side=True)
buf = b""
while b"\r\n\r\n" not in buf:
    buf += c.recv(65536)
head, _, body = buf.partition(b"\r\n\r\n")
n = int([h.split(b":")[1] for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0])
while len(body) < n:
    body += c.recv(65536)
if mode == "chunked":
    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
else:
    c.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world")
if mode == "reset":
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    c.close()
elif mode == "no-close-notify":
    c.close()
else:
    c.unwrap().close()
