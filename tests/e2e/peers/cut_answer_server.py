"""Answers every request with a body cut short, on 127.0.0.1; prints its port first.

  cut_answer_server.py length           Content-Length 1000, 10 bytes sent, then the close
  cut_answer_server.py tls CERT KEY     TLS; no length, 10 bytes, then the TCP close
                                        without close_notify
  cut_answer_server.py tlslength CERT KEY   TLS and Content-Length 1000, as "length"
  cut_answer_server.py nottls           answers a TLS ClientHello in plain HTTP
Exits after 60 seconds.
"""
import socket
import ssl
import sys
import threading

mode = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
threading.Timer(60, lambda: __import__("os")._exit(0)).start()
context = None
if mode.startswith("tls"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])


def read_request(c):
    data = b""
    while b"\r\n\r\n" not in data:
        k = c.recv(65536)
        if not k:
            return
        data += k
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        k = c.recv(65536)
        if not k:
            return
        body += k


while True:
    c, _ = listener.accept()
    try:
        if mode == "nottls":
            c.recv(65536)
            c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            continue
        if context is not None:
            c = context.wrap_socket(c, server_side=True)
        read_request(c)
        if mode in ("length", "tlslength"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
        else:
            c.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789")
    except (OSError, ssl.SSLError):
        pass
    finally:
        # close() without unwrap(): the TLS session ends without close_notify.
        c.close()
