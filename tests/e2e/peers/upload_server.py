#!/usr/bin/python3
"""Scripted HTTP peer for the upload tests, on 127.0.0.1, standard library only.

Usage: upload_server.py RECORD_DIR [LIFETIME_SECONDS]
Prints its port, then serves each connection on a thread. The request target
/<mode>/<id> chooses how it answers; before it answers it writes
RECORD_DIR/<id>.rec with what it received (the multipart body taken apart by
the email package, or for large bodies by its delimiters with each part head
parsed by the email package) and the exact bytes it is about to send.
"""
import email.parser
import gzip
import email.policy
import hashlib
import mmap
import os
import socket
import sys
import threading
import time

if sys.argv[1] == "--parts":
    record_dir = None
else:
    record_dir = sys.argv[1]
lifetime = float(sys.argv[2]) if record_dir and len(sys.argv) > 2 else 120.0
LARGE = 32 * 1024 * 1024


def hx(b):
    return b.hex()


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        d = conn.recv(65536)
        if not d:
            raise EOFError("closed before the end of the head")
        buf += d
        if len(buf) > 1 << 20:
            raise ValueError("head too large")
    i = buf.index(b"\r\n\r\n") + 4
    return buf[:i], buf[i:]


def parse_request_head(head):
    lines = head.split(b"\r\n")
    request_line = lines[0].decode("latin-1")
    fields = email.parser.BytesHeaderParser(policy=email.policy.HTTP).parsebytes(b"\r\n".join(lines[1:]))
    return request_line, fields


def receive_body(conn, rest, length, path, slow):
    """Writes the body to path; returns its sha256."""
    h = hashlib.sha256()
    got = 0
    with open(path, "wb") as f:
        if rest:
            part = rest[:length]
            f.write(part)
            h.update(part)
            got = len(part)
        while got < length:
            want = min(length - got, 4096 if slow else 1 << 20)
            d = conn.recv(want)
            if not d:
                raise EOFError("closed inside the body")
            f.write(d)
            h.update(d)
            got += len(d)
            if slow:
                time.sleep(0.05)
    return h.hexdigest()


def multipart_parts(content_type, path, size):
    """[(headers, data-view or bytes)] of the body, by the email package."""
    out = []
    if size <= LARGE:
        with open(path, "rb") as f:
            body = f.read()
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
        if not msg.is_multipart():
            return None
        for p in msg.iter_parts():
            out.append((p, p.get_payload(decode=True) or b""))
        return out
    # Large bodies: the delimiters are found in a map of the file and each part's
    # head goes through the email package; the data is hashed in place.
    boundary = email.parser.BytesHeaderParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n").get_param("boundary")
    delim = b"--" + boundary.encode("latin-1")
    f = open(path, "rb")
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    pos = m.find(delim)
    while pos >= 0:
        after = pos + len(delim)
        if m[after:after + 2] == b"--":
            break
        head_end = m.find(b"\r\n\r\n", after)
        head = m[after + 2:head_end + 4]
        nxt = m.find(b"\r\n" + delim, head_end + 4)
        part = email.parser.BytesHeaderParser(policy=email.policy.HTTP).parsebytes(head)
        out.append((part, memoryview(m)[head_end + 4:nxt]))
        pos = nxt + 2
    return out


