#include "crypto/ShaCompress.h"

#include <atomic>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <utility>

namespace sha {

#include "crypto/ShaConstants.inc"

const uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};


// The message schedule lives in a 16-word ring; the rounds are written out in groups
// so the compiler keeps the working variables in registers.
namespace {

void sha1Scalar(uint32_t state[5], const uint8_t* p, size_t blockCount) {
  uint32_t w[16];
  for (; blockCount != 0; --blockCount, p += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#define SHA1_W(t) (w[(t) & 15] = std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define SHA1_R(f, k, a, b, c, d, e, x)    \
  e += std::rotl(a, 5) + (f) + (k) + (x); \
  b = std::rotl(b, 30);
#define F1(b, c, d) (d ^ (b & (c ^ d)))
#define F2(b, c, d) (b ^ c ^ d)
#define F3(b, c, d) ((b & c) | (d & (b | c)))
#define R0(a, b, c, d, e, t) SHA1_R(F1(b, c, d), kSha1K[0], a, b, c, d, e, w[t] = load32be(p + 4 * (t)))
#define R1(a, b, c, d, e, t) SHA1_R(F1(b, c, d), kSha1K[0], a, b, c, d, e, SHA1_W(t))
#define R2(a, b, c, d, e, t) SHA1_R(F2(b, c, d), kSha1K[1], a, b, c, d, e, SHA1_W(t))
#define R3(a, b, c, d, e, t) SHA1_R(F3(b, c, d), kSha1K[2], a, b, c, d, e, SHA1_W(t))
#define R4(a, b, c, d, e, t) SHA1_R(F2(b, c, d), kSha1K[3], a, b, c, d, e, SHA1_W(t))
#define FIVE(R, t)          \
  R(a, b, c, d, e, (t));     \
  R(e, a, b, c, d, (t) + 1); \
  R(d, e, a, b, c, (t) + 2); \
  R(c, d, e, a, b, (t) + 3); \
  R(b, c, d, e, a, (t) + 4);
    FIVE(R0, 0) FIVE(R0, 5) FIVE(R0, 10)
    R0(a, b, c, d, e, 15);
    R1(e, a, b, c, d, 16);
    R1(d, e, a, b, c, 17);
    R1(c, d, e, a, b, 18);
    R1(b, c, d, e, a, 19);
    FIVE(R2, 20) FIVE(R2, 25) FIVE(R2, 30) FIVE(R2, 35)
    FIVE(R3, 40) FIVE(R3, 45) FIVE(R3, 50) FIVE(R3, 55)
    FIVE(R4, 60) FIVE(R4, 65) FIVE(R4, 70) FIVE(R4, 75)
#undef FIVE
#undef R0
#undef R1
#undef R2
#undef R3
#undef R4
#undef F1
#undef F2
#undef F3
#undef SHA1_R
#undef SHA1_W
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

void sha256Scalar(uint32_t state[8], const uint8_t* p, size_t blockCount) {
  uint32_t w[16];
  for (; blockCount != 0; --blockCount, p += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define S0(x) (std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22))
#define S1(x) (std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25))
#define s0(x) (std::rotr(x, 7) ^ std::rotr(x, 18) ^ ((x) >> 3))
#define s1(x) (std::rotr(x, 17) ^ std::rotr(x, 19) ^ ((x) >> 10))
#define WNEXT(t) (w[(t) & 15] += s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + s0(w[((t) + 1) & 15]))
#define ROUND(a, b, c, d, e, f, g, h, t, x)                                   \
  {                                                                           \
    uint32_t t1 = h + S1(e) + (g ^ (e & (f ^ g))) + kSha256K[t] + (x);        \
    d += t1;                                                                  \
    h = t1 + S0(a) + ((a & b) | (c & (a | b)));                               \
  }
#define EIGHT(t, X)                        \
  ROUND(a, b, c, d, e, f, g, h, (t), X((t)))         \
  ROUND(h, a, b, c, d, e, f, g, (t) + 1, X((t) + 1)) \
  ROUND(g, h, a, b, c, d, e, f, (t) + 2, X((t) + 2)) \
  ROUND(f, g, h, a, b, c, d, e, (t) + 3, X((t) + 3)) \
  ROUND(e, f, g, h, a, b, c, d, (t) + 4, X((t) + 4)) \
  ROUND(d, e, f, g, h, a, b, c, (t) + 5, X((t) + 5)) \
  ROUND(c, d, e, f, g, h, a, b, (t) + 6, X((t) + 6)) \
  ROUND(b, c, d, e, f, g, h, a, (t) + 7, X((t) + 7))
#define WLOAD(t) (w[t] = load32be(p + 4 * (t)))
    EIGHT(0, WLOAD)
    EIGHT(8, WLOAD)
    EIGHT(16, WNEXT)
    EIGHT(24, WNEXT)
    EIGHT(32, WNEXT)
    EIGHT(40, WNEXT)
    EIGHT(48, WNEXT)
    EIGHT(56, WNEXT)
#undef WLOAD
#undef EIGHT
#undef ROUND
#undef WNEXT
#undef S0
#undef S1
#undef s0
#undef s1
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}


#if defined(__SSE2__)
// Four consecutive blocks at a time: their message schedules are computed side by side,
// one block per 32-bit lane, with the round constants already added; the rounds then run
// block after block on plain words.
inline __m128i rotl4(__m128i x, int n) { return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n)); }
inline __m128i gather4(const uint8_t* p, int t) {
  return _mm_set_epi32(int(load32be(p + 192 + 4 * t)), int(load32be(p + 128 + 4 * t)), int(load32be(p + 64 + 4 * t)),
                       int(load32be(p + 4 * t)));
}

void sha256Schedule4(const uint8_t* p, uint32_t wk[64][4]) {
  __m128i w[16];
  for (int t = 0; t < 16; ++t) {
    w[t] = gather4(p, t);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk[t]), _mm_add_epi32(w[t], _mm_set1_epi32(int(kSha256K[t]))));
  }
  for (int t = 16; t < 64; ++t) {
    const __m128i x15 = w[(t + 1) & 15], x2 = w[(t + 14) & 15];
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(rotl4(x15, 25), rotl4(x15, 14)), _mm_srli_epi32(x15, 3));
    const __m128i s1 = _mm_xor_si128(_mm_xor_si128(rotl4(x2, 15), rotl4(x2, 13)), _mm_srli_epi32(x2, 10));
    w[t & 15] = _mm_add_epi32(_mm_add_epi32(w[t & 15], s0), _mm_add_epi32(w[(t + 9) & 15], s1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk[t]), _mm_add_epi32(w[t & 15], _mm_set1_epi32(int(kSha256K[t]))));
  }
}

