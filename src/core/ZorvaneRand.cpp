/*
 * Draws random words from one process-wide table of 250 words, where each draw XORs two entries a
 * fixed distance apart and stores the result back. The table is filled from the system's source,
 * or from the C run-time when that fails, before the first word is drawn. The public methods take
 * the lock and the helpers named Locked expect it to be held already. Ranges come from the C
 * run-time's generator instead, which is reseeded from the table now and then.
 */
#include "core/ZorvaneRand.h"

#include <cstring>
#include <mutex>

#include "core/DataBuffer.h"
#include "core/WinHelpers.h"
#include "platform/WinCrypt.h"
#include "platform/WinKernel.h"

namespace {

constexpr uint32_t kWords = 250;
constexpr uint32_t kLag = 103;

// One generator for the process. The host thread and upload threads draw from
// it at once, so every access to it holds the lock (constant-initialised, so
// it is usable during static construction).
struct GeneratorState {
  uint32_t words[kWords];
  uint32_t first;
  uint32_t second;
  bool initialised;
  int32_t rangeCalls;
};

// Not recursive: a function that holds it must call the Locked helpers, not the public drawing
// methods, or it would block on itself.
std::mutex g_lock;
GeneratorState g_state;

uint32_t nextIndex(uint32_t k) { return k + 1 == kWords ? 0 : k + 1; }

void initStateLocked() {
  g_state.first = 0;
  g_state.second = kLag;
  uint8_t bytes[kWords * 4];
  if (ZorvaneRand::cryptGenRandomBytes(static_cast<int32_t>(sizeof(bytes)), bytes)) {
    for (uint32_t k = 0; k < kWords; ++k) {
      const uint8_t* b = bytes + 4 * k;
      // Assembled low byte first, the same order in which storeWord writes words out.
      g_state.words[k] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
  } else {
    crt_srand(GetTickCount());
    for (int k = kWords - 1; k >= 0; --k) {
      const uint32_t a = static_cast<uint32_t>(crt_rand());
      const uint32_t b = static_cast<uint32_t>(crt_rand());
      const uint32_t c = static_cast<uint32_t>(crt_rand());
      // Relies on crt_rand giving 15 bits: b and a make 30, the shift by 2 makes room, and the low
      // two bits of c fill the word to 32.
      g_state.words[k] = ((b << 15 | a) << 2) | (c & 3);
    }
  }
  std::memset(bytes, 0, sizeof(bytes));
  // Force linear independence of the shift register's columns.
  for (uint32_t t = 0; t < 32; ++t) {
    // Word 3 + 7t gets bit 31 - t set and all higher bits cleared. So word 3 has bit 31 set, word
    // 10 has bit 30 as its highest, and word 220, for t = 31, becomes exactly 1. No combination of
    // these 32 words cancels out, so no bit column depends on the others.
    uint32_t& w = g_state.words[3 + 7 * t];
    w = (w & (0xFFFFFFFFu >> t)) | (0x80000000u >> t);
  }
}

void ensureInitialisedLocked() {
  if (!g_state.initialised) {
    g_state.initialised = true;
    initStateLocked();
  }
}

uint32_t randomWordLocked() {
  ensureInitialisedLocked();
  const uint32_t k = g_state.first;
  const uint32_t m = g_state.second;
  g_state.first = nextIndex(k);
  g_state.second = nextIndex(m);
  // The first draw replaces word 0 with word 0 ^ word 103. Both indices move on by one and wrap
  // separately, so they stay 103 apart modulo 250.
  g_state.words[k] ^= g_state.words[m];
  return g_state.words[k];
}

void storeWord(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// Makes room for count more bytes; false when the buffer could not grow.
bool reserveMore(DataBuffer& out, uint64_t count) {
  // Summed in 64 bits so that a total past the 32-bit size is refused instead of wrapping to a
  // small one.
  const uint64_t needed = static_cast<uint64_t>(out.getSize()) + count;
  if (needed > 0xFFFFFFFFull) return false;
  return out.ensureCapacity(static_cast<uint32_t>(needed));
}

// Loaded with the library so the state is seeded from the start.
ZorvaneRand g_instance;

}  // namespace

ZorvaneRand::ZorvaneRand() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_state.initialised) {
    g_state.initialised = true;
    crt_srand(GetTickCount());
    initStateLocked();
  }
}