def chunked(body, ext=False):
    out = b""
    step = max(1, len(body) // 3)
    for i in range(0, len(body), step):
        piece = body[i:i + step]
        out += b"%x" % len(piece) + (b";name=value" if ext else b"") + b"\r\n" + piece + b"\r\n"
    return out + b"0\r\n"


def handle(conn):
    conn.settimeout(60)
    head, rest = read_head(conn, b"")
    request_line, fields = parse_request_head(head)
    target = request_line.split(" ")[1]
    path = target.split("://", 1)[-1]
    if "://" in target:
        path = "/" + path.split("/", 1)[1]
    bits = path.strip("/").split("/")
    mode, rid = bits[0], (bits[1] if len(bits) > 1 else "none")
    rec = ["request_line\t" + hx(request_line.encode("latin-1")),
           "head\t" + hx(head)]
    for k, v in fields.items():
        rec.append("field\t%s\t%s" % (hx(k.encode("latin-1")), hx(str(v).encode("utf-8"))))

    early = b""
    if mode == "continue":
        early = b"HTTP/1.1 100 Continue\r\n\r\n"
    elif mode == "interim":
        early = b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
    if early:
        conn.sendall(early)

    length = int(fields.get("Content-Length", "0"))
    body_path = os.path.join(record_dir, rid + ".body")
    digest = receive_body(conn, rest, length, body_path, mode == "slowread")
    rec.append("body_size\t%d" % length)
    rec.append("body_sha256\t" + digest)
    parts = multipart_parts(fields.get("Content-Type", ""), body_path, length)
    for p, data in parts or []:
        name = p.get_param("name", header="content-disposition") or ""
        filename = p.get_param("filename", header="content-disposition")
        ctype = p.get("Content-Type")
        small = bytes(data) if len(data) <= 4096 else b""
        rec.append("part\t%s\t%s\t%s\t%d\t%s\t%s" % (
            hx(name.encode("utf-8")), "-" if filename is None else hx(filename.encode("utf-8")),
            "-" if ctype is None else hx(str(ctype).encode("latin-1")), len(data),
            hashlib.sha256(data).hexdigest(), hx(small)))
        if isinstance(data, memoryview):
            data.release()
    if length > 4096:
        os.unlink(body_path)

    text = b"received %d bytes in %d parts" % (length, len(parts or []))
    body = text
    plain = None  # the body as the client should keep it, when that differs from the wire
    if mode == "cl" or mode == "continue" or mode == "interim":
        head_out = b"HTTP/1.1 201 Created\r\nServer: scripted\r\nContent-Type: text/plain\r\nContent-Length:%d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode == "chunked":
        head_out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\nTrailer: X-Check\r\n\r\n"
        wire = [head_out, chunked(body, True) + b"X-Check: done\r\n\r\n"]
    elif mode == "gzipchunked":
        body, plain = gzip.compress(text), text
        head_out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        wire = [head_out, chunked(body) + b"\r\n"]
    elif mode == "gzipmembers":
        # Two members, chunked, the coding named in Content-Encoding.
        plain = text + b" " * 1000 + text
        body = gzip.compress(text + b" " * 1000) + gzip.compress(text, mtime=0)
        head_out = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
        wire = [head_out, chunked(body) + b"\r\n"]
    elif mode == "xgzip":
        body, plain = gzip.compress(text), text
        head_out = b"HTTP/1.1 200 OK\r\nContent-Encoding: X-GZIP\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode in ("zeros8m", "zeros64m"):
        # Zeros compress as far as deflate goes, about 1026 to 1 in a gzip member.
        plain = bytes((8 if mode == "zeros8m" else 64) << 20)
        body = gzip.compress(plain, 9)
        head_out = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode in ("gzfile", "badgzip", "brgzip"):
        # gzip bytes to be kept exactly as sent: a .gz download, a member whose
        # CRC is wrong, a coding we do not undo.
        body = gzip.compress(text, 9)
        if mode == "badgzip":
            body = body[:-8] + bytes([body[-8] ^ 1]) + body[-7:]
        coding = {"gzfile": b"", "badgzip": b"Content-Encoding: gzip\r\n",
                  "brgzip": b"Content-Encoding: gzip, br\r\n"}[mode]
        head_out = (b"HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\n" + coding +
                    b"Content-Length: %d\r\n\r\n" % len(body))
        wire = [head_out + body]
    elif mode == "notchunked":
        head_out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
        wire = [head_out, body]
    elif mode == "gzip":
        body, plain = gzip.compress(text), text
        head_out = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode == "close":
        body = text * 2000
        head_out = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        wire = [head_out] + [body[i:i + 10000] for i in range(0, len(body), 10000)]
    elif mode == "noreason":
        head_out = b"HTTP/1.1 200\r\nX-First: kept\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode == "nocontent":
        body = b""
        head_out = b"HTTP/1.1 204 No Content\r\nServer: scripted\r\n\r\n"
        wire = [head_out]
    elif mode == "zerolength":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
        wire = [head_out]
    elif mode == "servererror":
        head_out = b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode == "badlength":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"
        wire = [head_out + b"hello"]
    elif mode == "hugelength":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"
        wire = [head_out + b"hello"]
    elif mode == "badchunk":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        wire = [head_out + b"zz\r\nhello\r\n0\r\n\r\n"]
    elif mode == "hugechunk":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        wire = [head_out + b"100000000\r\nhello\r\n0\r\n\r\n"]
    elif mode == "lowercase":
        head_out = b"http/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    elif mode == "bigheader":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
        wire = [head_out]
    elif mode == "endless":
        body = b""
        head_out = b"HTTP/1.1 200 OK\r\n"
        wire = None
    elif mode in ("slowanswer", "slowread"):
        head_out = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
        wire = [head_out + body]
    else:
        head_out = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        body = b""
        wire = [head_out]
    rec.append("early\t" + hx(early))
    rec.append("response_head\t" + hx(head_out))
    rec.append("response_body\t" + hx(body))
    kept = body if plain is None else plain
    # A large plain body is told by its size and digest alone.
    rec.append("response_plain\t" + (hx(kept) if len(kept) <= 1 << 20 else ""))
    rec.append("response_plain_size\t%d" % len(kept))
    rec.append("response_plain_sha256\t" + hashlib.sha256(kept).hexdigest())
    with open(os.path.join(record_dir, rid + ".tmp"), "w") as f:
        f.write("\n".join(rec) + "\n")
    os.rename(os.path.join(record_dir, rid + ".tmp"), os.path.join(record_dir, rid + ".rec"))

    if mode == "slowanswer":
        time.sleep(30)
    if wire is None:
        # A head that never ends: field lines until the client goes away.
        conn.sendall(head_out)
        line = b"X-More: " + b"b" * 1000 + b"\r\n"
        deadline = time.time() + 30
        while time.time() < deadline:
            conn.sendall(line * 16)
        return
    for i, piece in enumerate(wire):
        conn.sendall(piece)
        if mode == "close" and i % 20 == 0:
            time.sleep(0.01)
    if mode == "nocontent":
        # Keeps the connection open: the client must not wait for more.
        time.sleep(30)
        return
    if mode in ("close", "notchunked"):
        conn.shutdown(socket.SHUT_WR)
    # Let the client close first, so that it reads everything before any reset.
    conn.settimeout(10)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(conn):
    try:
        handle(conn)
    except Exception as e:  # a client that went away mid-way ends only its own thread
        sys.stderr.write("upload_server: %r\n" % (e,))
    finally:
        conn.close()


def print_parts(body_path):
    """Takes a saved body apart; its boundary comes from its first line."""
    with open(body_path, "rb") as f:
        first = f.readline()
    boundary = first[2:].rstrip(b"\r\n").decode("latin-1")
    size = os.path.getsize(body_path)
    parts = multipart_parts('multipart/form-data; boundary="%s"' % boundary, body_path, size)
    for p, data in parts or []:
        name = p.get_param("name", header="content-disposition") or ""
        filename = p.get_param("filename", header="content-disposition")
        ctype = p.get("Content-Type")
        small = bytes(data) if len(data) <= 4096 else b""
        print("part\t%s\t%s\t%s\t%d\t%s\t%s" % (
            hx(name.encode("utf-8")), "-" if filename is None else hx(filename.encode("utf-8")),
            "-" if ctype is None else hx(str(ctype).encode("latin-1")), len(data),
            hashlib.sha256(data).hexdigest(), hx(small)))
        if isinstance(data, memoryview):
            data.release()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(0.5)
    deadline = time.time() + lifetime
    while time.time() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if record_dir is None:
    print_parts(sys.argv[2])
else:
    main()
