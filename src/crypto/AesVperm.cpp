// AES on byte shuffles for CPUs without the AES instructions (SSSE3, with AVX2 two
// blocks per register): SubBytes as an inversion in a tower field GF(2^4)[z] computed by
// 16-entry nibble lookups (tools/crypto/gen_vperm_tables.py), which take the same time
// whatever the data (no table indexed by secret bytes). The round functions have the
// meaning of the AES instructions' rounds, so they run on the same byte schedules.
// Several blocks go side by side: each round is a long chain of dependent shuffles.
#include "crypto/AesInstructions.h"
#include "crypto/ByteOrder.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace aesni {
namespace vperm {

namespace {

#include "crypto/AesVpermTables.inc"

// Byte n of a block is row n % 4 of column n / 4.
alignas(16) const uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
alignas(16) const uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
alignas(16) const uint8_t kRot1[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
alignas(16) const uint8_t kRot2[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};

// ---- one block per register (SSSE3) ----
namespace x1 {

#define VP_FN __attribute__((target("ssse3")))
#define VP_INLINE inline __attribute__((always_inline, target("ssse3")))
using V = __m128i;
#define VP_XOR _mm_xor_si128
#define VP_AND _mm_and_si128
#define VP_SHUF _mm_shuffle_epi8
#define VP_SRL16 _mm_srli_epi16
#define VP_ADD8 _mm_add_epi8
#define VP_CMPGT8 _mm_cmpgt_epi8
#define VP_ZERO _mm_setzero_si128
#define VP_SET1(x) _mm_set1_epi8(x)
#define VP_TAB(t) _mm_load_si128(reinterpret_cast<const V*>(t))
#define VP_KEY(p) _mm_loadu_si128(reinterpret_cast<const V*>(p))
#include "crypto/AesVpermRounds.inc"

VP_INLINE V ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
VP_INLINE void st(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

constexpr int kWays = 4;

template <int R, bool Decrypt>
VP_FN void ecbR(const uint8_t (*keys)[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  const Tables t = Decrypt ? decTables() : encTables();
  V k[R + 1];
  if (Decrypt)
    loadDecKeys<R>(keys, k);
  else
    loadEncKeys<R>(keys, k);
  for (; blocks >= kWays; blocks -= kWays, in += 16 * kWays, out += 16 * kWays) {
    V b[kWays];
    for (int i = 0; i < kWays; ++i) b[i] = ld(in + 16 * i);
    cipherN<R, kWays, Decrypt>(t, k, b);
    for (int i = 0; i < kWays; ++i) st(out + 16 * i, b[i]);
  }
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    V b = ld(in);
    cipherN<R, 1, Decrypt>(t, k, &b);
    st(out, b);
  }
}

// All ciphertexts of a group are read before any result is written, so in and out may
// be the same buffer.
template <int R>
VP_FN void cbcDecryptR(const uint8_t (*keys)[16], uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
  const Tables t = decTables();
  V k[R + 1];
  loadDecKeys<R>(keys, k);
  V prev = ld(chain);
  for (; blocks >= kWays; blocks -= kWays, in += 16 * kWays, out += 16 * kWays) {
    V c[kWays], b[kWays];
    for (int i = 0; i < kWays; ++i) b[i] = c[i] = ld(in + 16 * i);
    cipherN<R, kWays, true>(t, k, b);
    st(out, VP_XOR(b[0], prev));
    for (int i = 1; i < kWays; ++i) st(out + 16 * i, VP_XOR(b[i], c[i - 1]));
    prev = c[kWays - 1];
  }
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    const V c = ld(in);
    V b = c;
    cipherN<R, 1, true>(t, k, &b);
    st(out, VP_XOR(b, prev));
    prev = c;
  }
  st(chain, prev);
}

template <int R>
VP_FN void ctrR(const uint8_t (*keys)[16], uint8_t* counter, uint8_t* data, size_t blocks) {
  const Tables t = encTables();
  V k[R + 1];
  loadEncKeys<R>(keys, k);
  uint64_t lo = byteorder::load64le(counter);
  const long long hi = static_cast<long long>(byteorder::load64le(counter + 8));
  for (; blocks >= kWays; blocks -= kWays, data += 16 * kWays) {
    V b[kWays];
    for (int i = 0; i < kWays; ++i) b[i] = _mm_set_epi64x(hi, static_cast<long long>(lo + 1 + uint64_t(i)));
    lo += kWays;
    cipherN<R, kWays, false>(t, k, b);
    for (int i = 0; i < kWays; ++i) st(data + 16 * i, VP_XOR(b[i], ld(data + 16 * i)));
  }
  for (; blocks != 0; --blocks, data += 16) {
    V b = _mm_set_epi64x(hi, static_cast<long long>(++lo));
    cipherN<R, 1, false>(t, k, &b);
    st(data, VP_XOR(b, ld(data)));
  }
  byteorder::store64le(counter, lo);
}

#include "crypto/AesVpermUndef.inc"

}  // namespace x1

// ---- two blocks per register (AVX2), eight in flight ----
namespace x2 {

#define VP_FN __attribute__((target("avx2")))
#define VP_INLINE inline __attribute__((always_inline, target("avx2")))
using V = __m256i;
#define VP_XOR _mm256_xor_si256
#define VP_AND _mm256_and_si256
#define VP_SHUF _mm256_shuffle_epi8
#define VP_SRL16 _mm256_srli_epi16
#define VP_ADD8 _mm256_add_epi8
#define VP_CMPGT8 _mm256_cmpgt_epi8
#define VP_ZERO _mm256_setzero_si256
#define VP_SET1(x) _mm256_set1_epi8(x)
#define VP_TAB(t) _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)))
#define VP_KEY(p) _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#include "crypto/AesVpermRounds.inc"

VP_INLINE V ld(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
VP_INLINE void st(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }

// Registers of two blocks; the blocks left over go to the one-block code.
constexpr int kRegs = 4;
constexpr size_t kGroup = 2 * kRegs;

template <int R, bool Decrypt>
VP_FN size_t ecbR(const uint8_t (*keys)[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  const Tables t = Decrypt ? decTables() : encTables();
  V k[R + 1];
  if (Decrypt)
    loadDecKeys<R>(keys, k);
  else
    loadEncKeys<R>(keys, k);
  size_t done = 0;
  for (; blocks - done >= kGroup; done += kGroup, in += 16 * kGroup, out += 16 * kGroup) {
    V b[kRegs];
    for (int i = 0; i < kRegs; ++i) b[i] = ld(in + 32 * i);
    cipherN<R, kRegs, Decrypt>(t, k, b);
    for (int i = 0; i < kRegs; ++i) st(out + 32 * i, b[i]);
  }
  return done;
}

// The chain block of each pair is the ciphertext 16 bytes before it, the first pair's
// low half the chaining value; every load of a group comes before its stores.
template <int R>
VP_FN size_t cbcDecryptR(const uint8_t (*keys)[16], uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
  const Tables t = decTables();
  V k[R + 1];
  loadDecKeys<R>(keys, k);
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  size_t done = 0;
  for (; blocks - done >= kGroup; done += kGroup, in += 16 * kGroup, out += 16 * kGroup) {
    V b[kRegs], x[kRegs];
    for (int i = 0; i < kRegs; ++i) b[i] = ld(in + 32 * i);
    x[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(prev), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 1);
    for (int i = 1; i < kRegs; ++i) x[i] = ld(in + 32 * i - 16);
    prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (kGroup - 1)));
    cipherN<R, kRegs, true>(t, k, b);
    for (int i = 0; i < kRegs; ++i) st(out + 32 * i, VP_XOR(b[i], x[i]));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), prev);
  return done;
}

template <int R>
VP_FN size_t ctrR(const uint8_t (*keys)[16], uint8_t* counter, uint8_t* data, size_t blocks) {
  const Tables t = encTables();
  V k[R + 1];
  loadEncKeys<R>(keys, k);
  uint64_t lo = byteorder::load64le(counter);
  const long long hi = static_cast<long long>(byteorder::load64le(counter + 8));
  size_t done = 0;
  for (; blocks - done >= kGroup; done += kGroup, data += 16 * kGroup) {
    V b[kRegs];
    for (int i = 0; i < kRegs; ++i)
      b[i] = _mm256_set_epi64x(hi, static_cast<long long>(lo + 2 + 2 * uint64_t(i)), hi,
                               static_cast<long long>(lo + 1 + 2 * uint64_t(i)));
    lo += kGroup;
    cipherN<R, kRegs, false>(t, k, b);
    for (int i = 0; i < kRegs; ++i) st(data + 32 * i, VP_XOR(b[i], ld(data + 32 * i)));
  }
  byteorder::store64le(counter, lo);
  return done;
}

#include "crypto/AesVpermUndef.inc"

}  // namespace x2

}  // namespace

// The wide code takes whole groups of eight, the one-block code the rest.
void ecbEncrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks) {
  size_t done = 0;
#define CALL(R) done = x2::ecbR<R, false>(s.enc, in, out, blocks)
  if (vectorPermuteAvx2()) ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
#define CALL(R) x1::ecbR<R, false>(s.enc, in + 16 * done, out + 16 * done, blocks - done)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

void ecbDecrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks) {
  size_t done = 0;
#define CALL(R) done = x2::ecbR<R, true>(s.dec, in, out, blocks)
  if (vectorPermuteAvx2()) ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
#define CALL(R) x1::ecbR<R, true>(s.dec, in + 16 * done, out + 16 * done, blocks - done)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

void cbcDecrypt(const Schedule& s, uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  size_t done = 0;
#define CALL(R) done = x2::cbcDecryptR<R>(s.dec, chain, in, out, blocks)
  if (vectorPermuteAvx2()) ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
#define CALL(R) x1::cbcDecryptR<R>(s.dec, chain, in + 16 * done, out + 16 * done, blocks - done)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

void ctrLe64Xor(const uint8_t* encKeys, int rounds, uint8_t counter[16], uint8_t* data, size_t blocks) {
  const auto* keys = reinterpret_cast<const uint8_t(*)[16]>(encKeys);
  size_t done = 0;
#define CALL(R) done = x2::ctrR<R>(keys, counter, data, blocks)
  if (vectorPermuteAvx2()) ZV_AES_ROUNDS_DISPATCH(rounds, CALL)
#undef CALL
#define CALL(R) x1::ctrR<R>(keys, counter, data + 16 * done, blocks - done)
  ZV_AES_ROUNDS_DISPATCH(rounds, CALL)
#undef CALL
}


}  // namespace vperm
}  // namespace aesni

#else

namespace aesni {
namespace vperm {

void ecbEncrypt(const Schedule&, const uint8_t*, uint8_t*, size_t) {}
void ecbDecrypt(const Schedule&, const uint8_t*, uint8_t*, size_t) {}
void cbcDecrypt(const Schedule&, uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void ctrLe64Xor(const uint8_t*, int, uint8_t*, uint8_t*, size_t) {}

}  // namespace vperm
}  // namespace aesni

#endif
