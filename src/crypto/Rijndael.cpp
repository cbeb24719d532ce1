#include "crypto/Rijndael.h"

#include <cstring>
#include <mutex>

#include "core/LogBase.h"
#include "crypto/ByteOrder.h"
#include "crypto/CipherBuffers.h"
#include "crypto/Pbkdf.h"

namespace {

// The tables of FIPS-197, derived once from the field arithmetic: S-box and inverse,
// four round tables per direction (big-endian column words), four tables that apply
// InvMixColumns to a round-key word, and the round constants.
struct AesTables {
  uint8_t sbox[256];
  uint8_t inv[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
  uint32_t tk[4][256];
  uint32_t rcon[10];
};

AesTables g_t;
std::once_flag g_once;

uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

uint32_t ror8(uint32_t w) { return (w >> 8) | (w << 24); }

void buildTables() {
  // Multiplicative inverses through powers of the generator 3.
  uint8_t pow[255], log[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    pow[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(x ^ xtime(x));
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t b = i == 0 ? 0 : pow[(255 - log[i]) % 255];
    // Affine transform: b ^ rotl(b,1) ^ rotl(b,2) ^ rotl(b,3) ^ rotl(b,4) ^ 0x63.
    uint8_t s = b;
    for (int r = 1; r <= 4; ++r) s ^= static_cast<uint8_t>((b << r) | (b >> (8 - r)));
    s ^= 0x63;
    g_t.sbox[i] = s;
    g_t.inv[s] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t s = g_t.sbox[i];
    uint32_t e = (uint32_t(gmul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | gmul(s, 3);
    uint8_t v = g_t.inv[i];
    uint32_t d = (uint32_t(gmul(v, 14)) << 24) | (uint32_t(gmul(v, 9)) << 16) | (uint32_t(gmul(v, 13)) << 8) |
                 gmul(v, 11);
    uint8_t k = static_cast<uint8_t>(i);
    uint32_t m = (uint32_t(gmul(k, 14)) << 24) | (uint32_t(gmul(k, 9)) << 16) | (uint32_t(gmul(k, 13)) << 8) |
                 gmul(k, 11);
    for (int t = 0; t < 4; ++t) {
      g_t.te[t][i] = e;
      g_t.td[t][i] = d;
      g_t.tk[t][i] = m;
      e = ror8(e);
      d = ror8(d);
      m = ror8(m);
    }
  }
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    g_t.rcon[i] = uint32_t(rc) << 24;
    rc = xtime(rc);
  }
}

const AesTables& tables() {
  std::call_once(g_once, buildTables);
  return g_t;
}

using byteorder::load32be;
using byteorder::store32be;

uint32_t subWord(const AesTables& t, uint32_t w) {
  return (uint32_t(t.sbox[w >> 24]) << 24) | (uint32_t(t.sbox[(w >> 16) & 0xFF]) << 16) |
         (uint32_t(t.sbox[(w >> 8) & 0xFF]) << 8) | t.sbox[w & 0xFF];
}

// One block through the cipher, state words big-endian.
inline void cipherBlock(const AesTables& t, const uint32_t* rk, int rounds, uint32_t s[4]) {
  uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
  const uint32_t *T0 = t.te[0], *T1 = t.te[1], *T2 = t.te[2], *T3 = t.te[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    uint32_t t0 = T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ rk[0];
    uint32_t t1 = T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ rk[1];
    uint32_t t2 = T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ rk[2];
    uint32_t t3 = T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* S = t.sbox;
  s[0] = ((uint32_t(S[s0 >> 24]) << 24) | (uint32_t(S[(s1 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s2 >> 8) & 0xFF]) << 8) | S[s3 & 0xFF]) ^ rk[0];
  s[1] = ((uint32_t(S[s1 >> 24]) << 24) | (uint32_t(S[(s2 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s3 >> 8) & 0xFF]) << 8) | S[s0 & 0xFF]) ^ rk[1];
  s[2] = ((uint32_t(S[s2 >> 24]) << 24) | (uint32_t(S[(s3 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s0 >> 8) & 0xFF]) << 8) | S[s1 & 0xFF]) ^ rk[2];
  s[3] = ((uint32_t(S[s3 >> 24]) << 24) | (uint32_t(S[(s0 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s1 >> 8) & 0xFF]) << 8) | S[s2 & 0xFF]) ^ rk[3];
}

// One block through the equivalent inverse cipher.
inline void invCipherBlock(const AesTables& t, const uint32_t* rk, int rounds, uint32_t s[4]) {
  uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
  const uint32_t *T0 = t.td[0], *T1 = t.td[1], *T2 = t.td[2], *T3 = t.td[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    uint32_t t0 = T0[s0 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ rk[0];
    uint32_t t1 = T0[s1 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ rk[1];
    uint32_t t2 = T0[s2 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ rk[2];
    uint32_t t3 = T0[s3 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* S = t.inv;
  s[0] = ((uint32_t(S[s0 >> 24]) << 24) | (uint32_t(S[(s3 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s2 >> 8) & 0xFF]) << 8) | S[s1 & 0xFF]) ^ rk[0];
  s[1] = ((uint32_t(S[s1 >> 24]) << 24) | (uint32_t(S[(s0 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s3 >> 8) & 0xFF]) << 8) | S[s2 & 0xFF]) ^ rk[1];
  s[2] = ((uint32_t(S[s2 >> 24]) << 24) | (uint32_t(S[(s1 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s0 >> 8) & 0xFF]) << 8) | S[s3 & 0xFF]) ^ rk[2];
  s[3] = ((uint32_t(S[s3 >> 24]) << 24) | (uint32_t(S[(s2 >> 16) & 0xFF]) << 16) |
          (uint32_t(S[(s1 >> 8) & 0xFF]) << 8) | S[s0 & 0xFF]) ^ rk[3];
}

// Two blocks through the equivalent inverse cipher side by side: each round's lookups
// wait on the round before, so a second independent block fills the gaps (CBC
// decryption and ECB have blocks to spare).
inline void invCipherBlock2(const AesTables& t, const uint32_t* rk, int rounds, uint32_t s[8]) {
  uint32_t a0 = s[0] ^ rk[0], a1 = s[1] ^ rk[1], a2 = s[2] ^ rk[2], a3 = s[3] ^ rk[3];
  uint32_t b0 = s[4] ^ rk[0], b1 = s[5] ^ rk[1], b2 = s[6] ^ rk[2], b3 = s[7] ^ rk[3];
  const uint32_t *T0 = t.td[0], *T1 = t.td[1], *T2 = t.td[2], *T3 = t.td[3];
#define INV_COL(x0, x1, x2, x3, k) (T0[x0 >> 24] ^ T1[(x1 >> 16) & 0xFF] ^ T2[(x2 >> 8) & 0xFF] ^ T3[x3 & 0xFF] ^ (k))
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t u0 = INV_COL(a0, a3, a2, a1, rk[0]), v0 = INV_COL(b0, b3, b2, b1, rk[0]);
    const uint32_t u1 = INV_COL(a1, a0, a3, a2, rk[1]), v1 = INV_COL(b1, b0, b3, b2, rk[1]);
    const uint32_t u2 = INV_COL(a2, a1, a0, a3, rk[2]), v2 = INV_COL(b2, b1, b0, b3, rk[2]);
    const uint32_t u3 = INV_COL(a3, a2, a1, a0, rk[3]), v3 = INV_COL(b3, b2, b1, b0, rk[3]);
    a0 = u0, a1 = u1, a2 = u2, a3 = u3;
    b0 = v0, b1 = v1, b2 = v2, b3 = v3;
  }
#undef INV_COL
  rk += 4;
  const uint8_t* S = t.inv;
#define INV_LAST(x0, x1, x2, x3, k)                                                                      \
  (((uint32_t(S[x0 >> 24]) << 24) | (uint32_t(S[(x1 >> 16) & 0xFF]) << 16) | (uint32_t(S[(x2 >> 8) & 0xFF]) << 8) | \
    S[x3 & 0xFF]) ^                                                                                      \
   (k))
  s[0] = INV_LAST(a0, a3, a2, a1, rk[0]);
  s[1] = INV_LAST(a1, a0, a3, a2, rk[1]);
  s[2] = INV_LAST(a2, a1, a0, a3, rk[2]);
  s[3] = INV_LAST(a3, a2, a1, a0, rk[3]);
  s[4] = INV_LAST(b0, b3, b2, b1, rk[0]);
  s[5] = INV_LAST(b1, b0, b3, b2, rk[1]);
  s[6] = INV_LAST(b2, b1, b0, b3, rk[2]);
  s[7] = INV_LAST(b3, b2, b1, b0, rk[3]);
#undef INV_LAST
}

const char kEngineName[] = "rijndael";

// From this many blocks the byte-shuffle code, with blocks side by side, beats the
// tables; fewer, and its longer rounds show.
constexpr uint32_t kShuffleBlocks = 4;

}  // namespace

Rijndael::Rijndael()
    : paddingScheme(0), byteSwapOutput(false), keySize(2), notReady(1), mode(1), direction(kEncrypt), iv{},
      rounds(0), expanded(false) {
  // The schedules are written whole by the first key set-up and read only after it.
  hw.rounds = 0;
  tables();
}

Rijndael::~Rijndael() {
  CipherBuffers::wipeBuffer(key);
  if (rounds != 0) {
    // Written only by a key set-up.
    CipherBuffers::wipe(encKeys, sizeof encKeys);
    CipherBuffers::wipe(decKeys, sizeof decKeys);
    CipherBuffers::wipe(&hw, sizeof hw);
  }
  CipherBuffers::wipe(iv, sizeof iv);
}

uint32_t Rijndael::setKeyLength(int32_t bits) {
  const uint32_t size = bits >= 193 ? 2 : bits >= 129 ? 1 : 0;
  if (size != keySize) expanded = false;
  keySize = size;
  return size == 2 ? 256 : size == 1 ? 192 : 128;
}

bool Rijndael::setModeEcb() {
  mode = 0;
  return true;
}

void Rijndael::setModeCbc() { mode = 1; }

void Rijndael::setKey(const DataBuffer& k) {
  // The same key again (set before every chunk by some callers) keeps its schedule.
  if (k.getSize() == key.getSize() && (k.getSize() == 0 || std::memcmp(k.getData(), key.getData(), k.getSize()) == 0))
    return;
  CipherBuffers::wipeBuffer(key);
  key.append(k.getData(), k.getSize());
  expanded = false;
}

void Rijndael::setKeyFromPassword(const uint8_t* password, uint32_t length) {
  CipherBuffers::wipeBuffer(key);
  keyFromPassword(password, length, key);
  expanded = false;
}

void Rijndael::setIV(const uint8_t* iv16) {
  if (iv16) std::memcpy(iv, iv16, 16);
}

void Rijndael::setPaddingScheme(uint32_t scheme) { paddingScheme = scheme; }

void Rijndael::setByteSwapOutput(bool flag) { byteSwapOutput = flag; }

void Rijndael::expandKey() {
  const AesTables& t = tables();
  uint8_t k[32] = {};
  uint32_t n = key.getSize() < 32 ? key.getSize() : 32;
  if (n) std::memcpy(k, key.getData(), n);
  const int nk = keySize == 0 ? 4 : keySize == 1 ? 6 : 8;
  rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  uint32_t* w = encKeys;
  for (int i = 0; i < nk; ++i) w[i] = load32be(k + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0)
      temp = subWord(t, (temp << 8) | (temp >> 24)) ^ t.rcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      temp = subWord(t, temp);
    w[i] = w[i - nk] ^ temp;
  }
  CipherBuffers::wipe(k, sizeof k);
  // Equivalent inverse cipher: round keys in reverse order, the inner ones through
  // InvMixColumns.
  uint32_t* d = decKeys;
  for (int i = 0; i < total; i += 4)
    for (int c = 0; c < 4; ++c) d[i + c] = w[total - 4 - i + c];
  for (int i = 4; i < total - 4; ++i) {
    uint32_t v = d[i];
    d[i] = t.tk[0][v >> 24] ^ t.tk[1][(v >> 16) & 0xFF] ^ t.tk[2][(v >> 8) & 0xFF] ^ t.tk[3][v & 0xFF];
  }
  aesni::scheduleFromWords(encKeys, decKeys, rounds, hw);
  expanded = true;
}

void Rijndael::setupKey(uint32_t dir) {
  if (!expanded) expandKey();
  direction = dir;
  notReady = 0;
}

int32_t Rijndael::encryptBlocks(const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) const {
  if (notReady) return -5;
  if (direction != kEncrypt) return -6;
  uint32_t blocks = n / 16;
  if (blocks == 0) return 0;
  if (aesni::available()) {
    if (mode == 0)
      aesni::ecbEncrypt(hw, in, out, blocks);
    else
      aesni::cbcEncrypt(hw, chain, in, out, blocks);
    return static_cast<int32_t>(blocks * 128);
  }
  if (mode == 0 && blocks >= kShuffleBlocks && aesni::vectorPermuteAvailable()) {
    aesni::vperm::ecbEncrypt(hw, in, out, blocks);
    return static_cast<int32_t>(blocks * 128);
  }
  const AesTables& t = tables();
  uint32_t s[4];
  if (mode == 0) {
    for (uint32_t b = 0; b < blocks; ++b, in += 16, out += 16) {
      for (int c = 0; c < 4; ++c) s[c] = load32be(in + 4 * c);
      cipherBlock(t, encKeys, rounds, s);
      for (int c = 0; c < 4; ++c) store32be(out + 4 * c, s[c]);
    }
  } else {
    uint32_t v[4];
    for (int c = 0; c < 4; ++c) v[c] = load32be(chain + 4 * c);
    for (uint32_t b = 0; b < blocks; ++b, in += 16, out += 16) {
      for (int c = 0; c < 4; ++c) v[c] ^= load32be(in + 4 * c);
      cipherBlock(t, encKeys, rounds, v);
      for (int c = 0; c < 4; ++c) store32be(out + 4 * c, v[c]);
    }
    for (int c = 0; c < 4; ++c) store32be(chain + 4 * c, v[c]);
  }
  return static_cast<int32_t>(blocks * 128);
}

int32_t Rijndael::decryptBlocks(const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) const {
  if (notReady) return -5;
  if (direction != kDecrypt) return -6;
  uint32_t blocks = n / 16;
  if (blocks == 0) return 0;
  if (aesni::available()) {
    if (mode == 0)
      aesni::ecbDecrypt(hw, in, out, blocks);
    else
      aesni::cbcDecrypt(hw, chain, in, out, blocks);
    return static_cast<int32_t>(blocks * 128);
  }
  if (blocks >= kShuffleBlocks && aesni::vectorPermuteAvailable()) {
    if (mode == 0)
      aesni::vperm::ecbDecrypt(hw, in, out, blocks);
    else
      aesni::vperm::cbcDecrypt(hw, chain, in, out, blocks);
    return static_cast<int32_t>(blocks * 128);
  }
  const AesTables& t = tables();
  uint32_t s[4];
  if (mode == 0) {
    for (uint32_t b = 0; b < blocks; ++b, in += 16, out += 16) {
      for (int c = 0; c < 4; ++c) s[c] = load32be(in + 4 * c);
      invCipherBlock(t, decKeys, rounds, s);
      for (int c = 0; c < 4; ++c) store32be(out + 4 * c, s[c]);
    }
  } else {
    uint32_t prev[4];
    for (int c = 0; c < 4; ++c) prev[c] = load32be(chain + 4 * c);
    uint32_t b = 0;
    for (; b + 2 <= blocks; b += 2, in += 32, out += 32) {
      uint32_t ct[8], p[8];
      for (int c = 0; c < 8; ++c) p[c] = ct[c] = load32be(in + 4 * c);
      invCipherBlock2(t, decKeys, rounds, p);
      for (int c = 0; c < 4; ++c) {
        store32be(out + 4 * c, p[c] ^ prev[c]);
        store32be(out + 16 + 4 * c, p[4 + c] ^ ct[c]);
        prev[c] = ct[4 + c];
      }
    }
    for (; b < blocks; ++b, in += 16, out += 16) {
      uint32_t ct[4];
      for (int c = 0; c < 4; ++c) s[c] = ct[c] = load32be(in + 4 * c);
      invCipherBlock(t, decKeys, rounds, s);
      for (int c = 0; c < 4; ++c) {
        store32be(out + 4 * c, s[c] ^ prev[c]);
        prev[c] = ct[c];
      }
    }
    for (int c = 0; c < 4; ++c) store32be(chain + 4 * c, prev[c]);
  }
  return static_cast<int32_t>(blocks * 128);
}

bool Rijndael::encryptBlock(const uint8_t* in16, uint8_t* out16) const {
  if (notReady || direction != kEncrypt) return false;
  if (aesni::available()) {
    aesni::ecbEncrypt(hw, in16, out16, 1);
    return true;
  }
  uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = load32be(in16 + 4 * c);
  cipherBlock(tables(), encKeys, rounds, s);
  for (int c = 0; c < 4; ++c) store32be(out16 + 4 * c, s[c]);
  return true;
}

bool Rijndael::decryptBlock(const uint8_t* in16, uint8_t* out16) const {
  if (notReady || direction != kDecrypt) return false;
  if (aesni::available()) {
    aesni::ecbDecrypt(hw, in16, out16, 1);
    return true;
  }
  uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = load32be(in16 + 4 * c);
  invCipherBlock(tables(), decKeys, rounds, s);
  for (int c = 0; c < 4; ++c) store32be(out16 + 4 * c, s[c]);
  return true;
}

namespace {

void logBlockFailure(int32_t rc, LogBase& log) {
  log.logError(rc == -5 ? "No key schedule has been built for this stream"
                        : "The key schedule is for the other direction");
  log.logDataLong("error_code", rc);
}

}  // namespace

DataBuffer* Rijndael::encryptWith(const DataBuffer& in, bool pad, uint8_t* chain, LogBase& log) {
  uint32_t whole = in.getSize() - in.getSize() % 16;
  DataBuffer tail;
  if (pad)
    CipherBuffers::paddedTail(in, paddingScheme, 16, tail);
  else if (whole != in.getSize())
    tail.append(in.getData() + whole, in.getSize() - whole);
  uint32_t total = whole + tail.getSize();
  if (!CipherBuffers::checkWholeBlocks(total, 16, kEngineName, log)) return nullptr;
  if (notReady || direction != kEncrypt) {
    logBlockFailure(notReady ? -5 : -6, log);
    return nullptr;
  }
  DataBuffer* out = CipherBuffers::newResult(total);
  if (!out) {
    log.logError("Out of memory for the encryption result");
    return nullptr;
  }
  if (whole) encryptBlocks(in.getData(), whole, out->getData(), chain);
  if (tail.getSize()) encryptBlocks(tail.getData(), tail.getSize(), out->getData() + whole, chain);
  CipherBuffers::wipeBuffer(tail);
  return out;
}

DataBuffer* Rijndael::decryptWith(const DataBuffer& in, bool unpad, uint8_t* chain, LogBase& log) {
  uint32_t n = in.getSize();
  int32_t rc = n < 16 ? 0 : (notReady ? -5 : direction != kDecrypt ? -6 : 1);
  if (rc <= 0) {
    log.logError("Decryption failed");
    log.logDataLong("error_code", rc);
    return nullptr;
  }
  if (!CipherBuffers::checkWholeBlocks(n, 16, kEngineName, log)) return nullptr;
  DataBuffer* out = CipherBuffers::newResult(n);
  if (!out) {
    log.logError("Out of memory for the decryption result");
    return nullptr;
  }
  decryptBlocks(in.getData(), n, out->getData(), chain);
  if (unpad) {
    if (!out->unpadCipher(static_cast<int>(paddingScheme), 16, log)) {
      log.logError("Decryption failed");
      delete out;
      return nullptr;
    }
    if (byteSwapOutput) out->byteSwap4();
  }
  return out;
}

DataBuffer* Rijndael::encryptFirstChunk(const DataBuffer& in, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey(kEncrypt);
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  return encryptWith(in, false, chain, log);
}

DataBuffer* Rijndael::encryptNextChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (chain.getSize() < 16) {
    uint8_t zeros[16] = {};
    chain.append(zeros, 16);
  }
  std::memcpy(c, chain.getData(), 16);
  return encryptWith(in, false, c, log);
}

DataBuffer* Rijndael::encryptLastChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16];
  if (chain.getSize() < 16) {
    uint8_t zeros[16] = {};
    chain.append(zeros, 16);
  }
  std::memcpy(c, chain.getData(), 16);
  return encryptWith(in, true, c, log);
}

DataBuffer* Rijndael::encryptAll(const DataBuffer& in, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey(kEncrypt);
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  return encryptWith(in, true, chain, log);
}

DataBuffer* Rijndael::decryptFirstChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey(kDecrypt);
  uint8_t c[16];
  std::memcpy(c, iv, 16);
  DataBuffer* out = decryptWith(in, false, c, log);
  if (out && mode == 1 && chain16) std::memcpy(chain16, c, 16);
  return out;
}

DataBuffer* Rijndael::decryptNextChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (chain16) std::memcpy(c, chain16, 16);
  DataBuffer* out = decryptWith(in, false, c, log);
  if (out && mode == 1 && chain16) std::memcpy(chain16, c, 16);
  return out;
}

DataBuffer* Rijndael::decryptLastChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (chain16) std::memcpy(c, chain16, 16);
  DataBuffer* out = decryptWith(in, true, c, log);
  if (out && mode == 1 && chain16) std::memcpy(chain16, c, 16);
  return out;
}

DataBuffer* Rijndael::decryptAll(const DataBuffer& in, LogBase& log) {
  if (in.getSize() == 0) {
    log.logInfo("Input data size is 0.");
    return new DataBuffer();
  }
  setupKey(kDecrypt);
  uint8_t c[16];
  std::memcpy(c, iv, 16);
  return decryptWith(in, true, c, log);
}
