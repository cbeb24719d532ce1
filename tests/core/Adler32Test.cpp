#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/Adler32.h"

namespace {

// The checksum exactly as RFC 1950 states it, one byte at a time.
uint32_t referenceAdler(uint32_t adler, const uint8_t* p, size_t n) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

}  // namespace

TEST(Adler32, KnownValues) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"Wikipedia", 0x11E60398u},
      {"a", 0x00620062u},
      {"abc", 0x024D0127u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(adler32Update(1, reinterpret_cast<const uint8_t*>(c.text), static_cast<int32_t>(std::strlen(c.text))),
              c.expected)
        << c.text;
}

TEST(Adler32, RandomBuffersInRandomSplitsMatchZlib) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    size_t n = (round < 20) ? static_cast<size_t>(round) : rng() % 100000;
    std::vector<uint8_t> v(n);
    // Mostly 0xFF bytes in some rounds: the sums then grow fastest.
    for (auto& b : v) b = (round % 3 == 0) ? 0xFF : static_cast<uint8_t>(rng());
    const uint32_t expected = static_cast<uint32_t>(adler32_z(1, v.data(), v.size()));
    uint32_t ours = 1;
    size_t pos = 0;
    while (pos < n) {
      size_t piece = std::min<size_t>(n - pos, rng() % 9000);
      ours = adler32Update(ours, v.data() + pos, static_cast<int32_t>(piece));
      pos += piece;
    }
    EXPECT_EQ(ours, expected) << "length " << n;
  }
}

TEST(Adler32, UnreducedStartValuesFollowTheFormula) {
  const uint8_t data[] = {0xFF, 0x00, 0x80, 0x7F, 0x01, 0xFE, 0x10};
  const uint32_t starts[] = {0xFFFFFFFFu, 0xFFF0FFF0u, 0xFFF1FFF1u, 0x0000FFFFu, 0xFFFF0000u, 0x12345678u};
  for (uint32_t s : starts)
    for (size_t n = 1; n <= sizeof data; ++n)
      EXPECT_EQ(adler32Update(s, data, static_cast<int32_t>(n)), referenceAdler(s, data, n)) << std::hex << s << " " << n;
}

TEST(Adler32, LengthBelowOneKeepsTheValue) {
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(adler32Update(0xDEADBEEFu, data, 0), 0xDEADBEEFu);
  EXPECT_EQ(adler32Update(0xDEADBEEFu, data, -5), 0xDEADBEEFu);
  EXPECT_EQ(adler32Update(1, nullptr, 3), 1u);
}
