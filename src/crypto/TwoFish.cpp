#include "crypto/TwoFish.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "core/LogBase.h"
#include "crypto/ByteOrder.h"
#include "crypto/CipherBuffers.h"
#include "crypto/Pbkdf.h"

// Fixed for all time: stored data encrypted without an IV of its own depends on it.
const uint8_t TwoFish::kDefaultIV[16] = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x87, 0x2D, 0xB4,
                                         0x69, 0xC3, 0x1E, 0x78, 0xA5, 0xD2, 0x4B, 0xF0};

namespace {

// The 4-bit permutations from which the designers build q0 and q1.
const uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

const uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

const uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                           {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                           {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                           {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Process-wide: q0, q1 and the MDS columns applied to every byte.
struct TwofishTables {
  uint8_t q[2][256];
  uint32_t mds[4][256];  // mds[j][b]: column j of the matrix times b, as a little-endian word
};

TwofishTables g_t;
std::once_flag g_once;

uint8_t gfMul(uint8_t a, uint8_t b, uint32_t poly) {
  uint32_t r = 0, x = a;
  while (b) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
    b >>= 1;
  }
  return static_cast<uint8_t>(r);
}

uint8_t ror4(uint8_t x) { return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF); }

void buildTables() {
  for (int which = 0; which < 2; ++which) {
    const uint8_t(*t)[16] = kQt[which];
    for (int x = 0; x < 256; ++x) {
      uint8_t a0 = static_cast<uint8_t>(x >> 4), b0 = static_cast<uint8_t>(x & 0xF);
      uint8_t a1 = a0 ^ b0, b1 = static_cast<uint8_t>((a0 ^ ror4(b0) ^ (a0 << 3)) & 0xF);
      uint8_t a2 = t[0][a1], b2 = t[1][b1];
      uint8_t a3 = a2 ^ b2, b3 = static_cast<uint8_t>((a2 ^ ror4(b2) ^ (a2 << 3)) & 0xF);
      uint8_t a4 = t[2][a3], b4 = t[3][b3];
      g_t.q[which][x] = static_cast<uint8_t>((b4 << 4) | a4);
    }
  }
  for (int j = 0; j < 4; ++j)
    for (int b = 0; b < 256; ++b) {
      uint32_t w = 0;
      for (int i = 0; i < 4; ++i) w |= uint32_t(gfMul(kMds[i][j], static_cast<uint8_t>(b), 0x169)) << (8 * i);
      g_t.mds[j][b] = w;
    }
}

const TwofishTables& tables() {
  std::call_once(g_once, buildTables);
  return g_t;
}

inline uint8_t byteOf(uint32_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }

using byteorder::load32le;
using byteorder::store32le;

// The q-box chain of byte position j of h, over the k key words l[0..k-1].
uint8_t hChain(const TwofishTables& t, int j, uint8_t y, const uint32_t* l, int k) {
  static const int kOrder4[4] = {1, 0, 0, 1};
  static const int kOrder3[4] = {1, 1, 0, 0};
  static const int kOrder2[4] = {0, 1, 0, 1};
  static const int kOrder1[4] = {0, 0, 1, 1};
  static const int kOrder0[4] = {1, 0, 1, 0};
  if (k == 4) y = static_cast<uint8_t>(t.q[kOrder4[j]][y] ^ byteOf(l[3], j));
  if (k >= 3) y = static_cast<uint8_t>(t.q[kOrder3[j]][y] ^ byteOf(l[2], j));
  y = static_cast<uint8_t>(t.q[kOrder2[j]][y] ^ byteOf(l[1], j));
  y = static_cast<uint8_t>(t.q[kOrder1[j]][y] ^ byteOf(l[0], j));
  return t.q[kOrder0[j]][y];
}

uint32_t h(const TwofishTables& t, uint32_t x, const uint32_t* l, int k) {
  uint32_t z = 0;
  for (int j = 0; j < 4; ++j) z ^= t.mds[j][hChain(t, j, byteOf(x, j), l, k)];
  return z;
}

const char kEngineName[] = "twofish";

}  // namespace

TwoFish::TwoFish()
    : keyState{}, keyReady(false), keyBits(256), paddingScheme(0), byteSwapOutput(false), mode(2), iv{} {
  std::memcpy(iv, kDefaultIV, 16);
}

TwoFish::~TwoFish() {
  CipherBuffers::wipe(&keyState, sizeof keyState);
  CipherBuffers::wipeBuffer(key);
}

void TwoFish::setKeyLength(int32_t bits) { keyBits = bits >= 193 ? 256 : bits >= 129 ? 192 : 128; }
void TwoFish::setModeEcb() { mode = 1; }
bool TwoFish::setModeCbc() {
  mode = 2;
  return true;
}
void TwoFish::setKey(const DataBuffer& k) {
  CipherBuffers::wipeBuffer(key);
  key.append(k.getData(), k.getSize());
}

void TwoFish::setKeyFromPassword(const uint8_t* password, uint32_t length) {
  CipherBuffers::wipeBuffer(key);
  keyFromPassword(password, length, key);
}
void TwoFish::setIV(const uint8_t* iv16) {
  if (iv16) std::memcpy(iv, iv16, 16);
}
void TwoFish::setPaddingScheme(uint32_t scheme) { paddingScheme = scheme; }
void TwoFish::setByteSwapOutput(bool flag) { byteSwapOutput = flag; }

void TwoFish::setupKey() {
  const TwofishTables& t = tables();
  KeyState& ks = keyState;
  ks.keyBits = static_cast<int32_t>((keyBits + 63) / 64 * 64);
  ks.rounds = 16;
  uint8_t k[64] = {};
  uint32_t n = key.getSize() < 64 ? key.getSize() : 64;
  if (n) std::memcpy(k, key.getData(), n);
  std::memset(ks.keyWords, 0, sizeof ks.keyWords);
  const uint32_t used = keyBits / 8;
  uint8_t kb[32] = {};
  std::memcpy(kb, k, used);
  for (int i = 0; i < 8; ++i) ks.keyWords[i] = load32le(kb + 4 * i);
  const int kw = ks.keyBits / 64;

  // S-box key words by the RS code, taken in reverse order for g.
  uint32_t s[4] = {};
  for (int i = 0; i < kw; ++i) {
    uint32_t w = 0;
    for (int r = 0; r < 4; ++r) {
      uint8_t acc = 0;
      for (int c = 0; c < 8; ++c) acc ^= gfMul(kRs[r][c], kb[8 * i + c], 0x14D);
      w |= uint32_t(acc) << (8 * r);
    }
    s[kw - 1 - i] = w;
  }
  std::memcpy(ks.sboxKeys, s, sizeof s);

  uint32_t me[4], mo[4];
  for (int i = 0; i < kw; ++i) {
    me[i] = ks.keyWords[2 * i];
    mo[i] = ks.keyWords[2 * i + 1];
  }
  const uint32_t rho = 0x01010101u;
  for (int i = 0; i < 20; ++i) {
    uint32_t a = h(t, 2 * i * rho, me, kw);
    uint32_t b = std::rotl(h(t, (2 * i + 1) * rho, mo, kw), 8);
    ks.subkeys[2 * i] = a + b;
    ks.subkeys[2 * i + 1] = std::rotl(a + 2 * b, 9);
  }
  for (int j = 0; j < 4; ++j)
    for (int x = 0; x < 256; ++x) ks.sbox[j][x] = t.mds[j][hChain(t, j, static_cast<uint8_t>(x), s, kw)];
  CipherBuffers::wipe(k, sizeof k);
  CipherBuffers::wipe(kb, sizeof kb);
  CipherBuffers::wipe(me, sizeof me);
  CipherBuffers::wipe(mo, sizeof mo);
  CipherBuffers::wipe(s, sizeof s);
  keyReady = true;
}

inline uint32_t TwoFish::g(uint32_t x) const {
  const uint32_t(*S)[256] = keyState.sbox;
  return S[0][x & 0xFF] ^ S[1][(x >> 8) & 0xFF] ^ S[2][(x >> 16) & 0xFF] ^ S[3][x >> 24];
}

void TwoFish::encryptBlock(const uint8_t* in, uint8_t* out) const {
  const uint32_t* K = keyState.subkeys;
  uint32_t x0 = load32le(in) ^ K[0], x1 = load32le(in + 4) ^ K[1];
  uint32_t x2 = load32le(in + 8) ^ K[2], x3 = load32le(in + 12) ^ K[3];
  for (int r = 0; r < 8; ++r) {
    uint32_t t0 = g(x0), t1 = g(std::rotl(x1, 8));
    x2 = std::rotr(x2 ^ (t0 + t1 + K[8 + 4 * r]), 1);
    x3 = std::rotl(x3, 1) ^ (t0 + 2 * t1 + K[9 + 4 * r]);
    t0 = g(x2);
    t1 = g(std::rotl(x3, 8));
    x0 = std::rotr(x0 ^ (t0 + t1 + K[10 + 4 * r]), 1);
    x1 = std::rotl(x1, 1) ^ (t0 + 2 * t1 + K[11 + 4 * r]);
  }
  store32le(out, x2 ^ K[4]);
  store32le(out + 4, x3 ^ K[5]);
  store32le(out + 8, x0 ^ K[6]);
  store32le(out + 12, x1 ^ K[7]);
}

void TwoFish::decryptBlock(const uint8_t* in, uint8_t* out) const {
  const uint32_t* K = keyState.subkeys;
  uint32_t x2 = load32le(in) ^ K[4], x3 = load32le(in + 4) ^ K[5];
  uint32_t x0 = load32le(in + 8) ^ K[6], x1 = load32le(in + 12) ^ K[7];
  for (int r = 7; r >= 0; --r) {
    uint32_t t0 = g(x2), t1 = g(std::rotl(x3, 8));
    x0 = std::rotl(x0, 1) ^ (t0 + t1 + K[10 + 4 * r]);
    x1 = std::rotr(x1 ^ (t0 + 2 * t1 + K[11 + 4 * r]), 1);
    t0 = g(x0);
    t1 = g(std::rotl(x1, 8));
    x2 = std::rotl(x2, 1) ^ (t0 + t1 + K[8 + 4 * r]);
    x3 = std::rotr(x3 ^ (t0 + 2 * t1 + K[9 + 4 * r]), 1);
  }
  store32le(out, x0 ^ K[0]);
  store32le(out + 4, x1 ^ K[1]);
  store32le(out + 8, x2 ^ K[2]);
  store32le(out + 12, x3 ^ K[3]);
}

void TwoFish::encryptBlocks(const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) const {
  for (uint32_t off = 0; off < n; off += 16) {
    uint8_t blk[16];
    for (int i = 0; i < 16; ++i) blk[i] = static_cast<uint8_t>(in[off + i] ^ (mode == 2 ? chain[i] : 0));
    encryptBlock(blk, out + off);
    if (mode == 2) std::memcpy(chain, out + off, 16);
  }
}

void TwoFish::decryptBlocks(const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) const {
  for (uint32_t off = 0; off < n; off += 16) {
    uint8_t ct[16];
    std::memcpy(ct, in + off, 16);
    decryptBlock(ct, out + off);
    if (mode == 2) {
      for (int i = 0; i < 16; ++i) out[off + i] ^= chain[i];
      std::memcpy(chain, ct, 16);
    }
  }
}

DataBuffer* TwoFish::encryptWith(const DataBuffer& in, bool pad, uint8_t* chain, LogBase& log) {
  uint32_t whole = in.getSize() - in.getSize() % 16;
  DataBuffer tail;
  if (pad)
    CipherBuffers::paddedTail(in, paddingScheme, 16, tail);
  else if (whole != in.getSize())
    tail.append(in.getData() + whole, in.getSize() - whole);
  uint32_t total = whole + tail.getSize();
  if (!CipherBuffers::checkWholeBlocks(total, 16, kEngineName, log)) return nullptr;
  if (!keyReady) {
    log.logError("No Twofish key schedule has been built for this stream");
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

DataBuffer* TwoFish::decryptWith(const DataBuffer& in, bool last, uint8_t* chain, LogBase& log) {
  if (!CipherBuffers::checkWholeBlocks(in.getSize(), 16, kEngineName, log)) return nullptr;
  if (!keyReady) {
    log.logError("No Twofish key schedule has been built for this stream");
    return nullptr;
  }
  DataBuffer* out = CipherBuffers::newResult(in.getSize());
  if (!out) {
    log.logError("Out of memory for the decryption result");
    return nullptr;
  }
  decryptBlocks(in.getData(), in.getSize(), out->getData(), chain);
  if (last && !out->unpadCipher(static_cast<int>(paddingScheme), 16, log)) {
    log.logError("Decryption failed");
    delete out;
    return nullptr;
  }
  if (byteSwapOutput) out->byteSwap4();
  return out;
}

DataBuffer* TwoFish::encryptFirstChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey();
  uint8_t c[16] = {};
  if (mode == 2) std::memcpy(c, iv, 16);
  DataBuffer* out = encryptWith(in, false, c, log);
  if (out) {
    chain.clear();
    chain.append(c, 16);
  }
  return out;
}

DataBuffer* TwoFish::encryptNextChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (mode == 2 && chain.getSize() >= 16) std::memcpy(c, chain.getData(), 16);
  DataBuffer* out = encryptWith(in, false, c, log);
  if (out) {
    chain.clear();
    chain.append(c, 16);
  }
  return out;
}

DataBuffer* TwoFish::encryptLastChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (mode == 2 && chain.getSize() >= 16) std::memcpy(c, chain.getData(), 16);
  return encryptWith(in, true, c, log);
}

