# A scripted SSH peer below the key exchange: both directions already keyed with the
# fixed test keys (aes128-cbc, hmac-sha1), packets built here with the standard library's
# hmac and the cryptography package's AES. argv[1] names the scenario; what the peer saw
# is printed one line per event after the port line.
import hmac
import hashlib
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

C2S_KEY = bytes(range(16))
C2S_IV = bytes(range(16, 32))
C2S_MAC = bytes(range(32, 52))
S2C_KEY = bytes(range(64, 80))
S2C_IV = bytes(range(80, 96))
S2C_MAC = bytes(range(96, 116))


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.enc = Cipher(algorithms.AES(S2C_KEY), modes.CBC(S2C_IV)).encryptor()
        self.dec = Cipher(algorithms.AES(C2S_KEY), modes.CBC(C2S_IV)).decryptor()
        self.seq_out = 0
        self.seq_in = 0

    def exact(self, n):
        b = b''
        while len(b) < n:
            c = self.conn.recv(n - len(b))
            if not c:
                raise EOFError
            b += c
        return b

    def send(self, payload, padding=None, length=None, bad_mac=False):
        if padding is None:
            padding = 16 - (len(payload) + 5) % 16
            if padding < 4:
                padding += 16
        body = bytes([padding]) + payload + os.urandom(padding)
        plain = struct.pack('>I', len(body) if length is None else length) + body
        plain += b'\0' * (-len(plain) % 16)  # a wrong length still encrypts whole blocks
        mac = hmac.new(S2C_MAC, struct.pack('>I', self.seq_out) + plain, hashlib.sha1).digest()
        if bad_mac:
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        self.seq_out += 1
        self.conn.sendall(self.enc.update(plain) + mac)

    def recv(self):
        first = self.dec.update(self.exact(16))
        length = struct.unpack('>I', first[:4])[0]
        rest = self.dec.update(self.exact(length + 4 - 16))
        plain = first + rest
        mac = self.exact(20)
        want = hmac.new(C2S_MAC, struct.pack('>I', self.seq_in) + plain, hashlib.sha1).digest()
        self.seq_in += 1
        pad = plain[4]
        ok = hmac.compare_digest(mac, want) and length % 16 == 12 and pad >= 4
        return ok, plain[5:4 + length - pad], len(plain)


GROUP14_P = int(
    'FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B'
    '302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6'
    '49286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D'
    '670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183'
    '995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF', 16)
CLIENT_VERSION = b'SSH-2.0-testclient'
SERVER_VERSION = b'SSH-2.0-rawpeer'
SESSION_ID = bytes(range(200, 220))


def sshstr(b):
    return struct.pack('>I', len(b)) + b


