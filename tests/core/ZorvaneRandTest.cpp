#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/ZorvaneRand.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

// The generator written out from its description, in Python: the C run-time's
// LCG (checked against its published first values), the rand()-filled state
// with its forced bits, the R250 step and the range function.
const char* kOracle = R"PY(
import sys
class LCG:
    def __init__(s, seed): s.x = seed & 0xFFFFFFFF
    def rand(s):
        s.x = (s.x * 214013 + 2531011) & 0xFFFFFFFF
        return (s.x >> 16) & 0x7FFF
g = LCG(1)
assert [g.rand() for _ in range(6)] == [41, 18467, 6334, 26500, 19169, 15724]
class R250:
    def __init__(s, tick):
        g = LCG(tick)
        w = [0] * 250
        for k in range(249, -1, -1):
            a = g.rand(); b = g.rand(); c = g.rand()
            w[k] = ((((b << 15) | a) << 2) | (c & 3)) & 0xFFFFFFFF
        for t in range(32):
            i = 3 + 7 * t
            w[i] = (w[i] & (0xFFFFFFFF >> t)) | (0x80000000 >> t)
        s.w, s.i, s.j, s.crt = w, 0, 103, g
    def word(s):
        k, m = s.i, s.j
        s.i, s.j = (k + 1) % 250, (m + 1) % 250
        s.w[k] ^= s.w[m]
        return s.w[k]
def in_range(crt, lo, hi):
    r = crt.rand()
    t = int((r * ((hi - lo) & 0xFFFFFFFF)) / 32768)
    return min(max(lo + t, lo), hi)
args = sys.stdin.read().split()
)PY";

std::string runOracle(const std::string& body, const std::string& input) {
  zvtest::ProcessResult r = zvtest::runPython(std::string(kOracle) + body, input);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.out;
}

std::vector<uint32_t> parseWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint32_t> v;
  unsigned long long x;
  while (in >> x) v.push_back(static_cast<uint32_t>(x));
  return v;
}

// The state filled from rand() seeded with a known tick count.
class RandFallback : public ::testing::Test {
 protected:
  static constexpr DWORD kTick = 123456789;
  void SetUp() override {
    zvseam::failCryptGenRandom(true);
    zvseam::setFakeClock(kTick);
    ZorvaneRand::reseed(42);  // the fallback re-seeds rand() from the clock
  }
  void TearDown() override {
    zvseam::failCryptGenRandom(false);
    zvseam::useRealClock();
  }
  std::vector<uint32_t> oracleWords(int n) {
    return parseWords(runOracle("s = R250(int(args[0]))\nprint(' '.join(str(s.word()) for _ in range(int(args[1]))))\n",
                                std::to_string(kTick) + " " + std::to_string(n)));
  }
};

uint32_t loadLe(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

TEST_F(RandFallback, WordsFollowTheShiftRegisterFromTheRandFill) {
  const int n = 700;  // well past one turn of the 250 words
  std::vector<uint32_t> got;
  for (int i = 0; i < n; ++i) got.push_back(ZorvaneRand::randomWord());
  EXPECT_EQ(got, oracleWords(n));

  // The same tick count fills the same state again.
  ZorvaneRand::initState();
  EXPECT_EQ(ZorvaneRand::randomWord(), got[0]);
}

TEST_F(RandFallback, RandomBytesAreWholeWordsLittleEndianWithTheSurplusRemoved) {
  const std::vector<uint32_t> words = oracleWords(3);
  DataBuffer out;
  out.append("ab", 2);
  ZorvaneRand::appendRandomBytes(5, out);
  ASSERT_EQ(out.getSize(), 7u);
  EXPECT_EQ(std::memcmp(out.getData(), "ab", 2), 0);
  EXPECT_EQ(loadLe(out.getData() + 2), words[0]);
  EXPECT_EQ(out.getData()[6], static_cast<uint8_t>(words[1]));
  EXPECT_EQ(ZorvaneRand::randomWord(), words[2]);  // two words were drawn

  ZorvaneRand::appendRandomBytes(0, out);
  EXPECT_EQ(out.getSize(), 7u);
}

TEST_F(RandFallback, NonZeroBytesSkipWordsHoldingAZeroByte) {
  const int count = 4001;
  DataBuffer out;
  ZorvaneRand::appendRandomNonZeroBytes(count, out);
  ASSERT_EQ(out.getSize(), static_cast<uint32_t>(count));
  for (uint32_t i = 0; i < out.getSize(); ++i) ASSERT_NE(out.getData()[i], 0) << i;

  const std::string expected = runOracle(
      "s = R250(int(args[0]))\nout = b''\n"
      "while len(out) < int(args[1]):\n"
      "    w = s.word().to_bytes(4, 'little')\n"
      "    if 0 not in w: out += w\n"
      "sys.stdout.write(out[:int(args[1])].hex())\n",
      std::to_string(kTick) + " " + std::to_string(count));
  static const char* hex = "0123456789abcdef";
  std::string got;
  for (uint32_t i = 0; i < out.getSize(); ++i) {
    got += hex[out.getData()[i] >> 4];
    got += hex[out.getData()[i] & 15];
  }
  EXPECT_EQ(got, expected);

  DataBuffer none;
  ZorvaneRand::appendRandomNonZeroBytes(0, none);
  ZorvaneRand::appendRandomNonZeroBytes(-3, none);
  EXPECT_EQ(none.getSize(), 0u);
}

// The range function runs on the thread's rand() stream and re-seeds it from
// an R250 word every 3001 calls. The count since load is not known to the
// test, so the oracle finds the one starting count that explains the answers.
TEST_F(RandFallback, RangeValuesAndTheRandReseedEvery3001Calls) {
  const uint32_t ranges[][2] = {{0, 35}, {5, 5}, {0, 1}, {100, 1000}, {0, 32768}, {7, 0xFFFFFFFFu}, {0, 2}};
  const int calls = 9400;  // three re-seeds: a miscounted period shows at one of them
  std::string input = std::to_string(kTick) + "\n";
  std::vector<uint32_t> got;
  for (int i = 0; i < calls; ++i) {
    const uint32_t* r = ranges[i % 7];
    const uint32_t v = ZorvaneRand::randomInRange(r[0], r[1]);
    got.push_back(v);
    input += std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(v) + "\n";
    if (r[1] > r[0]) {
      ASSERT_GE(v, r[0]);
      ASSERT_LT(v, r[1]);
    } else {
      ASSERT_EQ(v, r[0]);
    }
  }
  const std::string verdict = runOracle(R"PY(
import copy
tick = int(args[0]); rows = [tuple(map(int, args[i:i + 3])) for i in range(1, len(args), 3)]
def run(count, stop_at_mismatch):
    s = R250(tick); crt = s.crt; reseeds = 0
    for n, (lo, hi, v) in enumerate(rows):
        if count > 3000:
            crt = LCG(s.word()); count = 0; reseeds += 1
        count += 1
        want = lo if hi == lo else in_range(crt, lo, hi)
        if want != v:
            return n, reseeds
    return len(rows), reseeds
first, _ = run(-10**9, True)  # never re-seeds: where the first re-seed must lie
found = [c for c in range(max(0, 3001 - first - 8), 3002) if run(c, False)[0] == len(rows)]
print('ok' if found and run(found[0], False)[1] >= 3 else 'mismatch %d %r' % (first, found))
)PY",
                                          input);
  EXPECT_EQ(verdict, "ok\n");
}