// The round bodies are inlined into a portable build and into one for CPUs with AVX2
// and BMI2, whose non-destructive rotates (rorx) save a register copy per rotation.
#define SHA_INLINE inline __attribute__((always_inline))

// Hands back v unchanged, but hides its value from the optimiser, which would otherwise
// regroup a sum and put the slowest term early on the round-to-round chain.
SHA_INLINE uint32_t settled(uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

struct NoWork {
  void operator()(int) const {}
};

// SHA-1 over four consecutive blocks: their schedules side by side, one block per lane,
// the round constant added; then the rounds block after block, reading one word each.
#define SHA1_W4(t)                                                                               \
  {                                                                                              \
    const __m128i x = _mm_xor_si128(_mm_xor_si128(w[((t) + 13) & 15], w[((t) + 8) & 15]),       \
                                    _mm_xor_si128(w[((t) + 2) & 15], w[(t) & 15]));              \
    w[(t) & 15] = rotl4(x, 1);                                                                   \
    _mm_store_si128(reinterpret_cast<__m128i*>(wk[t]), _mm_add_epi32(w[(t) & 15], kv[(t) / 20])); \
  }
#define SHA1_W4x4(t) SHA1_W4(t) SHA1_W4((t) + 1) SHA1_W4((t) + 2) SHA1_W4((t) + 3)
void sha1Schedule4(const uint8_t* p, uint32_t wk[80][4]) {
  const __m128i kv[4] = {_mm_set1_epi32(int(kSha1K[0])), _mm_set1_epi32(int(kSha1K[1])),
                         _mm_set1_epi32(int(kSha1K[2])), _mm_set1_epi32(int(kSha1K[3]))};
  __m128i w[16];
  for (int t = 0; t < 16; ++t) {
    w[t] = gather4(p, t);
    _mm_store_si128(reinterpret_cast<__m128i*>(wk[t]), _mm_add_epi32(w[t], kv[0]));
  }
  SHA1_W4x4(16) SHA1_W4x4(20) SHA1_W4x4(24) SHA1_W4x4(28) SHA1_W4x4(32) SHA1_W4x4(36) SHA1_W4x4(40) SHA1_W4x4(44)
  SHA1_W4x4(48) SHA1_W4x4(52) SHA1_W4x4(56) SHA1_W4x4(60) SHA1_W4x4(64) SHA1_W4x4(68) SHA1_W4x4(72) SHA1_W4x4(76)
}
#undef SHA1_W4x4
#undef SHA1_W4

#include "crypto/ShaRounds.inc"

void sha1Groups(uint32_t state[5], const uint8_t* p, size_t groups) {
  alignas(16) uint32_t wk[80][4];
  for (; groups != 0; --groups, p += 256) {
    sha1Schedule4(p, wk);
    for (int lane = 0; lane < 4; ++lane) sha1Rounds<4>(state, wk, lane);
  }
}

void sha256Groups(uint32_t state[8], const uint8_t* p, size_t groups) {
  alignas(16) uint32_t wk[64][4];
  for (; groups != 0; --groups, p += 256) {
    sha256Schedule4(p, wk);
    for (int lane = 0; lane < 4; ++lane) sha256Rounds<4>(state, wk, lane);
  }
}

#if defined(__x86_64__)
#define SHA_HAVE_AVX2 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#endif
namespace wide {
#include "crypto/ShaRounds.inc"
}  // namespace wide

// Eight blocks side by side, one per 32-bit lane of an AVX2 register: half the vector
// work of four lanes per block, and the loads come in as whole rows transposed in
// registers instead of word by word.
SHA_INLINE void load8x8(const uint8_t* p, int t, __m256i out[8]) {
  const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                         3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i r[8], q[8];
  for (int j = 0; j < 8; ++j)
    r[j] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * j + 4 * t)), bswap);
  for (int j = 0; j < 8; j += 2) {
    q[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
    q[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
  }
  for (int h = 0; h < 8; h += 4) {
    r[h] = _mm256_unpacklo_epi64(q[h], q[h + 2]);
    r[h + 1] = _mm256_unpackhi_epi64(q[h], q[h + 2]);
    r[h + 2] = _mm256_unpacklo_epi64(q[h + 1], q[h + 3]);
    r[h + 3] = _mm256_unpackhi_epi64(q[h + 1], q[h + 3]);
  }
  // r[k] (k < 4) now holds word k (low half) and k + 4 (high half) of blocks 0-3,
  // r[k + 4] the same of blocks 4-7.
  for (int k = 0; k < 4; ++k) {
    out[k] = _mm256_permute2x128_si256(r[k], r[k + 4], 0x20);
    out[k + 4] = _mm256_permute2x128_si256(r[k], r[k + 4], 0x31);
  }
}

SHA_INLINE __m256i rotl8(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

SHA_INLINE void storeWk8(uint32_t* to, __m256i w, uint32_t k) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(to), _mm256_add_epi32(w, _mm256_set1_epi32(int(k))));
}

