#!/usr/bin/env python3
"""Clients that load zvreceive side by side, for the receiver host's end-to-end tests.
Each mode prints one JSON object; every wait is bounded.

    receiver_load.py slow PORT
        urllib3 sends a small body at one byte a second while requests uploads a
        file: the quick upload's time, the slow client's answer and when it came.
    receiver_load.py stall PORT
        a body that stops after its first half: the answer and when it came.
    receiver_load.py concurrent PORT N WORKDIR [SAVED_UNDER]
        N curl -F uploads of distinct files at once; each answer is checked against
        hashlib's SHA-256 of the file sent (and of the saved file, when saving).
    halfheaders PORT N
        N connections send half a request header and stall; then requests uploads a
        file: its status and time.
"""
import hashlib
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

import requests
import urllib3


def url(port):
    return "http://127.0.0.1:%d/upload" % port


def quick_upload(port):
    t0 = time.monotonic()
    r = requests.post(url(port), files={"f": ("quick.txt", b"quick upload\n")}, data={"n": "1"}, timeout=30)
    return r.status_code, (time.monotonic() - t0) * 1000.0, r.json()


def slow(port):
    boundary = "slowBoundary"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n%s\r\n--%s--\r\n" %
            (boundary, "x" * 8, boundary)).encode()
    result = {}

    def trickle():
        for i in range(len(body)):
            yield body[i:i + 1]
            time.sleep(1.0)

    def client():
        t0 = time.monotonic()
        pool = urllib3.PoolManager(retries=False, timeout=urllib3.Timeout(connect=5, read=60))
        try:
            r = pool.request("POST", url(port), body=trickle(), chunked=False, preload_content=True,
                             headers={"Content-Type": "multipart/form-data; boundary=" + boundary,
                                      "Content-Length": str(len(body))})
            result["slow_status"] = r.status
            result["slow_error"] = json.loads(r.data)["error"]
        except Exception as e:  # the server may close while the client still sends
            result["slow_status"] = 0
            result["slow_error"] = repr(e)
        result["slow_s"] = time.monotonic() - t0

    t = threading.Thread(target=client)
    t.start()
    time.sleep(1.5)  # the slow client is inside its body now
    status, ms, _ = quick_upload(port)
    result["quick_status"] = status
    result["quick_ms"] = ms
    t.join(90)
    result["body_bytes"] = len(body)
    return result


def stall(port):
    boundary = "stallBoundary"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"s.bin\"\r\n\r\n" % boundary).encode()
    body += os.urandom(100000) + ("\r\n--%s--\r\n" % boundary).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=90)
    s.sendall(("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
               "Content-Length: %d\r\n\r\n" % (boundary, len(body))).encode() + body[:len(body) // 2])
    t0 = time.monotonic()
    answer = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        answer += d
    s.close()
    head, _, rest = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return {"status": status, "error": json.loads(rest)["error"] if rest else "", "after_s": time.monotonic() - t0}


def concurrent(port, n, workdir, saved_under):
    rnd = random.Random(2024)
    files = []
    for i in range(n):
        data = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 64) * 1024 + rnd.randint(0, 1023)))
        path = os.path.join(workdir, "file%03d.bin" % i)
        with open(path, "wb") as f:
            f.write(data)
        files.append((path, hashlib.sha256(data).hexdigest(), len(data)))
    t0 = time.monotonic()
    procs = [subprocess.Popen(["/usr/bin/curl", "-s", "-S", "--max-time", "120", "-w", "\n%{http_code}",
                               "-F", "n=%d" % i, "-F", "f=@" + path, url(port)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
             for i, (path, _, _) in enumerate(files)]
    outs = [p.communicate(timeout=180)[0].decode("utf-8", "replace") for p in procs]
    elapsed = time.monotonic() - t0
    problems = []
    for i, (out, (path, digest, size)) in enumerate(zip(outs, files)):
        manifest, _, status = out.rpartition("\n")
        if status != "200":
            problems.append("upload %d: status %s: %s" % (i, status, manifest[:200]))
            continue
        m = json.loads(manifest)
        got = [(f["filename"], f["size"], f["sha256"]) for f in m["files"]]
        if got != [(os.path.basename(path), size, digest)] or m["params"] != [{"name": "n", "value": str(i)}]:
            problems.append("upload %d: %s" % (i, manifest[:300]))
            continue
        if saved_under:
            saved = m["files"][0]["saved_path"]
            if os.path.dirname(saved) != saved_under:
                problems.append("upload %d saved outside: %s" % (i, saved))
            else:
                with open(saved, "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != digest:
                        problems.append("upload %d: the saved file differs" % i)
    return {"problems": problems, "elapsed_s": elapsed}


def halfheaders(port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty")
        socks.append(s)
    time.sleep(0.5)  # the server has taken them all in
    status, ms, m = quick_upload(port)
    # They are all still open: none was closed to make room.
    still_open = 0
    for s in socks:
        s.setblocking(False)
        try:
            still_open += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            still_open += 1
        s.close()
    return {"status": status, "ms": ms, "ok": m["ok"], "still_open": still_open}


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "slow":
        out = slow(port)
    elif mode == "stall":
        out = stall(port)
    elif mode == "concurrent":
        out = concurrent(port, int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "")
    elif mode == "halfheaders":
        out = halfheaders(port, int(sys.argv[3]))
    else:
        sys.exit("unknown mode " + mode)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