def mpint(v):
    if v == 0:
        return sshstr(b'')
    b = v.to_bytes((v.bit_length() + 8) // 8, 'big')
    return sshstr(b)


def read_string(b, pos):
    n = struct.unpack('>I', b[pos:pos + 4])[0]
    return b[pos + 4:pos + 4 + n], pos + 4 + n


def dss_key():
    from cryptography.hazmat.primitives.asymmetric import dsa
    k = dsa.generate_private_key(key_size=1024)
    n = k.public_key().public_numbers()
    pn = n.parameter_numbers
    blob = sshstr(b'ssh-dss') + mpint(pn.p) + mpint(pn.q) + mpint(pn.g) + mpint(n.y)
    return k, blob


def rekey(p, key, blob, extra, tamper='', pause=0.0):
    """A whole group14 exchange started by this peer; extra messages go out right
    after its KEXINIT, before the client could have answered; pause seconds pass
    before its reply to the client's e."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import utils
    lists = [b'diffie-hellman-group14-sha1', b'ssh-dss', b'aes128-cbc', b'aes128-cbc', b'hmac-sha1', b'hmac-sha1',
             b'none', b'none', b'', b'']
    i_s = bytes([20]) + os.urandom(16) + b''.join(sshstr(x) for x in lists) + b'\0' + b'\0\0\0\0'
    p.send(i_s)
    for m in extra:
        p.send(m)
    ok, i_c, _ = p.recv()
    out('kexinit', 'ok' if ok else 'bad', i_c[0])
    ok, init, _ = p.recv()
    e_bytes, _ = read_string(init, 1)
    e = int.from_bytes(e_bytes, 'big')
    y = int.from_bytes(os.urandom(40), 'big')
    f = pow(2, y, GROUP14_P)
    if tamper == 'f1':
        f = 1
    elif tamper == 'fbig':
        f = GROUP14_P << 8
    k = pow(e, y, GROUP14_P)
    h = hashlib.sha1(sshstr(CLIENT_VERSION) + sshstr(SERVER_VERSION) + sshstr(i_c) + sshstr(i_s) + sshstr(blob) +
                     mpint(e) + mpint(f) + mpint(k)).digest()
    r, s = utils.decode_dss_signature(key.sign(h, hashes.SHA1()))
    if tamper == 'sig':
        s = (s + 1) % key.public_key().public_numbers().parameter_numbers.q
    sig = sshstr(b'ssh-dss') + sshstr(r.to_bytes(20, 'big') + s.to_bytes(20, 'big'))
    time.sleep(pause)
    p.send(bytes([31]) + sshstr(blob) + mpint(f) + sshstr(sig))
    if tamper:
        ok, reply, _ = p.recv()
        out('reply', 'ok' if ok else 'bad', reply[0], struct.unpack('>I', reply[1:5])[0])
        return
    p.send(bytes([21]))
    ok, nk, _ = p.recv()
    out('newkeys', 'ok' if ok else 'bad', nk[0])

    def derive(letter, n):
        o = hashlib.sha1(mpint(k) + h + letter + SESSION_ID).digest()
        while len(o) < n:
            o += hashlib.sha1(mpint(k) + h + o).digest()
        return o[:n]
    global C2S_MAC, S2C_MAC
    C2S_MAC, S2C_MAC = derive(b'E', 20), derive(b'F', 20)
    p.enc = Cipher(algorithms.AES(derive(b'D', 16)), modes.CBC(derive(b'B', 16))).encryptor()
    p.dec = Cipher(algorithms.AES(derive(b'C', 16)), modes.CBC(derive(b'A', 16))).decryptor()


def out(*a):
    print(*a, flush=True)


def channel_data(recipient, data):
    return bytes([94]) + struct.pack('>II', recipient, len(data)) + data


def main():
    scenario = sys.argv[1]
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(1)
    s.settimeout(20)
    key, blob = dss_key()
    out(s.getsockname()[1], blob.hex())
    conn, _ = s.accept()
    conn.settimeout(20)
    p = Peer(conn)
    try:
        if scenario == 'echo':
            # Our packets checked and sent back with the client's framing checked too.
            count = int(sys.argv[2])
            for i in range(count):
                ok, payload, wire = p.recv()
                out('got', 'ok' if ok else 'bad', wire, len(payload))
                p.send(payload, padding=4 + 16 * (i % 3) + (-(len(payload) + 9) % 16))
        elif scenario in ('oversize', 'badmac', 'badpad', 'notblock', 'newkeys'):
            msg = bytes([2]) + struct.pack('>I', 3) + b'abc'  # IGNORE
            if scenario == 'oversize':
                p.send(msg, length=300000)
            elif scenario == 'badmac':
                p.send(msg, bad_mac=True)
            elif scenario == 'badpad':
                p.send(msg, padding=3)
            elif scenario == 'notblock':
                p.send(msg, length=len(msg) + 1 + 11 + 1)
            else:
                p.send(bytes([21]))
            ok, payload, _ = p.recv()
            out('reply', 'ok' if ok else 'bad', payload[0], struct.unpack('>I', payload[1:5])[0])
        elif scenario == 'dispatch':
            p.send(bytes([80]) + struct.pack('>I', 7) + b'keepal' + b'x' + bytes([1]))
            p.send(bytes([200, 1, 2, 3]))
            p.send(channel_data(555, b'other channel'))
            p.send(bytes([98]) + struct.pack('>I', 100) + struct.pack('>I', 4) + b'ping' + bytes([1]))
            p.send(channel_data(100, b'for us'))
            for _ in range(3):
                ok, payload, _ = p.recv()
                out('reply', 'ok' if ok else 'bad', payload.hex())
        elif scenario == 'window':
            ok, payload, _ = p.recv()  # CHANNEL_OPEN
            out('open', payload[0])
            p.send(bytes([91]) + struct.pack('>IIII', 100, 7, 0, 32768))
            conn.settimeout(2)
            try:
                p.recv()
                out('unexpected data')
            except (socket.timeout, EOFError):
                out('no data sent')
        elif scenario == 'rekey':
            rekey(p, key, blob, [channel_data(100, b'one'), channel_data(100, b'two')])
            p.send(channel_data(100, b'three'))
            ok, payload, _ = p.recv()
            out('after', 'ok' if ok else 'bad', payload.hex())
        elif scenario == 'slowrekey':
            # The reply to e comes after the client's idle timeout, then data: one before
            # the pause, two after the exchange.
            rekey(p, key, blob, [channel_data(100, b'one')], pause=1.2)
            p.send(channel_data(100, b'two'))
            ok, payload, _ = p.recv()
            out('after', 'ok' if ok else 'bad', payload.hex())
        elif scenario in ('f1', 'fbig', 'sig'):
            rekey(p, key, blob, [], tamper=scenario)
        elif scenario == 'datasizes':
            # A window of 40,000 bytes, opened by another 60,000 once it is used up.
            ok, payload, _ = p.recv()  # CHANNEL_OPEN
            p.send(bytes([91]) + struct.pack('>IIII', 100, 7, 40000, 32768))
            window = 40000
            while True:
                ok, payload, _ = p.recv()
                if payload[0] != 94:
                    out('end', payload[0])
                    break
                n = struct.unpack('>I', payload[5:9])[0]
                window -= n
                out('data', n, 'ok' if ok and window >= 0 else 'bad')
                if window == 0:
                    window += 60000
                    p.send(bytes([93]) + struct.pack('>II', 100, 60000))
        elif scenario == 'queued':
            # Data for the channel and its EOF arrive while the client waits for something else.
            ok, payload, _ = p.recv()  # CHANNEL_OPEN
            p.send(channel_data(555, b'not ours'))
            p.send(bytes([91]) + struct.pack('>IIII', 100, 7, 1 << 21, 32768))
            p.send(channel_data(100, b'x' * 30001))
            p.send(bytes([96]) + struct.pack('>I', 100))
            p.send(bytes([99]) + struct.pack('>I', 100))
            for _ in range(1):
                ok, payload, _ = p.recv()
                out('reply', 'ok' if ok else 'bad', payload.hex())
    except (EOFError, socket.timeout, ConnectionError) as e:
        out('ended', type(e).__name__)
    except Exception as e:  # shown to the test instead of a silent stall
        out('error', repr(e))


main()