// The schedules of eight blocks, one block per lane, into wk with the round constants
// added. start() loads the first sixteen words (constant t at k[t * kStep]); the
// steps compute word t (t >= 16).
struct Schedule8 {
  __m256i w[16];
  uint32_t (*wk)[8];

  SHA_INLINE void start(const uint8_t* p, uint32_t (*to)[8], const uint32_t* k, int kStep) {
    wk = to;
    load8x8(p, 0, w);
    load8x8(p, 8, w + 8);
    for (int t = 0; t < 16; ++t) storeWk8(wk[t], w[t], k[t * kStep]);
  }
  SHA_INLINE void step256(int t) {
    const __m256i x15 = w[(t + 1) & 15], x2 = w[(t + 14) & 15];
    const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotl8(x15, 25), rotl8(x15, 14)), _mm256_srli_epi32(x15, 3));
    const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotl8(x2, 15), rotl8(x2, 13)), _mm256_srli_epi32(x2, 10));
    w[t & 15] = _mm256_add_epi32(_mm256_add_epi32(w[t & 15], s0), _mm256_add_epi32(w[(t + 9) & 15], s1));
    storeWk8(wk[t], w[t & 15], kSha256K[t]);
  }
  SHA_INLINE void step1(int t) {
    const __m256i x = _mm256_xor_si256(_mm256_xor_si256(w[(t + 13) & 15], w[(t + 8) & 15]),
                                       _mm256_xor_si256(w[(t + 2) & 15], w[t & 15]));
    w[t & 15] = rotl8(x, 1);
    storeWk8(wk[t], w[t & 15], kSha1K[t / 20]);
  }
};

