/*
 * Encrypts and authenticates data with AES in counter mode, SHA-1, HMAC-SHA1 and PBKDF2. The AES
 * tables are built at compile time; aesEncryptKey expands a key into the context, and the block
 * and counter functions do nothing until that has worked. The hash side is layered: HMAC drives
 * the SHA-1 functions, and the key derivation copies SHA-1 states to save repeated work. Both hash
 * layers need begin, then input, then end, and HMAC takes its whole key before the first data.
 */
#include "crypto/WinZipAesPrimitives.h"

#include <array>
#include <cstring>

#include "core/ZorvaneRand.h"
#include "crypto/AesInstructions.h"
#include "crypto/ByteOrder.h"
#include "crypto/ShaCompress.h"
#include "platform/WinKernel.h"

namespace {

// ---- AES forward tables, computed at compile time from GF(2^8) arithmetic ----

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// Inverses through powers of the generator 3, then the affine map of FIPS-197.
constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> exp{}, log{};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = uint8_t(i);
    // x ^ xtime(x) is x times 3. Since 3 has order 255, the loop meets each nonzero byte once, so
    // log is filled for all of them.
    x = uint8_t(x ^ xtime(x));
  }
  std::array<uint8_t, 256> s{};
  for (int v = 0; v < 256; ++v) {
    // The inverse of 3^n is 3^(255-n). The modulo is for v = 1, whose log is 0: it reads exp[0] =
    // 1 instead of exp[255], which is never filled. Zero has no inverse and stays 0.
    const uint8_t inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
    uint8_t out = inv, r = inv;
    // XORs the inverse with its four left rotations. For v = 1 that gives 0x1f, and the constant
    // 0x63 makes it 0x7c.
    for (int k = 0; k < 4; ++k) {
      r = uint8_t((r << 1) | (r >> 7));
      out ^= r;
    }
    s[v] = uint8_t(out ^ 0x63);
  }
  return s;
}

// n must be 1 to 3: at 0 the right shift would be by 32 bits, which is undefined, so makeTables
// handles k = 0 itself.
constexpr uint32_t rotl8(uint32_t w, int n) { return (w << (8 * n)) | (w >> (32 - 8 * n)); }

struct AesTables {
  uint32_t round[4][256];  // MixColumns of the S-box value, little-endian word order
  uint32_t last[4][256];   // the S-box value in byte k
};

constexpr AesTables makeTables() {
  AesTables t{};
  const std::array<uint8_t, 256> s = makeSbox();
  for (int x = 0; x < 256; ++x) {
    const uint8_t v = s[x];
    // One MixColumns column, lowest byte first: 2v, v, v, 3v. For x = 0 the S-box gives v = 0x63,
    // so w is 0xa56363c6.
    const uint32_t w = uint32_t(gfMul(v, 2)) | (uint32_t(v) << 8) | (uint32_t(v) << 16) | (uint32_t(gfMul(v, 3)) << 24);
    for (int k = 0; k < 4; ++k) {
      t.round[k][x] = k == 0 ? w : rotl8(w, k);
      t.last[k][x] = uint32_t(v) << (8 * k);
    }
  }
  return t;
}

constexpr AesTables kAes = makeTables();

using byteorder::load32le;
using byteorder::store32le;

inline uint32_t subWord(uint32_t w) {
  return kAes.last[0][w & 0xff] ^ kAes.last[1][(w >> 8) & 0xff] ^ kAes.last[2][(w >> 16) & 0xff] ^
         kAes.last[3][w >> 24];
}

const uint32_t kSha1Block = 64;

// Closes the key: pads it to 64 bytes, XORs in 0x36 and hashes it as the first inner block. The
// key array keeps the padded key XOR 0x36, which the outer step relies on.
void hmacStartInner(HmacSha1Context* c) {
  // For a long key hmacSha1Key has been hashing into ctx, so finishing that hash yields the
  // 20-byte replacement key.
  if (c->keyLength > kSha1Block) {
    sha1End(c->key, &c->ctx);
    c->keyLength = 20;
  }
  std::memset(c->key + c->keyLength, 0, kSha1Block - c->keyLength);
  for (uint32_t i = 0; i < kSha1Block; ++i) c->key[i] ^= 0x36;
  sha1Begin(&c->ctx);
  sha1Hash(c->key, kSha1Block, &c->ctx);
  c->keyLength = 0xFFFFFFFFu;
}

}  // namespace

