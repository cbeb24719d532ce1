"""A TCP relay on 127.0.0.1 for one client that holds what the client sends.

usage: delay_relay.py UPSTREAM_PORT DELAY_MS
Prints its port, accepts one client and connects it to 127.0.0.1:UPSTREAM_PORT.
The server's bytes pass at once; each piece the client sends is passed on DELAY_MS
later, in order. Bounded to 20 seconds.
"""
import socket
import sys
import threading
import time

upstream_port, delay = int(sys.argv[1]), int(sys.argv[2]) / 1000.0
lst = socket.socket()
lst.bind(("127.0.0.1", 0))
lst.listen(1)
print(lst.getsockname()[1], flush=True)
lst.settimeout(20)
client, _ = lst.accept()
server = socket.create_connection(("127.0.0.1", upstream_port), timeout=20)
client.settimeout(20)


def pump(src, dst, hold):
    try:
        while True:
            d = src.recv(65536)
            if not d:
                break
            if hold:
                time.sleep(hold)
            dst.sendall(d)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


up = threading.Thread(target=pump, args=(client, server, delay), daemon=True)
down = threading.Thread(target=pump, args=(server, client, 0), daemon=True)
up.start()
down.start()
up.join(20)
down.join(20)