// Steps 8 * lane + k of the next schedule after group k of this lane's rounds
// (k < 8).
struct Steps {
  Schedule8* next;
  bool on;
  int lane;
  bool sha1;
  SHA_INLINE void operator()(int k) const {
    if (on && k < 8) sha1 ? next->step1(16 + 8 * lane + k) : next->step256(16 + 8 * lane + k);
  }
};

// The rounds of one group of eight blocks run while the schedule of the next is
// computed in the vector unit, a few words between groups of rounds.
void sha256Groups8(uint32_t state[8], const uint8_t* p, size_t groups) {
  alignas(32) uint32_t wk[2][64][8];
  Schedule8 next;
  next.start(p, wk[0], kSha256K, 1);
  for (int t = 16; t < 64; ++t) next.step256(t);
  for (size_t g = 0; g < groups; ++g, p += 512) {
    const uint32_t(*cur)[8] = wk[g & 1];
    const bool more = g + 1 < groups;
    if (more) next.start(p + 512, wk[(g + 1) & 1], kSha256K, 1);
    // Six lanes take eight steps each: words 16-63.
    for (int lane = 0; lane < 8; ++lane)
      wide::sha256Rounds<8>(state, cur, lane, Steps{&next, more && lane < 6, lane, false});
  }
}

void sha1Groups8(uint32_t state[5], const uint8_t* p, size_t groups) {
  alignas(32) uint32_t wk[2][80][8];
  Schedule8 next;
  next.start(p, wk[0], kSha1K, 0);
  for (int t = 16; t < 80; ++t) next.step1(t);
  for (size_t g = 0; g < groups; ++g, p += 512) {
    const uint32_t(*cur)[8] = wk[g & 1];
    const bool more = g + 1 < groups;
    if (more) next.start(p + 512, wk[(g + 1) & 1], kSha1K, 0);
    // Eight lanes take eight steps each: words 16-79.
    for (int lane = 0; lane < 8; ++lane)
      wide::sha1Rounds<8>(state, cur, lane, Steps{&next, more, lane, true});
  }
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
#undef SHA_INLINE

#if defined(__x86_64__)
#define SHA_HAVE_SHANI 1
// The SHA extensions: four rounds of SHA-1, or two of SHA-256, per instruction, and the
// message schedule in the vector unit beside them. One group of four rounds (four
// message words) per step; the schedule keeps four groups in flight.
#define SHANI_FN __attribute__((target("sha,sse4.1")))
#define SHANI_INLINE inline __attribute__((always_inline, target("sha,sse4.1")))

template <int I>
SHANI_INLINE void sha1Group(const uint8_t* p, __m128i mask, __m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m) {
  if constexpr (I < 4) m[I] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * I)), mask);
  __m128i& ein = I % 2 == 0 ? e0 : e1;
  __m128i& eout = I % 2 == 0 ? e1 : e0;
  if constexpr (I == 0)
    ein = _mm_add_epi32(ein, m[0]);
  else
    ein = _mm_sha1nexte_epu32(ein, m[I % 4]);
  eout = abcd;
  if constexpr (I >= 3 && I <= 18) m[(I + 1) % 4] = _mm_sha1msg2_epu32(m[(I + 1) % 4], m[I % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, ein, I / 5);
  if constexpr (I >= 1 && I <= 16) m[(I - 1) % 4] = _mm_sha1msg1_epu32(m[(I - 1) % 4], m[I % 4]);
  if constexpr (I >= 2 && I <= 17) m[(I - 2) % 4] = _mm_xor_si128(m[(I - 2) % 4], m[I % 4]);
}

