#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 that pauses inside what the server sends, standard library only.

Usage: pausing_relay.py TARGET_PORT HOLD_MS MIN_CHUNK OFFSET [OFFSET ...]
Prints its port, takes one connection and relays it to 127.0.0.1:TARGET_PORT both ways.
Server-to-client reads of at least MIN_CHUNK bytes (the handshake's are smaller) are cut
once per OFFSET, in order: the bytes before the offset go on at once, the rest after
HOLD_MS (a negative offset counts from the chunk's end). Prints "held AT of LEN" for
each cut, and exits when both directions have ended or after 120 s.
"""
import socket
import sys
import threading
import time

target_port = int(sys.argv[1])
hold = int(sys.argv[2]) / 1000.0
min_chunk = int(sys.argv[3])
offsets = [int(a) for a in sys.argv[4:]]


def pipe(src, dst, cuts):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if cuts and len(data) >= min_chunk:
                at = cuts.pop(0)
                if at < 0:
                    at += len(data)
                dst.sendall(data[:at])
                print("held %d of %d" % (at, len(data)), flush=True)
                time.sleep(hold)
                data = data[at:]
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", target_port), timeout=120)
    for s in (client, server):
        s.settimeout(120)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up = threading.Thread(target=pipe, args=(client, server, []), daemon=True)
    down = threading.Thread(target=pipe, args=(server, client, list(offsets)), daemon=True)
    up.start()
    down.start()
    up.join(120)
    down.join(120)


main()