ZorvaneRand::~ZorvaneRand() {}

void ZorvaneRand::initState() {
  std::lock_guard<std::mutex> hold(g_lock);
  initStateLocked();
}

void ZorvaneRand::reseed(uint32_t seed) {
  std::lock_guard<std::mutex> hold(g_lock);
  crt_srand(seed);
  initStateLocked();
}

uint32_t ZorvaneRand::randomWord() {
  std::lock_guard<std::mutex> hold(g_lock);
  return randomWordLocked();
}

uint32_t ZorvaneRand::randomInRange(uint32_t lo, uint32_t hi) {
  std::lock_guard<std::mutex> hold(g_lock);
  // The counter also rises for calls with hi equal to lo. The reseed comes after 3001 calls, and
  // its seed is drawn from the shared table.
  if (g_state.rangeCalls > 3000) {
    crt_srand(randomWordLocked());
    g_state.rangeCalls = 0;
  }
  ++g_state.rangeCalls;
  if (hi == lo) return lo;
  const uint64_t r = static_cast<uint64_t>(crt_rand());
  const uint64_t span = static_cast<uint32_t>(hi - lo);
  // With lo 10 and hi 20, r = 16384 gives t = 5 and the result 15; the largest r, 32767, gives t =
  // 9 and 19, so hi itself is not reached. When hi is below lo, the clamp further down returns hi.
  const int64_t t = static_cast<int64_t>(static_cast<double>(r * span) / 32768.0);
  int64_t result = static_cast<int64_t>(lo) + t;
  if (result < static_cast<int64_t>(lo)) result = lo;
  if (result > static_cast<int64_t>(hi)) result = hi;
  return static_cast<uint32_t>(result);
}

void ZorvaneRand::appendRandomBytes(uint32_t count, DataBuffer& out) {
  if (count == 0) return;
  // Whole words are written: for count 5, two words fill 8 reserved bytes, but the size grows by 5
  // and the other 3 stay outside it. If the room cannot be had, out is left without new bytes.
  const uint64_t words = (static_cast<uint64_t>(count) + 3) / 4;
  if (!reserveMore(out, words * 4)) return;
  uint8_t* p = out.getData() + out.getSize();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint64_t i = 0; i < words; ++i, p += 4) storeWord(p, randomWordLocked());
  }
  out.setSize(out.getSize() + count);
}

void ZorvaneRand::appendRandomNonZeroBytes(int32_t count, DataBuffer& out) {
  if (count <= 0) return;
  const uint64_t words = (static_cast<uint64_t>(count) + 3) / 4;
  if (!reserveMore(out, words * 4)) return;
  uint8_t* p = out.getData() + out.getSize();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint64_t i = 0; i < words;) {
      const uint32_t w = randomWordLocked();
      // A word with a zero in any of its four bytes is dropped whole, and neither p nor i moves,
      // so the loop runs until enough words have passed.
      if ((w & 0xFFu) == 0 || (w & 0xFF00u) == 0 || (w & 0xFF0000u) == 0 || (w & 0xFF000000u) == 0) continue;
      storeWord(p, w);
      p += 4;
      ++i;
    }
  }
  out.setSize(out.getSize() + static_cast<uint32_t>(count));
}

// Takes no lock itself, which lets initStateLocked call it while g_lock is held. The provider is
// acquired and released within each call.
bool ZorvaneRand::cryptGenRandomBytes(int32_t count, uint8_t* buf) {
  if (count < 0 || buf == nullptr) return false;
  HCRYPTPROV provider = acquireCryptProvider();
  if (provider == 0) return false;
  const BOOL ok = CryptGenRandom(provider, static_cast<DWORD>(count), buf);
  CryptReleaseContext(provider, 0);
  return ok != FALSE;
}
