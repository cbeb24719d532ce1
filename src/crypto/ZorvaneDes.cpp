#include "crypto/ZorvaneDes.h"

#include <bit>
#include <cstring>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "crypto/BlockModes8.h"
#include "crypto/ByteOrder.h"
#include "platform/WinKernel.h"

namespace {
#include "crypto/DesTables.inc"

const char kEngineName[] = "des";


using byteorder::load32be;
using byteorder::store32be;

// The 16 round keys of one DES key, each as two words: the S-box groups 0, 2, 4, 6 in
// bytes 3 to 0 of the first word and groups 1, 3, 5, 7 in the second, the layout the
// round function reads them in.
void desKeySchedule(const uint8_t key[8], uint32_t out[32]) {
  uint8_t bits[64];
  for (int i = 0; i < 64; ++i) bits[i] = (key[i / 8] >> (7 - i % 8)) & 1;
  uint8_t cd[56];
  for (int i = 0; i < 56; ++i) cd[i] = bits[kDesPc1[i] - 1];
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kDesShifts[round]; ++s) {
      uint8_t c0 = cd[0], d0 = cd[28];
      std::memmove(cd, cd + 1, 27);
      cd[27] = c0;
      std::memmove(cd + 28, cd + 29, 27);
      cd[55] = d0;
    }
    uint8_t group[8] = {};
    for (int i = 0; i < 48; ++i) group[i / 6] = uint8_t((group[i / 6] << 1) | cd[kDesPc2[i] - 1]);
    out[2 * round] = (uint32_t(group[0]) << 24) | (uint32_t(group[2]) << 16) | (uint32_t(group[4]) << 8) | group[6];
    out[2 * round + 1] = (uint32_t(group[1]) << 24) | (uint32_t(group[3]) << 16) | (uint32_t(group[5]) << 8) | group[7];
  }
  SecureZeroMemory(bits, sizeof bits);
  SecureZeroMemory(cd, sizeof cd);
}

// The decryption schedule is the encryption schedule with its rounds reversed.
void reverseSchedule(const uint32_t in[32], uint32_t out[32]) {
  for (int r = 0; r < 16; ++r) {
    out[2 * r] = in[2 * (15 - r)];
    out[2 * r + 1] = in[2 * (15 - r) + 1];
  }
}

// Halves after the initial permutation, each rotated left by one bit.
inline void initialPermutation(uint32_t& l, uint32_t& r) {
  uint32_t w;
  w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
  r ^= w;
  l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000ffffu;
  r ^= w;
  l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333u;
  l ^= w;
  r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00ff00ffu;
  l ^= w;
  r ^= w << 8;
  r = std::rotl(r, 1);
  w = (l ^ r) & 0xaaaaaaaau;
  l ^= w;
  r ^= w;
  l = std::rotl(l, 1);
}

inline void finalPermutation(uint32_t& l, uint32_t& r) {
  uint32_t w;
  r = std::rotr(r, 1);
  w = (l ^ r) & 0xaaaaaaaau;
  l ^= w;
  r ^= w;
  l = std::rotr(l, 1);
  w = ((l >> 8) ^ r) & 0x00ff00ffu;
  r ^= w;
  l ^= w << 8;
  w = ((l >> 2) ^ r) & 0x33333333u;
  r ^= w;
  l ^= w << 2;
  w = ((r >> 16) ^ l) & 0x0000ffffu;
  l ^= w;
  r ^= w << 16;
  w = ((r >> 4) ^ l) & 0x0f0f0f0fu;
  l ^= w;
  r ^= w << 4;
}

#define DES_ROUND(L, R, K)                                                                    \
  {                                                                                           \
    uint32_t a = std::rotr(R, 4) ^ (K)[0];                                                    \
    uint32_t b = R ^ (K)[1];                                                                  \
    L ^= kDesSp[0][(a >> 24) & 63] ^ kDesSp[2][(a >> 16) & 63] ^ kDesSp[4][(a >> 8) & 63] ^ \
         kDesSp[6][a & 63] ^ kDesSp[1][(b >> 24) & 63] ^ kDesSp[3][(b >> 16) & 63] ^        \
         kDesSp[5][(b >> 8) & 63] ^ kDesSp[7][b & 63];                                        \
  }

// Sixteen rounds on rotated halves; the halves come back exchanged as the standard ends.
inline void desRounds(uint32_t& l, uint32_t& r, const uint32_t* k) {
  for (int i = 0; i < 32; i += 4) {
    DES_ROUND(l, r, k + i)
    DES_ROUND(r, l, k + i + 2)
  }
  uint32_t t = l;
  l = r;
  r = t;
}

#undef DES_ROUND

}  // namespace

ZorvaneDes::ZorvaneDes() : BlockEngine8(kEngineName, 1), enc{}, dec{}, keyBits(168) {}

ZorvaneDes::~ZorvaneDes() {
  SecureZeroMemory(enc, sizeof enc);
  SecureZeroMemory(dec, sizeof dec);
}

void ZorvaneDes::desSetKey(const DataBuffer& key, int32_t bits, LogBase& /*log*/) {
  uint32_t used;
  if (bits < 112) {
    keyBits = 56;
    used = 8;
  } else if (bits < 168) {
    keyBits = 112;
    used = 16;
  } else {
    keyBits = 168;
    used = 24;
  }
  uint8_t k[24] = {};
  const uint32_t have = key.getSize() < used ? key.getSize() : used;
  if (have != 0) std::memcpy(k, key.getData(), have);
  const uint8_t* k1 = k;
  const uint8_t* k2 = used >= 16 ? k + 8 : k;
  const uint8_t* k3 = used == 24 ? k + 16 : k;
  uint32_t s1[32], s2[32], s3[32];
  desKeySchedule(k1, s1);
  desKeySchedule(k2, s2);
  desKeySchedule(k3, s3);
  // Encryption: E K1, D K2, E K3. Decryption: D K3, E K2, D K1.
  std::memcpy(enc[0], s1, sizeof s1);
  reverseSchedule(s2, enc[1]);
  std::memcpy(enc[2], s3, sizeof s3);
  reverseSchedule(s3, dec[0]);
  std::memcpy(dec[1], s2, sizeof s2);
  reverseSchedule(s1, dec[2]);
  SecureZeroMemory(k, sizeof k);
  SecureZeroMemory(s1, sizeof s1);
  SecureZeroMemory(s2, sizeof s2);
  SecureZeroMemory(s3, sizeof s3);
}

void ZorvaneDes::clearIV() { std::memset(iv, 0, 8); }

void ZorvaneDes::encryptBlock(const uint8_t* in, uint8_t* out) const {
  uint32_t l = load32be(in), r = load32be(in + 4);
  initialPermutation(l, r);
  desRounds(l, r, enc[0]);
  if (keyBits > 64) {
    desRounds(l, r, enc[1]);
    desRounds(l, r, enc[2]);
  }
  finalPermutation(r, l);
  store32be(out, l);
  store32be(out + 4, r);
}

void ZorvaneDes::decryptBlock(const uint8_t* in, uint8_t* out) const {
  uint32_t l = load32be(in), r = load32be(in + 4);
  initialPermutation(l, r);
  if (keyBits == 56) {
    desRounds(l, r, dec[2]);
  } else {
    desRounds(l, r, dec[0]);
    desRounds(l, r, dec[1]);
    desRounds(l, r, dec[2]);
  }
  finalPermutation(r, l);
  store32be(out, l);
  store32be(out + 4, r);
}