template <int... I>
SHANI_INLINE void sha1Groups(std::integer_sequence<int, I...>, const uint8_t* p, __m128i mask, __m128i& abcd,
                             __m128i& e0, __m128i& e1, __m128i* m) {
  (sha1Group<I>(p, mask, abcd, e0, e1, m), ...);
}

SHANI_FN void sha1Ni(uint32_t state[5], const uint8_t* p, size_t blockCount) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blockCount != 0; --blockCount, p += 64) {
    const __m128i abcdSaved = abcd, eSaved = e0;
    __m128i e1, m[4];
    sha1Groups(std::make_integer_sequence<int, 20>(), p, mask, abcd, e0, e1, m);
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

template <int I>
SHANI_INLINE void sha256Group(const uint8_t* p, __m128i mask, __m128i& s0, __m128i& s1, __m128i* m) {
  if constexpr (I < 4) m[I] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * I)), mask);
  __m128i msg = _mm_add_epi32(m[I % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * I)));
  s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
  if constexpr (I >= 3 && I <= 14) {
    const __m128i t = _mm_alignr_epi8(m[I % 4], m[(I + 3) % 4], 4);
    m[(I + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(I + 1) % 4], t), m[I % 4]);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
  if constexpr (I >= 1 && I <= 12) m[(I + 3) % 4] = _mm_sha256msg1_epu32(m[(I + 3) % 4], m[I % 4]);
}

template <int... I>
SHANI_INLINE void sha256Groups(std::integer_sequence<int, I...>, const uint8_t* p, __m128i mask, __m128i& s0,
                               __m128i& s1, __m128i* m) {
  (sha256Group<I>(p, mask, s0, s1, m), ...);
}

// The instructions keep the state as ABEF and CDGH.
SHANI_FN void sha256Ni(uint32_t state[8], const uint8_t* p, size_t blockCount) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xF0);
  for (; blockCount != 0; --blockCount, p += 64) {
    const __m128i s0Saved = s0, s1Saved = s1;
    __m128i m[4];
    sha256Groups(std::make_integer_sequence<int, 16>(), p, mask, s0, s1, m);
    s0 = _mm_add_epi32(s0, s0Saved);
    s1 = _mm_add_epi32(s1, s1Saved);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(t, s1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(s1, t, 8));
}
#undef SHANI_FN
#undef SHANI_INLINE
#endif
#endif

std::atomic<int> gLimit{int(ShaPath::kShaInstructions)};

bool useAvx2() {
#if defined(SHA_HAVE_AVX2)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"));
  return has && gLimit.load(std::memory_order_relaxed) <= int(ShaPath::kAvx2);
#else
  return false;
#endif
}

bool useShaNi() {
#if defined(SHA_HAVE_SHANI)
#if defined(__clang__)
  // Older clang has no name for the SHA extensions: CPUID leaf 7, EBX bit 29.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __builtin_cpu_init();
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1) != 0 && __builtin_cpu_supports("sse4.1");
  }();
#else
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1"));
#endif
  return has && gLimit.load(std::memory_order_relaxed) <= int(ShaPath::kShaInstructions);
#else
  return false;
#endif
}

}  // namespace

void limitShaPathForTesting(ShaPath path) { gLimit.store(int(path), std::memory_order_relaxed); }

