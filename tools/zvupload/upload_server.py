#!/usr/bin/python3
"""Loopback receiver for multipart/form-data uploads (Python standard library only).

Listens on 127.0.0.1, takes POST requests, checks the body against Content-Length,
takes the multipart body apart and answers with a plain-text report of what arrived.
With --save-dir it also writes every received file there and a report.json beside
them, so that a caller can compare the bytes.

  upload_server.py [--port N] [--port-file F] [--save-dir D] [--max-requests N]
                   [--slow-ms MS] [--slow-chunk BYTES] [--lifetime S] [--status CODE]

The first line on standard output is "listening on 127.0.0.1:PORT".
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import sys
import threading
import time


def parse_content_type(value):
    """Media type and parameters of a Content-Type value (quoted values unquoted)."""
    parts = value.split(";")
    media = parts[0].strip().lower()
    params = {}
    for p in parts[1:]:
        if "=" not in p:
            continue
        k, v = p.split("=", 1)
        v = v.strip()
        if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
            v = v[1:-1]
        params[k.strip().lower()] = v
    return media, params


def disposition_params(value):
    """name and filename of a Content-Disposition value, as bytes decoded from UTF-8."""
    out = {}
    for m in re.finditer(r';\s*([A-Za-z*]+)="([^"]*)"', value):
        out[m.group(1).lower()] = m.group(2)
    return out


def split_multipart(body, boundary):
    """Strict split of a multipart body into (headers, content) pairs.

    Raises ValueError when the framing is wrong: the body must begin with the first
    delimiter and end with the closing delimiter and CRLF.
    """
    delim = b"--" + boundary
    if not body.startswith(delim + b"\r\n"):
        raise ValueError("body does not begin with the boundary delimiter")
    closing = b"\r\n" + delim + b"--\r\n"
    if not body.endswith(closing):
        raise ValueError("body does not end with the closing delimiter")
    inner = body[len(delim) + 2 : len(body) - len(closing)]
    chunks = inner.split(b"\r\n" + delim + b"\r\n")
    parts = []
    for chunk in chunks:
        head_end = chunk.find(b"\r\n\r\n")
        if head_end < 0:
            raise ValueError("part without a blank line after its headers")
        headers = {}
        for line in chunk[:head_end].split(b"\r\n"):
            if b":" not in line:
                raise ValueError("malformed part header line")
            k, v = line.split(b":", 1)
            headers[k.decode("utf-8").strip().lower()] = v.decode("utf-8").strip()
        parts.append((headers, chunk[head_end + 4 :]))
    return parts


def safe_name(name):
    base = name.replace("\\", "/").split("/")[-1]
    base = re.sub(r"[^A-Za-z0-9._-]", "_", base)
    return base or "unnamed"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZorvaneLoopback/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("upload_server: " + (fmt % args) + "\n")

    def read_body(self, length):
        cfg = self.server.cfg
        chunks = []
        left = length
        while left > 0:
            step = min(left, cfg.slow_chunk if cfg.slow_ms else 65536)
            try:
                data = self.rfile.read(step)
            except OSError:  # the client went away
                data = b""
            if not data:
                break
            chunks.append(data)
            left -= len(data)
            if cfg.slow_ms:
                time.sleep(cfg.slow_ms / 1000.0)
        return b"".join(chunks)

    def answer(self, status, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        self.answer(200, "upload_server: POST a multipart/form-data body here\n")

    def do_POST(self):
        cfg = self.server.cfg
        length_text = self.headers.get("Content-Length")
        if length_text is None or not length_text.isdigit():
            self.answer(411, "error: Content-Length missing or malformed\n")
            self.close_connection = True
            return
        length = int(length_text)
        body = self.read_body(length)
        report = {
            "method": "POST",
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "content_length": length,
            "received": len(body),
            "params": [],
            "files": [],
            "error": None,
        }
        lines = ["received POST %s (%d body bytes)" % (self.path, len(body))]
        try:
            if len(body) != length:
                raise ValueError("body ended after %d of %d bytes" % (len(body), length))
            media, params = parse_content_type(self.headers.get("Content-Type", ""))
            if media != "multipart/form-data" or "boundary" not in params:
                raise ValueError("not multipart/form-data with a boundary")
            for headers, content in split_multipart(body, params["boundary"].encode("ascii")):
                disp = disposition_params(headers.get("content-disposition", ""))
                name = disp.get("name", "")
                if "filename" in disp:
                    entry = {
                        "name": name,
                        "filename": disp["filename"],
                        "content_type": headers.get("content-type"),
                        "size": len(content),
                        "sha256": hashlib.sha256(content).hexdigest(),
                    }
                    if cfg.save_dir:
                        index = len(report["files"]) + 1
                        saved = os.path.join(cfg.save_dir, "%d-%s" % (index, safe_name(disp["filename"])))
                        with open(saved, "wb") as f:
                            f.write(content)
                        entry["saved_as"] = saved
                    report["files"].append(entry)
                    lines.append("file %s: %s (%d bytes, %s, sha256 %s)" % (
                        name, disp["filename"], len(content), entry["content_type"], entry["sha256"]))
                else:
                    value = content.decode("utf-8", "replace")
                    report["params"].append({"name": name, "value": value})
                    lines.append("param %s = %s" % (name, value))
        except (ValueError, UnicodeDecodeError) as e:
            report["error"] = str(e)
            lines.append("error: %s" % e)
        if cfg.save_dir:
            # Written whole, then renamed, so that a reader never sees half a report.
            path = os.path.join(cfg.save_dir, "report.json")
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(report, f, indent=1)
            os.replace(path + ".tmp", path)
        status = cfg.status if report["error"] is None else 400
        try:
            self.answer(status, "\n".join(lines) + "\n")
        except OSError:
            self.close_connection = True
        self.server.requests_done += 1
        if cfg.max_requests and self.server.requests_done >= cfg.max_requests:
            threading.Thread(target=self.server.shutdown, daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description="loopback multipart upload receiver")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--save-dir")
    ap.add_argument("--max-requests", type=int, default=0)
    ap.add_argument("--slow-ms", type=int, default=0, help="pause after each body read")
    ap.add_argument("--slow-chunk", type=int, default=1024, help="bytes per read when slow")
    ap.add_argument("--lifetime", type=float, default=0, help="exit after this many seconds")
    ap.add_argument("--status", type=int, default=200)
    cfg = ap.parse_args()
    if cfg.save_dir:
        os.makedirs(cfg.save_dir, exist_ok=True)

    server = http.server.HTTPServer(("127.0.0.1", cfg.port), Handler)
    server.cfg = cfg
    server.requests_done = 0
    port = server.server_address[1]
    if cfg.port_file:
        with open(cfg.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(cfg.port_file + ".tmp", cfg.port_file)
    print("listening on 127.0.0.1:%d" % port, flush=True)
    if cfg.lifetime:
        timer = threading.Timer(cfg.lifetime, server.shutdown)
        timer.daemon = True
        timer.start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