int aesEncryptKey(const uint8_t* key, uint32_t keyLength, AesEncryptContext* c) {
  uint32_t nk;
  switch (keyLength) {
    case 16:
    case 128:
      nk = 4;
      break;
    case 24:
    case 192:
      nk = 6;
      break;
    case 32:
    case 256:
      nk = 8;
      break;
    default:
      c->rounds = 0;
      c->flags &= ~1u;
      return 0;
  }
  uint32_t* w = c->roundKeys;
  for (uint32_t i = 0; i < nk; ++i) w[i] = load32le(key + 4 * i);
  const uint32_t total = 4 * (nk + 7);
  uint8_t rcon = 1;
  for (uint32_t i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // Words are little-endian, so rotating right by 8 moves the first byte of the word to the
      // end, and rcon lands in the first byte.
      t = subWord((t >> 8) | (t << 24)) ^ rcon;
      rcon = xtime(rcon);
    } else if (nk == 8 && i % nk == 4) {
      t = subWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  c->rounds = nk + 6;
  c->flags = 16 | 1;
  return 1;
}

int aesEncryptBlock(const uint8_t* in, uint8_t* out, const AesEncryptContext* c) {
  if ((c->flags & 1) == 0 || c->rounds == 0) return 0;
  const uint32_t* rk = c->roundKeys;
  // All input is read before the first store, which is what lets in and out be the same buffer.
  uint32_t s0 = load32le(in) ^ rk[0], s1 = load32le(in + 4) ^ rk[1];
  uint32_t s2 = load32le(in + 8) ^ rk[2], s3 = load32le(in + 12) ^ rk[3];
  const auto& T = kAes.round;
// One full round by table lookup. The staggered choice of input words is ShiftRows, the tables
// hold SubBytes and MixColumns together, and k points to the round key.
#define AES_ROUND(o0, o1, o2, o3, i0, i1, i2, i3, k)                                                         \
  o0 = T[0][i0 & 0xff] ^ T[1][(i1 >> 8) & 0xff] ^ T[2][(i2 >> 16) & 0xff] ^ T[3][i3 >> 24] ^ (k)[0]; \
  o1 = T[0][i1 & 0xff] ^ T[1][(i2 >> 8) & 0xff] ^ T[2][(i3 >> 16) & 0xff] ^ T[3][i0 >> 24] ^ (k)[1]; \
  o2 = T[0][i2 & 0xff] ^ T[1][(i3 >> 8) & 0xff] ^ T[2][(i0 >> 16) & 0xff] ^ T[3][i1 >> 24] ^ (k)[2]; \
  o3 = T[0][i3 & 0xff] ^ T[1][(i0 >> 8) & 0xff] ^ T[2][(i1 >> 16) & 0xff] ^ T[3][i2 >> 24] ^ (k)[3];
  uint32_t t0, t1, t2, t3;
  // The round loop written out for 10, 12 and 14 rounds: nine, eleven or thirteen full
  // rounds before the last.
  AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4)
  AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 8)
  AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 12)
  AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 16)
  AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 20)
  AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 24)
  AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 28)
  AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 32)
  AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 36)
  if (c->rounds > 10) {
    // Extra rounds come in pairs, so for each key size the state ends in t0 to t3, where the last
    // round expects it.
    AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 40)
    AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 44)
    if (c->rounds > 12) {
      AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk + 48)
      AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 52)
    }
  }
#undef AES_ROUND
  rk += 4 * c->rounds;
  const auto& L = kAes.last;
  store32le(out, L[0][t0 & 0xff] ^ L[1][(t1 >> 8) & 0xff] ^ L[2][(t2 >> 16) & 0xff] ^ L[3][t3 >> 24] ^ rk[0]);
  store32le(out + 4, L[0][t1 & 0xff] ^ L[1][(t2 >> 8) & 0xff] ^ L[2][(t3 >> 16) & 0xff] ^ L[3][t0 >> 24] ^ rk[1]);
  store32le(out + 8, L[0][t2 & 0xff] ^ L[1][(t3 >> 8) & 0xff] ^ L[2][(t0 >> 16) & 0xff] ^ L[3][t1 >> 24] ^ rk[2]);
  store32le(out + 12, L[0][t3 & 0xff] ^ L[1][(t0 >> 8) & 0xff] ^ L[2][(t1 >> 16) & 0xff] ^ L[3][t2 >> 24] ^ rk[3]);
  return 1;
}

