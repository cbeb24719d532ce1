#include "core/encoding/ZorvaneBzip2.h"

#include <gtest/gtest.h>

#include <string>

#include "core/DataBuffer.h"
#include "core/encoding/HexText.h"
#include "platform/TestSeams.h"
#include "support/Subprocess.h"

namespace {

std::string contents(const DataBuffer& b) {
  return b.getSize() ? std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()) : std::string();
}

void setBytes(DataBuffer& b, const std::string& s) {
  b.clear();
  b.append(s.data(), static_cast<uint32_t>(s.size()));
}

// Data and its stored block, both from Python's bz2 module.
struct Sample {
  std::string data;
  std::string stream;  // the bzip2 stream alone
  std::string block(uint32_t statedSize, uint32_t magic = ZorvaneBzip2::kMagic) const {
    std::string b;
    for (int i = 0; i < 4; ++i) b += static_cast<char>((magic >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) b += static_cast<char>((statedSize >> (8 * i)) & 0xFF);
    return b + stream;
  }
};

const Sample& sample() {
  static const Sample s = [] {
    Sample r;
    zvtest::ProcessResult p = zvtest::runPython(
        "import bz2, random\n"
        "random.seed(7)\n"
        "data = bytes(random.choice(b'abcdefgh \\x00\\xff') for _ in range(30000))\n"
        "print(data.hex())\n"
        "print(bz2.compress(data, 1).hex())\n");
    EXPECT_EQ(p.exitCode, 0);
    const std::string& out = p.out;
    size_t nl = out.find('\n');
    r.data = hextext::fromHex(out.substr(0, nl));
    r.stream = hextext::fromHex(out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1));
    return r;
  }();
  return s;
}

class ZorvaneBzip2Test : public ::testing::Test {
 protected:
  void TearDown() override { zvseam::failAllocationsAfter(-1); }
};

TEST_F(ZorvaneBzip2Test, DecodesABlockOfPythonsBz2) {
  const Sample& s = sample();
  ASSERT_EQ(s.data.size(), 30000u);
  DataBuffer in, out;
  setBytes(in, s.block(30000));
  setBytes(out, "old");
  ZorvaneBzip2 z;
  ASSERT_TRUE(z.decompressBlock(in, out));
  EXPECT_EQ(contents(out), s.data);
  // The stated size may fall short by the 20 bytes of slack.
  setBytes(in, s.block(29980));
  EXPECT_TRUE(z.decompressBlock(in, out));
  EXPECT_EQ(contents(out), s.data);
}

TEST_F(ZorvaneBzip2Test, RefusesWhatDoesNotDecodeCompletely) {
  const Sample& s = sample();
  DataBuffer in, out;
  ZorvaneBzip2 z;
  setBytes(in, s.block(29979));  // the stream does not end within the room
  EXPECT_FALSE(z.decompressBlock(in, out));
  setBytes(in, s.block(30000, 0xB394A7E2));
  EXPECT_FALSE(z.decompressBlock(in, out));
  std::string cut = s.block(30000);
  setBytes(in, cut.substr(0, cut.size() - 10));
  EXPECT_FALSE(z.decompressBlock(in, out));
  std::string damaged = s.block(30000);
  damaged[40] = static_cast<char>(damaged[40] ^ 0x10);
  setBytes(in, damaged);
  EXPECT_FALSE(z.decompressBlock(in, out));
  setBytes(in, s.block(30000).substr(0, 6));
  EXPECT_FALSE(z.decompressBlock(in, out));
  setBytes(in, s.block(0xFFFFFFF0u));  // room beyond 32 bits
  EXPECT_FALSE(z.decompressBlock(in, out));
}

TEST_F(ZorvaneBzip2Test, EmptyInputGivesEmptyOutput) {
  DataBuffer in, out;
  setBytes(out, "stale");
  ZorvaneBzip2 z;
  EXPECT_TRUE(z.decompressBlock(in, out));
  EXPECT_EQ(out.getSize(), 0u);
}

TEST_F(ZorvaneBzip2Test, FailedAllocationsFailCleanly) {
  const Sample& s = sample();
  DataBuffer in;
  setBytes(in, s.block(30000));
  // The output, the decompressor's state and its block array: each may fail.
  for (int ok = 0; ok < 3; ++ok) {
    DataBuffer out;
    ZorvaneBzip2 z;
    zvseam::failAllocationsAfter(ok);
    EXPECT_FALSE(z.decompressBlock(in, out)) << ok;
    zvseam::failAllocationsAfter(-1);
  }
  DataBuffer out;
  ZorvaneBzip2 z;
  EXPECT_TRUE(z.decompressBlock(in, out));
  EXPECT_EQ(contents(out), s.data);
}

}  // namespace