DataBuffer* TwoFish::encryptAll(const DataBuffer& in, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey();
  uint8_t c[16] = {};
  if (mode == 2) std::memcpy(c, iv, 16);
  return encryptWith(in, true, c, log);
}

DataBuffer* TwoFish::decryptFirstChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey();
  uint8_t c[16] = {};
  if (mode == 2) std::memcpy(c, iv, 16);
  DataBuffer* out = decryptWith(in, false, c, log);
  if (out && chain16) std::memcpy(chain16, c, 16);
  return out;
}

DataBuffer* TwoFish::decryptNextChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (mode == 2 && chain16) std::memcpy(c, chain16, 16);
  DataBuffer* out = decryptWith(in, false, c, log);
  if (out && chain16) std::memcpy(chain16, c, 16);
  return out;
}

DataBuffer* TwoFish::decryptLastChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  uint8_t c[16] = {};
  if (mode == 2 && chain16) std::memcpy(c, chain16, 16);
  return decryptWith(in, true, c, log);
}

DataBuffer* TwoFish::decryptAll(const DataBuffer& in, LogBase& log) {
  if (in.getSize() == 0) return new DataBuffer();
  setupKey();
  uint8_t c[16] = {};
  if (mode == 2) std::memcpy(c, iv, 16);
  return decryptWith(in, true, c, log);
}
