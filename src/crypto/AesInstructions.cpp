/*
 * Runs AES in ECB, CBC and little-endian counter mode on the CPU's AES instructions, and answers
 * which AES path callers may take. That answer combines the CPU's features with one process-wide
 * limit. A caller asks available(), fills a Schedule through scheduleFromWords, then calls a block
 * function, which picks the kernel instantiated for its round count. Except for the serial CBC
 * encryption, the kernels work on eight blocks at a time and finish the rest singly. Without
 * x86-64 the queries return false and the block functions are empty.
 */
#include "crypto/AesInstructions.h"

#include <atomic>

#include "crypto/ByteOrder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZV_HAVE_AESNI 1
#endif

namespace aesni {

namespace {

// Relaxed access is enough because no other data is published through this value.
std::atomic<int> gPathLimit{static_cast<int>(AesPath::kInstructions)};

// A lower number is a faster path. With the limit at kVectorPermute (2), kInstructions fails (2 <=
// 0) while kVectorPermute and kTables pass.
bool allowed(AesPath path) { return gPathLimit.load(std::memory_order_relaxed) <= static_cast<int>(path); }

#if defined(ZV_HAVE_AESNI)
// Initialised here too, in case the first call comes from a static constructor.
bool cpuHasAes() {
  // SSE4.1 is required as well because the kernels are compiled for both targets.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1"));
  return has;
}
bool cpuHasSsse3() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return has;
}
bool cpuHasAvx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}
#endif

}  // namespace

bool available() {
#if defined(ZV_HAVE_AESNI)
  return cpuHasAes() && allowed(AesPath::kInstructions);
#else
  return false;
#endif
}

bool vectorPermuteAvailable() {
#if defined(ZV_HAVE_AESNI)
  // With the limit at kVectorPermute, available() is false even on a CPU with AES instructions, so
  // the shuffle path is chosen there too.
  return cpuHasSsse3() && allowed(AesPath::kVectorPermute) && !available();
#else
  return false;
#endif
}

bool vectorPermuteAvx2() {
#if defined(ZV_HAVE_AESNI)
  return vectorPermuteAvailable() && cpuHasAvx2() && allowed(AesPath::kVectorPermuteAvx2);
#else
  return false;
#endif
}

void limitAesPathForTesting(AesPath path) { gPathLimit.store(static_cast<int>(path), std::memory_order_relaxed); }

// Switching off lifts any limit set earlier, not just the one for tables.
void forceTablesForTesting(bool on) { limitAesPathForTesting(on ? AesPath::kTables : AesPath::kInstructions); }

// Word i lands in bytes 4i to 4i+3, high byte first: 0x00010203 becomes 00 01 02 03. Ten rounds
// fill 176 bytes, fourteen all 240. With null decWords s.dec is left as it was, so the schedule
// then serves encryption only.
void scheduleFromWords(const uint32_t* encWords, const uint32_t* decWords, int rounds, Schedule& s) {
  uint8_t* enc = &s.enc[0][0];
  uint8_t* dec = &s.dec[0][0];
  for (int i = 0; i < 4 * (rounds + 1); ++i) byteorder::store32be(enc + 4 * i, encWords[i]);
  if (decWords)
    for (int i = 0; i < 4 * (rounds + 1); ++i) byteorder::store32be(dec + 4 * i, decWords[i]);
  s.rounds = rounds;
}

#if defined(ZV_HAVE_AESNI)

namespace {

// The target attribute lets these functions use the instructions without enabling them for the
// whole file. The inline helpers carry the same target so that they can be inlined into the
// kernels.
#define AESNI_FN __attribute__((target("aes,sse4.1")))
#define AESNI_INLINE inline __attribute__((always_inline, target("aes,sse4.1")))

using V = __m128i;

AESNI_INLINE V ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
AESNI_INLINE void st(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

template <int R>
AESNI_INLINE void loadKeys(const uint8_t (*keys)[16], V* k) {
  for (int i = 0; i <= R; ++i) k[i] = ld(keys[i]);
}

// N blocks side by side through every round: the instructions have a latency of
// several cycles and a throughput of one or two a cycle, so independent blocks fill
// the pipeline.
template <int R, int N>
AESNI_INLINE void encryptN(const V* k, V* b) {
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(b[i], k[0]);
#pragma GCC unroll 14
  for (int r = 1; r < R; ++r)
    for (int i = 0; i < N; ++i) b[i] = _mm_aesenc_si128(b[i], k[r]);
  for (int i = 0; i < N; ++i) b[i] = _mm_aesenclast_si128(b[i], k[R]);
}

// Needs the keys of s.dec: _mm_aesdec_si128 performs a round of the equivalent inverse cipher, so
// k[0] is the last encryption round key and the inner keys have had InvMixColumns applied.
template <int R, int N>
AESNI_INLINE void decryptN(const V* k, V* b) {
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(b[i], k[0]);
#pragma GCC unroll 14
  for (int r = 1; r < R; ++r)
    for (int i = 0; i < N; ++i) b[i] = _mm_aesdec_si128(b[i], k[r]);
  for (int i = 0; i < N; ++i) b[i] = _mm_aesdeclast_si128(b[i], k[R]);
}

// Decrypt must match the schedule passed as keys. 19 blocks go as two groups of eight and three
// singles. Each group is loaded whole before it is stored, which permits in == out.
template <int R, bool Decrypt>
AESNI_FN void ecbR(const uint8_t (*keys)[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  V k[R + 1];
  loadKeys<R>(keys, k);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    V b[8];
    for (int i = 0; i < 8; ++i) b[i] = ld(in + 16 * i);
    if (Decrypt)
      decryptN<R, 8>(k, b);
    else
      encryptN<R, 8>(k, b);
    for (int i = 0; i < 8; ++i) st(out + 16 * i, b[i]);
  }
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    V b = ld(in);
    if (Decrypt)
      decryptN<R, 1>(k, &b);
    else
      encryptN<R, 1>(k, &b);
    st(out, b);
  }
}

// Serial by nature: the chain stays in a register, and the first round key is added to
// the plaintext off the chain.
template <int R>
AESNI_FN void cbcEncryptR(const uint8_t (*keys)[16], uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
  V k[R + 1];
  loadKeys<R>(keys, k);
  V c = ld(chain);
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    // XOR is associative, so this equals (c ^ plaintext) ^ k[0], but the inner XOR need not wait
    // for the previous block.
    c = _mm_xor_si128(c, _mm_xor_si128(ld(in), k[0]));
#pragma GCC unroll 14
    for (int r = 1; r < R; ++r) c = _mm_aesenc_si128(c, k[r]);
    c = _mm_aesenclast_si128(c, k[R]);
    st(out, c);
  }
  // Lets the next call continue the same message; with zero blocks the chain is unchanged.
  st(chain, c);
}