TEST(Rand, StateComesFromTheSystemSourceWhileItWorks) {
  zvseam::setFakeClock(5000);
  ZorvaneRand::reseed(1);
  const uint32_t a = ZorvaneRand::randomWord();
  ZorvaneRand::reseed(1);
  const uint32_t b = ZorvaneRand::randomWord();
  ZorvaneRand::reseed(1);
  const uint32_t c = ZorvaneRand::randomWord();
  zvseam::useRealClock();
  // The same seed and tick count: with rand() filling the state, the words
  // would repeat.
  EXPECT_FALSE(a == b && b == c);
}

TEST(Rand, CryptGenRandomBytesArguments) {
  uint8_t buf[1000] = {};
  EXPECT_FALSE(ZorvaneRand::cryptGenRandomBytes(-1, buf));
  EXPECT_FALSE(ZorvaneRand::cryptGenRandomBytes(4, nullptr));
  ASSERT_TRUE(ZorvaneRand::cryptGenRandomBytes(sizeof buf, buf));
  EXPECT_GT(std::count_if(buf, buf + sizeof buf, [](uint8_t x) { return x != 0; }), 900);

  zvseam::failCryptGenRandom(true);
  EXPECT_FALSE(ZorvaneRand::cryptGenRandomBytes(sizeof buf, buf));
  zvseam::failCryptGenRandom(false);
}

TEST(Rand, ConstructingAnotherGeneratorKeepsTheState) {
  zvseam::failCryptGenRandom(true);
  zvseam::setFakeClock(777);
  ZorvaneRand::reseed(0);
  const uint32_t first = ZorvaneRand::randomWord();
  ZorvaneRand::reseed(0);
  { ZorvaneRand another; }
  EXPECT_EQ(ZorvaneRand::randomWord(), first);
  zvseam::failCryptGenRandom(false);
  zvseam::useRealClock();
}

// Draws on several threads at once take every word exactly once: the words
// handed out, pooled, are the first words of the single-threaded stream.
TEST_F(RandFallback, ConcurrentDrawsShareOneConsistentStream) {
  const int perThread = 20000;
  std::vector<std::vector<uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &drawn] {
      if (t % 2 == 0) {
        for (int i = 0; i < perThread; ++i) drawn[t].push_back(ZorvaneRand::randomWord());
      } else {
        DataBuffer bytes;
        for (int i = 0; i < perThread / 100; ++i) ZorvaneRand::appendRandomBytes(400, bytes);
        for (uint32_t off = 0; off + 4 <= bytes.getSize(); off += 4) drawn[t].push_back(loadLe(bytes.getData() + off));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  ASSERT_EQ(all.size(), 4u * perThread);
  std::vector<uint32_t> expected = oracleWords(static_cast<int>(all.size()));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}