void aesCtrXorBlocks(uint8_t counter[16], uint8_t* data, size_t blocks, const AesEncryptContext* c) {
  if ((c->flags & 1) == 0 || c->rounds == 0) return;
  // The round keys are little-endian words: in memory they are the schedule's bytes.
  if (aesni::available()) {
    aesni::ctrLe64Xor(reinterpret_cast<const uint8_t*>(c->roundKeys), int(c->rounds), counter, data, blocks);
    return;
  }
  // Blocks side by side: from a few on, the byte-shuffle code beats the tables.
  if (blocks >= 4 && aesni::vectorPermuteAvailable()) {
    aesni::vperm::ctrLe64Xor(reinterpret_cast<const uint8_t*>(c->roundKeys), int(c->rounds), counter, data, blocks);
    return;
  }
  uint8_t ks[16];
  for (; blocks != 0; --blocks, data += 16) {
    // The carry goes on only while a byte wraps: FF 00 becomes 00 01. Bytes 8 to 15 never change
    // here. The counter is left at the last value used, so a following call carries on from it.
    for (int b = 0; b < 8; ++b)
      if (++counter[b] != 0) break;
    aesEncryptBlock(counter, ks, c);
    for (int i = 0; i < 16; ++i) data[i] ^= ks[i];
  }
  SecureZeroMemory(ks, sizeof ks);
}

void sha1Begin(Sha1State* s) {
  s->count[0] = s->count[1] = 0;
  std::memcpy(s->hash, sha::kSha1Init, sizeof s->hash);
}

void sha1Compile(Sha1State* s) { sha::sha1Compress(s->hash, reinterpret_cast<const uint8_t*>(s->wbuf), 1); }

void sha1Hash(const uint8_t* data, uint32_t length, Sha1State* s) {
  if (data == nullptr || length == 0) return;
  uint32_t pos = s->count[0] & 63;
  s->count[0] += length;
  // The sum wrapped if it is now below what was added: 0xFFFFFFF0 + 0x20 leaves 0x10, and the high
  // word takes the carry.
  if (s->count[0] < length) ++s->count[1];
  uint8_t* buf = reinterpret_cast<uint8_t*>(s->wbuf);
  if (pos != 0) {
    uint32_t take = 64 - pos;
    if (take > length) take = length;
    std::memcpy(buf + pos, data, take);
    data += take;
    length -= take;
    if (pos + take < 64) return;
    sha1Compile(s);
  }
  const uint32_t whole = length / 64;
  if (whole != 0) {
    sha::sha1Compress(s->hash, data, whole);
    data += size_t(whole) * 64;
    length -= whole * 64;
  }
  if (length != 0) std::memcpy(buf, data, length);
}

void sha1End(uint8_t* digest, Sha1State* s) {
  uint8_t* buf = reinterpret_cast<uint8_t*>(s->wbuf);
  uint32_t pos = s->count[0] & 63;
  buf[pos++] = 0x80;
  // The last 8 bytes of the block hold the length. With 55 bytes buffered the 0x80 marker brings
  // pos to 56 and all fits; with 56 it brings pos to 57 and a second block is needed.
  if (pos > 56) {
    std::memset(buf + pos, 0, 64 - pos);
    sha1Compile(s);
    pos = 0;
  }
  std::memset(buf + pos, 0, 56 - pos);
  const uint64_t bits = ((uint64_t(s->count[1]) << 32) | s->count[0]) << 3;
  sha::store64be(buf + 56, bits);
  sha1Compile(s);
  for (int i = 0; i < 5; ++i) sha::store32be(digest + 4 * i, s->hash[i]);
}

int hmacSha1Begin(HmacSha1Context* c) {
  std::memset(c, 0, sizeof *c);
  return 0;
}

int hmacSha1Key(const uint8_t* key, uint32_t length, HmacSha1Context* c) {
  if (c->keyLength == 0xFFFFFFFFu) return -1;
  if (c->keyLength + length > kSha1Block) {
    // Longer than the block: the key becomes its digest.
    if (c->keyLength <= kSha1Block) {
      // Runs for the piece that first takes the key past 64 bytes and hashes what was gathered
      // before it: after 40 bytes, 30 more start the hash with those 40.
      sha1Begin(&c->ctx);
      sha1Hash(c->key, c->keyLength, &c->ctx);
    }
    sha1Hash(key, length, &c->ctx);
  } else if (length != 0) {
    std::memcpy(c->key + c->keyLength, key, length);
  }
  c->keyLength += length;
  return 0;
}