// Eight blocks in flight; all eight ciphertexts are read before any result is written,
// so in and out may be the same buffer.
template <int R>
AESNI_FN void cbcDecryptR(const uint8_t (*keys)[16], uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) {
  V k[R + 1];
  loadKeys<R>(keys, k);
  V prev = ld(chain);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    V c[8], b[8];
    // c keeps the ciphertexts because b is decrypted in place and each is needed to unmask the
    // block after it.
    for (int i = 0; i < 8; ++i) b[i] = c[i] = ld(in + 16 * i);
    decryptN<R, 8>(k, b);
    st(out, _mm_xor_si128(b[0], prev));
    for (int i = 1; i < 8; ++i) st(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    prev = c[7];
  }
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    const V c = ld(in);
    V b = c;
    decryptN<R, 1>(k, &b);
    st(out, _mm_xor_si128(b, prev));
    prev = c;
  }
  st(chain, prev);
}

// Only the low eight counter bytes count; hi stays fixed and a wrap of lo carries nothing into it.
template <int R>
AESNI_FN void ctrR(const uint8_t (*keys)[16], uint8_t* counter, uint8_t* data, size_t blocks) {
  V k[R + 1];
  loadKeys<R>(keys, k);
  uint64_t lo = byteorder::load64le(counter);
  const long long hi = static_cast<long long>(byteorder::load64le(counter + 8));
  for (; blocks >= 8; blocks -= 8, data += 128) {
    V b[8];
    // The high half is the first argument. From lo = 5 the eight blocks use 6 to 13, and lo then
    // becomes 13.
    for (int i = 0; i < 8; ++i) b[i] = _mm_set_epi64x(hi, static_cast<long long>(lo + 1 + uint64_t(i)));
    lo += 8;
    encryptN<R, 8>(k, b);
    for (int i = 0; i < 8; ++i) st(data + 16 * i, _mm_xor_si128(b[i], ld(data + 16 * i)));
  }
  for (; blocks != 0; --blocks, data += 16) {
    V b = _mm_set_epi64x(hi, static_cast<long long>(++lo));
    encryptN<R, 1>(k, &b);
    st(data, _mm_xor_si128(b, ld(data)));
  }
  // Stores the last value used, not the next one, since each block increments before encrypting.
  byteorder::store64le(counter, lo);
}

}  // namespace

void ecbEncrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks) {
#define CALL(R) ecbR<R, false>(s.enc, in, out, blocks)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

void ecbDecrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks) {
#define CALL(R) ecbR<R, true>(s.dec, in, out, blocks)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

void cbcEncrypt(const Schedule& s, uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t blocks) {
#define CALL(R) cbcEncryptR<R>(s.enc, chain, in, out, blocks)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

void cbcDecrypt(const Schedule& s, uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t blocks) {
#define CALL(R) cbcDecryptR<R>(s.dec, chain, in, out, blocks)
  ZV_AES_ROUNDS_DISPATCH(s.rounds, CALL)
#undef CALL
}

// Encrypts and decrypts alike, as the keystream is XORed in, so only cipher keys are needed.
// encKeys must hold 16 * (rounds + 1) contiguous bytes.
void ctrLe64Xor(const uint8_t* encKeys, int rounds, uint8_t counter[16], uint8_t* data, size_t blocks) {
  const auto* keys = reinterpret_cast<const uint8_t(*)[16]>(encKeys);
#define CALL(R) ctrR<R>(keys, counter, data, blocks)
  ZV_AES_ROUNDS_DISPATCH(rounds, CALL)
#undef CALL
}


#else

// These keep the interface linkable on other CPUs; they leave their buffers untouched, so callers
// must heed available().
void ecbEncrypt(const Schedule&, const uint8_t*, uint8_t*, size_t) {}
void ecbDecrypt(const Schedule&, const uint8_t*, uint8_t*, size_t) {}
void cbcEncrypt(const Schedule&, uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void cbcDecrypt(const Schedule&, uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void ctrLe64Xor(const uint8_t*, int, uint8_t*, uint8_t*, size_t) {}

#endif

}  // namespace aesni