void forcePortableShaForTesting(bool on) { limitShaPathForTesting(on ? ShaPath::kPortable : ShaPath::kShaInstructions); }

void sha1Compress(uint32_t state[5], const uint8_t* p, size_t blockCount) {
#if defined(SHA_HAVE_SHANI)
  if (useShaNi()) {
    sha1Ni(state, p, blockCount);
    return;
  }
#endif
#if defined(__SSE2__)
#if defined(SHA_HAVE_AVX2)
  if (blockCount >= 8 && useAvx2()) {
    const size_t groups = blockCount / 8;
    sha1Groups8(state, p, groups);
    p += 512 * groups;
    blockCount -= 8 * groups;
  }
#endif
  if (blockCount >= 4) {
    sha1Groups(state, p, blockCount / 4);
    p += 256 * (blockCount / 4);
    blockCount %= 4;
  }
#endif
  if (blockCount != 0) sha1Scalar(state, p, blockCount);
}

void sha256Compress(uint32_t state[8], const uint8_t* p, size_t blockCount) {
#if defined(SHA_HAVE_SHANI)
  if (useShaNi()) {
    sha256Ni(state, p, blockCount);
    return;
  }
#endif
#if defined(__SSE2__)
#if defined(SHA_HAVE_AVX2)
  if (blockCount >= 8 && useAvx2()) {
    const size_t groups = blockCount / 8;
    sha256Groups8(state, p, groups);
    p += 512 * groups;
    blockCount -= 8 * groups;
  }
#endif
  if (blockCount >= 4) {
    sha256Groups(state, p, blockCount / 4);
    p += 256 * (blockCount / 4);
    blockCount %= 4;
  }
#endif
  if (blockCount != 0) sha256Scalar(state, p, blockCount);
}

void sha512Compress(uint64_t state[8], const uint8_t* p, size_t blockCount) {
  uint64_t w[16];
  for (; blockCount != 0; --blockCount, p += 128) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#define S0(x) (std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39))
#define S1(x) (std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41))
#define s0(x) (std::rotr(x, 1) ^ std::rotr(x, 8) ^ ((x) >> 7))
#define s1(x) (std::rotr(x, 19) ^ std::rotr(x, 61) ^ ((x) >> 6))
#define WNEXT(t) (w[(t) & 15] += s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + s0(w[((t) + 1) & 15]))
#define ROUND(a, b, c, d, e, f, g, h, t, x)                                   \
  {                                                                           \
    uint64_t t1 = h + S1(e) + (g ^ (e & (f ^ g))) + kSha512K[t] + (x);        \
    d += t1;                                                                  \
    h = t1 + S0(a) + ((a & b) | (c & (a | b)));                               \
  }
#define EIGHT(t, X)                        \
  ROUND(a, b, c, d, e, f, g, h, (t), X((t)))         \
  ROUND(h, a, b, c, d, e, f, g, (t) + 1, X((t) + 1)) \
  ROUND(g, h, a, b, c, d, e, f, (t) + 2, X((t) + 2)) \
  ROUND(f, g, h, a, b, c, d, e, (t) + 3, X((t) + 3)) \
  ROUND(e, f, g, h, a, b, c, d, (t) + 4, X((t) + 4)) \
  ROUND(d, e, f, g, h, a, b, c, (t) + 5, X((t) + 5)) \
  ROUND(c, d, e, f, g, h, a, b, (t) + 6, X((t) + 6)) \
  ROUND(b, c, d, e, f, g, h, a, (t) + 7, X((t) + 7))
#define WLOAD(t) (w[t] = load64be(p + 8 * (t)))
    EIGHT(0, WLOAD)
    EIGHT(8, WLOAD)
    for (int t = 16; t < 80; t += 16) {
      EIGHT(t, WNEXT)
      EIGHT(t + 8, WNEXT)
    }
#undef WLOAD
#undef EIGHT
#undef ROUND
#undef WNEXT
#undef S0
#undef S1
#undef s0
#undef s1
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace sha
