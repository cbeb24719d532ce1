/*
 * Checks a CRC-32 against zlib, which serves as the reference for the table and for whole buffers.
 * One path feeds an object piece by piece between resetCrc and getCrc; the other, crc32Buffer,
 * handles a buffer in one call and can also judge whether it looks like text or binary. The
 * remaining tests cover empty and null input, that verdict, and several threads using the shared
 * table at once.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/ZipCRC.h"

namespace {

// The generator is passed by reference so that each call continues the same seeded sequence. A
// copy would start every buffer from the same state.
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

uint32_t zlibCrc(const std::vector<uint8_t>& v) {
  // The inner call with a null buffer returns zlib's start value. crc32_z takes the length as a
  // size_t.
  return static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), v.data(), v.size()));
}

}  // namespace

TEST(ZipCRC, TableMatchesZlib) {
  const uint32_t* ours = ZipCRC::crcTable();
  const z_crc_t* theirs = get_crc_table();
  for (int b = 0; b < 256; ++b) EXPECT_EQ(ours[b], theirs[b]) << b;
}

TEST(ZipCRC, ReflectBits) {
  // Reversing 3 in 4 bits turns 0011 into 1100, which is C. Bits above the given width are
  // ignored, so FF01 in 8 bits gives 80, and a width of zero or less gives 0.
  struct Case {
    uint32_t value;
    int32_t bits;
    uint32_t expected;
  } cases[] = {
      {0x1, 1, 0x1},          {0x3, 4, 0xC},          {0x01, 8, 0x80},         {0xFF01, 8, 0x80},
      {0x80000000u, 32, 0x1}, {0x04C11DB7u, 32, 0xEDB88320u}, {0x12345678u, 0, 0}, {0x12345678u, -3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ZipCRC::reflectBits(c.value, c.bits), c.expected) << c.value << "/" << c.bits;
}

TEST(ZipCRC, CheckValueOfDigits) {
  // The catalogue check value of CRC-32/ISO-HDLC.
  const char* digits = "123456789";
  EXPECT_EQ(ZipCRC::crc32Buffer(reinterpret_cast<const uint8_t*>(digits), 9, nullptr), 0xCBF43926u);
  ZipCRC crc;
  crc.resetCrc();
  // The same nine digits in pieces of four and five must give the value of the single call above.
  crc.updateCrc(reinterpret_cast<const uint8_t*>(digits), 4);
  crc.updateCrc(reinterpret_cast<const uint8_t*>(digits) + 4, 5);
  EXPECT_EQ(crc.getCrc(), 0xCBF43926u);
}

TEST(ZipCRC, RandomBuffersInRandomSplitsMatchZlib) {
  std::mt19937 rng(12345);
  ZipCRC crc;
  for (int round = 0; round < 200; ++round) {
    // The first 20 rounds use the lengths 0 to 19, so short buffers are certain to be covered;
    // later ones are random, up to 69999.
    size_t n = (round < 20) ? static_cast<size_t>(round) : rng() % 70000;
    std::vector<uint8_t> v = randomBytes(rng, n);
    const uint32_t expected = zlibCrc(v);

    crc.resetCrc();
    size_t pos = 0;
    while (pos < n) {
      // The random piece can be 0 long, so empty updates in the middle of a stream are tested too.
      size_t piece = std::min<size_t>(n - pos, rng() % 5000);
      crc.updateCrc(v.data() + pos, static_cast<uint32_t>(piece));
      pos += piece;
      // Reading the value midway must not disturb the running state.
      (void)crc.getCrc();
    }
    EXPECT_EQ(crc.getCrc(), expected) << "length " << n;
    uint16_t verdict = 7;
    // The verdict is not compared here. It is requested so that the CRC is also checked while the
    // bytes are being classified.
    EXPECT_EQ(ZipCRC::crc32Buffer(v.data(), static_cast<uint32_t>(n), &verdict), expected) << "length " << n;
  }
}

TEST(ZipCRC, NothingFedGivesZeroAndNullIsIgnored) {
  ZipCRC crc;
  crc.resetCrc();
  EXPECT_EQ(crc.getCrc(), 0u);
  // A null pointer is ignored even with a length of 100, and so is a valid pointer with length 0.
  crc.updateCrc(nullptr, 100);
  const uint8_t byte = 'a';
  crc.updateCrc(&byte, 0);
  EXPECT_EQ(crc.getCrc(), 0u);

  // Neither 0 nor 1, so any write to the verdict would show.
  uint16_t verdict = 42;
  EXPECT_EQ(ZipCRC::crc32Buffer(&byte, 0, &verdict), 0u);
  EXPECT_EQ(ZipCRC::crc32Buffer(nullptr, 10, &verdict), 0u);
  EXPECT_EQ(verdict, 42) << "an empty buffer leaves the verdict alone";
}

TEST(ZipCRC, TextOrBinaryVerdict) {
  // The verdict is 1 when the number of text bytes divided by 4, rounded down, is less than the
  // number of binary bytes.
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t binary;
  } cases[] = {
      {{0x00, 'A', 'B', 'C'}, 1},              // text 3, binary 1: 3/4 = 0 < 1
      {{'A', 'B', 'C', 'D', 'E', 0x01}, 0},    // text 5, binary 1: 5/4 = 1, not < 1
      {{'A', 'B', 'C', 'D'}, 0},               // no binary byte at all
      {{0x06}, 1},                             // 6 is the last binary control
      {{0x07}, 0},                             // 7 is the first text byte
      {{0x7F}, 0},                             // 127 is text
      {{0x80}, 1},                             // 128 is binary
      {{0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, 0},  // text 7: 7/4 = 1, not < 1
      {{0xFF, 0xFE, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 0},  // 8/4 = 2, not < 2
      {{0xFF, 0xFE, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, 1},       // 7/4 = 1 < 2
  };
  for (const Case& c : cases) {
    uint16_t verdict = 9;
    std::vector<uint8_t> v = c.bytes;
    uint32_t value = ZipCRC::crc32Buffer(v.data(), static_cast<uint32_t>(v.size()), &verdict);
    EXPECT_EQ(verdict, c.binary) << "first byte " << int(v[0]) << ", length " << v.size();
    EXPECT_EQ(value, zlibCrc(v));
  }
}

TEST(ZipCRC, LongRunsOfOneByteAreCountedWhole) {
  // A long run of a single binary byte among text; counts must not be lost.
  std::vector<uint8_t> v(100003, 'x');
  // The highest index is 25000 * 4 = 100000, below the size, so nothing wraps and 25001 different
  // bytes become zero. That leaves 75002 text bytes; 75002 / 4 = 18750 is less than 25001, so the
  // verdict is 1.
  for (size_t i = 0; i < 25001; ++i) v[i * 4 % v.size()] = 0x00;
  size_t binary = 0;
  for (uint8_t b : v) binary += (b == 0);
  size_t text = v.size() - binary;
  uint16_t verdict = 9;
  ZipCRC::crc32Buffer(v.data(), static_cast<uint32_t>(v.size()), &verdict);
  EXPECT_EQ(verdict, (text / 4 < binary) ? 1 : 0);
}

TEST(ZipCRC, ConcurrentFirstUseAgrees) {
  std::vector<uint8_t> v(4096);
  // 7 is odd, so each run of 256 bytes holds every byte value once.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
  const uint32_t expected = zlibCrc(v);
  std::vector<std::thread> threads;
  std::vector<uint32_t> got(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own object and writes its own slot of got, so the table is what they
      // share. t is captured by value because the loop changes it.
      ZipCRC crc;
      crc.resetCrc();
      crc.updateCrc(v.data(), static_cast<uint32_t>(v.size()));
      got[t] = crc.getCrc();
      EXPECT_EQ(ZipCRC::crcTable()[1], 0x77073096u);
    });
  // The threads refer to v and got on this stack frame, so they must finish before the results are
  // read or the test returns.
  for (auto& th : threads) th.join();
  for (uint32_t g : got) EXPECT_EQ(g, expected);
}