void hmacSha1Data(const uint8_t* data, uint32_t length, HmacSha1Context* c) {
  if (c->keyLength != 0xFFFFFFFFu) hmacStartInner(c);
  sha1Hash(data, length, &c->ctx);
}

void hmacSha1End(uint8_t* mac, uint32_t macLength, HmacSha1Context* c) {
  if (c->keyLength != 0xFFFFFFFFu) hmacStartInner(c);
  uint8_t inner[20];
  sha1End(inner, &c->ctx);
  // The array still holds the key XOR 0x36, so this turns it into the key XOR 0x5c without a
  // second copy of the key.
  for (uint32_t i = 0; i < kSha1Block; ++i) c->key[i] ^= 0x36 ^ 0x5c;
  sha1Begin(&c->ctx);
  sha1Hash(c->key, kSha1Block, &c->ctx);
  sha1Hash(inner, 20, &c->ctx);
  uint8_t outer[20];
  sha1End(outer, &c->ctx);
  std::memcpy(mac, outer, macLength < 20 ? macLength : 20);
  SecureZeroMemory(inner, sizeof inner);
  SecureZeroMemory(outer, sizeof outer);
}

void deriveKeyPbkdf2(const uint8_t* password, uint32_t passwordLength, const uint8_t* salt, uint32_t saltLength,
                     uint32_t iterations, uint8_t* key, uint32_t keyLength) {
  // Also keeps keyLength - 1 below from wrapping.
  if (keyLength == 0) return;
  // Keyed once: the states after the inner and the outer pad are kept, and every round
  // starts from copies of them instead of hashing the pads again.
  HmacSha1Context keyed;
  hmacSha1Begin(&keyed);
  hmacSha1Key(password, passwordLength, &keyed);
  hmacStartInner(&keyed);
  Sha1State inner = keyed.ctx;
  Sha1State outer;
  for (uint32_t i = 0; i < kSha1Block; ++i) keyed.key[i] ^= 0x36 ^ 0x5c;
  sha1Begin(&outer);
  sha1Hash(keyed.key, kSha1Block, &outer);
  Sha1State withSalt = inner;
  sha1Hash(salt, saltLength, &withSalt);
  // Rounded up: 66 bytes need 65 / 20 + 1 = 4 blocks, the last giving 6 bytes.
  const uint32_t blocks = (keyLength - 1) / 20 + 1;
  Sha1State work;
  for (uint32_t i = 1; i <= blocks; ++i) {
    uint8_t running[20] = {};
    uint8_t u[20];
    uint8_t message[4];
    sha::store32be(message, i);
    const uint8_t* msg = message;
    uint32_t msgLength = 4;
    const Sha1State* start = &withSalt;
    for (uint32_t r = 0; r < iterations; ++r) {
      uint8_t d[20];
      work = *start;
      sha1Hash(msg, msgLength, &work);
      sha1End(d, &work);
      work = outer;
      sha1Hash(d, 20, &work);
      sha1End(u, &work);
      for (int k = 0; k < 20; ++k) running[k] ^= u[k];
      // From the second round on the message is the previous u, hashed from the bare inner state,
      // as the salt belongs to the first round alone.
      msg = u;
      msgLength = 20;
      start = &inner;
    }
    const uint32_t offset = 20 * (i - 1);
    const uint32_t n = keyLength - offset < 20 ? keyLength - offset : 20;
    std::memcpy(key + offset, running, n);
    SecureZeroMemory(running, sizeof running);
    SecureZeroMemory(u, sizeof u);
  }
  SecureZeroMemory(&keyed, sizeof keyed);
  SecureZeroMemory(&inner, sizeof inner);
  SecureZeroMemory(&outer, sizeof outer);
  SecureZeroMemory(&withSalt, sizeof withSalt);
  SecureZeroMemory(&work, sizeof work);
}

int winZipAesRandomSalt(uint8_t* salt, uint32_t length) {
  if (length == 0) return 0;
  return ZorvaneRand::cryptGenRandomBytes(int32_t(length), salt) ? 0 : -1;
}

int winZipAesCodesEqual(const uint8_t* a, const uint8_t* b, uint32_t length) {
  uint8_t diff = 0;
  // ORing keeps a difference once it is found, so the loop needs no early exit.
  for (uint32_t i = 0; i < length; ++i) diff |= uint8_t(a[i] ^ b[i]);
  // Read through a volatile so the loop is not cut short.
  volatile uint8_t result = diff;
  return result == 0 ? 1 : 0;
}
