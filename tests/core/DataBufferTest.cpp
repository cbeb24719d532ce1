/*
 * Pins down how DataBuffer grows its block, who owns that block, what the editing operations do at
 * their limits, and how cipher padding is added and removed. Owned blocks live on the process heap
 * and can be adopted, moved or released. A borrowed block stays the caller's, and an append
 * replaces it with an owned copy. Python and OpenSSL supply reference results for hex and padding,
 * and injected allocation failures show the state a failed growth leaves.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer with no block gives an empty vector, the same as one that has a block but no content.
Bytes contents(const DataBuffer& b) {
  const uint8_t* p = b.getData();
  return p ? Bytes(p, p + b.getSize()) : Bytes();
}

// An empty vector may have a null data pointer; append ignores both null and zero length, so the
// buffer just stays empty.
void fill(DataBuffer& b, const Bytes& v) {
  b.clear();
  b.append(v.data(), static_cast<uint32_t>(v.size()));
}

// For blocks whose ownership passes to a DataBuffer. They come from the process heap, the one
// HeapFree is called on when a released block is freed by hand below.
void* heapCopy(const void* p, size_t n) {
  void* block = HeapAlloc(GetProcessHeap(), 0, n);
  std::memcpy(block, p, n);
  return block;
}

// Counts the error lines a failed operation writes.
class ErrorCounter : public LogBase {
 public:
  bool logError(const char* text) override {
    ++errors;
    return true;
  }
  int errors = 0;
};

class DataBufferSeam : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ends the test early, so injected failures can't carry over
  // into the next test.
  void TearDown() override { zvseam::failAllocationsAfter(-1); }
};

}  // namespace

// append enlarges the block by the larger of 20000 and the incoming length: one byte gives 20000,
// 25000 bytes give 25000, and one more gives 25000 + 20000 = 45000. appendByte steps by 10000.
// appendExact, and prepend into a full block, add just the bytes needed.
TEST(DataBuffer, GrowthCapacities) {
  DataBuffer a;
  uint8_t one = 7;
  a.append(&one, 1);
  EXPECT_EQ(a.getCapacity(), 20000u);
  EXPECT_EQ(a.getSize(), 1u);

  DataBuffer b;
  Bytes big(25000, 0x5A);
  b.append(big.data(), 25000);
  EXPECT_EQ(b.getCapacity(), 25000u);
  b.append(&one, 1);  // full: grows by the minimum step
  EXPECT_EQ(b.getCapacity(), 45000u);

  DataBuffer c;
  c.appendByte(1);
  EXPECT_EQ(c.getCapacity(), 10000u);
  for (int i = 1; i < 10000; ++i) c.appendByte(static_cast<uint8_t>(i));
  EXPECT_EQ(c.getCapacity(), 10000u);
  // The 10000 bytes so far fill the first block exactly, so this one forces the second step.
  c.appendByte(0);
  EXPECT_EQ(c.getCapacity(), 20000u);
  EXPECT_EQ(c.getSize(), 10001u);
  // The last byte of the old block, 9999 cut to 8 bits, which is 15. It shows that the content
  // survived the growth.
  EXPECT_EQ(c.getData()[9999], static_cast<uint8_t>(9999));

  DataBuffer d;
  d.appendExact("abc", 3);
  EXPECT_EQ(d.getCapacity(), 3u);
  d.prepend("xy", 2);
  EXPECT_EQ(d.getCapacity(), 5u);
  EXPECT_EQ(contents(d), (Bytes{'x', 'y', 'a', 'b', 'c'}));
}

TEST(DataBuffer, NullOrZeroAppendChangesNothing) {
  DataBuffer a;
  a.append(nullptr, 5);
  a.append("x", 0);
  a.appendExact(nullptr, 3);
  a.prepend(nullptr, 2);
  a.prepend("x", 0);
  EXPECT_EQ(a.getData(), nullptr);
  EXPECT_EQ(a.getCapacity(), 0u);
  EXPECT_FALSE(a.ensureCapacity(0));  // never had a block
  EXPECT_TRUE(a.ensureCapacity(10));
  EXPECT_EQ(a.getCapacity(), 10u);
  // The same request that failed above now succeeds, because a block exists.
  EXPECT_TRUE(a.ensureCapacity(0));
}

TEST(DataBuffer, ConstructorsAndOwnership) {
  DataBuffer zeroed(64);
  EXPECT_EQ(zeroed.getSize(), 0u);
  EXPECT_EQ(zeroed.getCapacity(), 64u);
  // The size can't pass the capacity, so 100 is cut to 64. The bytes this exposes read as zero
  // because the constructor cleared the block.
  zeroed.setSize(100);
  EXPECT_EQ(zeroed.getSize(), 64u);
  EXPECT_EQ(contents(zeroed), Bytes(64, 0));

  DataBuffer adopted(heapCopy("hello", 5), 5);
  EXPECT_EQ(contents(adopted), (Bytes{'h', 'e', 'l', 'l', 'o'}));

  // The block moves without copying; the source ends with no block.
  DataBuffer target;
  const uint8_t* block = adopted.getData();
  target.moveFrom(adopted);
  EXPECT_EQ(target.getData(), block);
  EXPECT_EQ(adopted.getData(), nullptr);
  EXPECT_EQ(adopted.getSize(), 0u);
  EXPECT_EQ(adopted.getCapacity(), 0u);

  // target already owns the moved block here, so this call and adoptBlock below each have to
  // replace an existing one.
  target.takeOwnership(heapCopy("ab", 2), 2);
  EXPECT_EQ(contents(target), (Bytes{'a', 'b'}));
  target.adoptBlock(heapCopy("xyz", 3), 3);
  EXPECT_EQ(contents(target), (Bytes{'x', 'y', 'z'}));

  DataBuffer other;
  other.takeData(&target);
  EXPECT_EQ(contents(other), (Bytes{'x', 'y', 'z'}));
  other.takeData(nullptr);
  EXPECT_EQ(other.getSize(), 0u);
  EXPECT_EQ(other.getCapacity(), 3u);  // clear keeps the block

  // releaseData gives the block up without freeing it and forgets the pointer, so the pointer is
  // saved first and freed by hand afterwards.
  uint8_t* raw = other.getData();
  other.releaseData();
  EXPECT_EQ(other.getData(), nullptr);
  HeapFree(GetProcessHeap(), 0, raw);
}

// Freeing the old block before storing the new pointer would leave the buffer on freed memory when
// both are the same, so its own block has to be recognised.
TEST(DataBuffer, OwnBlockHandedBackIsNotFreed) {
  DataBuffer a;
  a.append("abcdef", 6);
  a.takeOwnership(a.getData(), 4);  // same block: only the length changes
  EXPECT_EQ(contents(a), (Bytes{'a', 'b', 'c', 'd'}));
  a.borrowData(a.getData() + 1, 2);  // would point into a block it frees: refused
  EXPECT_EQ(contents(a), (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_FALSE(a.isBorrowed());
}

// Dropping the target's block first would lose the data before it was read, as source and target
// are one object.
TEST(DataBuffer, MoveFromItselfKeepsTheData) {
  DataBuffer a;
  a.append("abc", 3);
  a.moveFrom(a);
  a.takeData(&a);
  EXPECT_EQ(contents(a), (Bytes{'a', 'b', 'c'}));
}

TEST(DataBuffer, BorrowedBlockIsCopiedOnAppendAndNeverWrittenByIt) {
  uint8_t caller[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  DataBuffer b;
  b.borrowData(caller, 10);
  EXPECT_EQ(b.getData(), caller);
  EXPECT_TRUE(b.isBorrowed());
  b.append("\xFF", 1);
  EXPECT_NE(b.getData(), caller);
  EXPECT_FALSE(b.isBorrowed());
  EXPECT_EQ(b.getSize(), 11u);
  // The growth step is added to the borrowed size: 10 + 20000.
  EXPECT_EQ(b.getCapacity(), 20010u);
  EXPECT_EQ(b.getData()[10], 0xFF);
  EXPECT_EQ(std::memcmp(b.getData(), caller, 10), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(caller[i], i);

  // In-place operations do write into a borrowed block; destruction never frees it.
  {
    DataBuffer v;
    v.borrowData(caller, 10);
    v.replaceByte(3, 0x33);
  }
  EXPECT_EQ(caller[3], 0x33);
}

TEST(DataBuffer, AccessorsAndSizeControl) {
  DataBuffer b;
  EXPECT_EQ(b.getDataAt(0), nullptr);
  b.append("abcdef", 6);
  EXPECT_EQ(*b.getDataAt(5), 'f');
  // The limit is the size, not the capacity: index 6 lies inside the 20000-byte block but past the
  // six bytes of content.
  EXPECT_EQ(b.getDataAt(6), nullptr);
  EXPECT_EQ(b.getDataAt(-1), nullptr);
  // The return value is the new size: 6 - 2 = 4. Taking 100 from 4 stops at 0 instead of wrapping
  // round.
  EXPECT_EQ(b.shorten(2), 4u);
  EXPECT_EQ(b.shorten(100), 0u);
  EXPECT_EQ(b.getCapacity(), 20000u);
}

TEST(DataBuffer, AppendFamily) {
  DataBuffer src;
  src.append("0123456789", 10);
  DataBuffer b;
  b.appendRange(src, 7, 100);  // clipped
  b.appendRange(src, 10, 1);   // at the end: nothing
  b.appendRange(src, 2, 3);
  EXPECT_EQ(contents(b), (Bytes{'7', '8', '9', '2', '3', '4'}));

  DataBuffer empty;
  b.appendDb(empty);
  StringBuffer sb("xy");
  b.appendSb(sb);
  StringBuffer none;
  b.appendSb(none);
  EXPECT_EQ(contents(b), (Bytes{'7', '8', '9', '2', '3', '4', 'x', 'y'}));

  DataBuffer w;
  w.appendWideStr(u"a\u00e9");
  // A null string counts as empty and still adds a two-byte terminator. The total is 4 bytes of
  // text, 2 for its own terminator and 2 for this one.
  w.appendWideStr(nullptr);
  Bytes expected{'a', 0, 0xE9, 0, 0, 0, 0, 0};
  EXPECT_EQ(contents(w), expected);
}

TEST(DataBuffer, AppendsOfItsOwnBytesActAsCopies) {
  // Repeated until the block must move, so that the source moves with it.
  DataBuffer b;
  b.append("abc", 3);
  std::string expect = "abc";
  // Sixteen doublings turn 3 bytes into 196608. The 13th needs 24576 bytes, more than the first
  // block of 20000, so from then on a source pointer taken before the growth could point into the
  // old block.
  for (int i = 0; i < 16; ++i) {
    b.appendDb(b);
    expect += expect;
  }
  ASSERT_EQ(b.getSize(), expect.size());
  EXPECT_EQ(std::memcmp(b.getData(), expect.data(), expect.size()), 0);

  DataBuffer e;
  e.appendExact("xyz", 3);  // full block
  e.append(e.getData() + 1, 2);
  e.appendRange(e, 0, 1);
  // The content is now xyzyzx, and offset 3 gives yz. Those two bytes must be taken before the
  // shift that makes room at the front moves them.
  e.prepend(e.getData() + 3, 2);
  EXPECT_EQ(contents(e), (Bytes{'y', 'z', 'x', 'y', 'z', 'y', 'z', 'x'}));
}

// A count reaching past the end is clipped, so offset 3 with count 100 leaves "012". An offset
// outside the content, including one equal to the size, or a count below one changes nothing.
TEST(DataBuffer, RemoveChunk) {
  struct Case {
    int offset, count;
    const char* left;
  } cases[] = {
      {3, 100, "012"}, {12, 5, "0123456789"}, {-1, 2, "0123456789"}, {2, 0, "0123456789"},
      {2, -3, "0123456789"}, {10, 1, "0123456789"}, {0, 10, ""}, {4, 3, "0123789"}, {0, 1, "123456789"},
  };
  for (const Case& c : cases) {
    DataBuffer b;
    b.append("0123456789", 10);
    b.removeChunk(c.offset, c.count);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()), c.left)
        << c.offset << "," << c.count;
  }
}

// Each full group of four bytes is reversed. A remainder of two or three is reversed within
// itself, so 5, 6, 7 becomes 7, 6, 5, and a single byte stays put.
TEST(DataBuffer, ByteSwap4) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, {4, 3, 2, 1, 7, 6, 5}},
      {{1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 6, 5}},
      {{1, 2, 3, 4, 5}, {4, 3, 2, 1, 5}},
      {{1}, {1}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
  };
  for (const Case& c : cases) {
    DataBuffer b;
    fill(b, c.in);
    b.byteSwap4();
    EXPECT_EQ(contents(b), c.out);
  }
}

TEST(DataBuffer, Utf16Operations) {
  DataBuffer b;
  b.appendWideStr(u"a/b");
  ASSERT_EQ(b.getSize(), 8u);
  b.truncateAtWideChar(u'/');
  // The cut leaves a terminator where the slash was: the zero unit at bytes 2 and 3 stays, and the
  // size drops from 8 to 4.
  EXPECT_EQ(contents(b), (Bytes{'a', 0, 0, 0}));

  DataBuffer c;
  c.appendWideStr(u"x.y.z");
  c.truncateAtWideChar(u'q');  // no match: unchanged
  c.truncateAtWideChar(0);
  // Twelve bytes are five units and the terminator, two bytes each.
  EXPECT_EQ(c.getSize(), 12u);
  c.replaceWideChar(u'.', u'/');
  c.replaceWideChar(u'x', 0);  // zero: nothing
  c.replaceWideChar(0, u'x');
  DataBuffer expected;
  expected.appendWideStr(u"x/y/z");
  EXPECT_EQ(contents(c), contents(expected));

  // An odd trailing byte is not a unit; a unit split across an odd offset is never looked at.
  DataBuffer odd;
  odd.append("/\0/", 3);
  odd.truncateAtWideChar(u'/');
  // The match is at offset 0, so a single unit is left, as the terminator was in the a/b case.
  EXPECT_EQ(odd.getSize(), 2u);
}

TEST(DataBuffer, Queries) {
  DataBuffer b;
  // With no bytes at all, none is above 0x7F, so an empty buffer counts as 7-bit.
  EXPECT_TRUE(b.is7bit());
  EXPECT_FALSE(b.containsByte(0));
  b.append("\x01\x7F", 2);
  EXPECT_TRUE(b.is7bit());
  EXPECT_TRUE(b.containsByte(0x7F));
  EXPECT_FALSE(b.containsByte(0x80));
  b.appendByte(0x80);
  EXPECT_FALSE(b.is7bit());
  b.replaceByte(0x80, 0x00);
  EXPECT_TRUE(b.containsByte(0));
  EXPECT_TRUE(b.is7bit());
}

TEST(DataBuffer, ToHexAgainstPython) {
  DataBuffer b;
  b.append("\x00\xAB\x7F", 3);
  StringBuffer out("pre:");
  // The digits are added after the existing text, which stays.
  b.toHex(out);
  EXPECT_STREQ(out.getString(), "pre:00AB7F");

  DataBuffer none;
  StringBuffer o2;
  none.toHex(o2);
  EXPECT_EQ(o2.getSize(), 0);

  // Long enough to cross the 500-character pieces.
  std::mt19937 rng(42);
  // 1234 bytes make 2468 digits: four full pieces and one of 468. The fixed seed gives the same
  // bytes on each run.
  std::string raw(1234, '\0');
  for (char& c : raw) c = static_cast<char>(rng());
  DataBuffer big;
  big.append(raw.data(), static_cast<uint32_t>(raw.size()));
  StringBuffer hex;
  big.toHex(hex);
  auto py = zvtest::runPython("import sys,binascii;sys.stdout.write(binascii.hexlify(sys.stdin.buffer.read()).decode().upper())", raw);
  ASSERT_EQ(py.exitCode, 0);
  EXPECT_EQ(std::string(hex.getString()), py.out);
}

// Schemes 0 and 1 end in a count byte, so they add a whole block when the size already fits;
// schemes 2, 3 and 4 then add nothing. A block size of 12 acts as 16, which is why 5 bytes gain
// 11. Scheme numbers outside 0 to 4 leave the buffer alone in these rows.
TEST(DataBuffer, PadForCipherTable) {
  struct Case {
    int scheme, blockSize;
    uint32_t size;
    uint32_t added;
    int fillValue;  // -1: random bytes (only the count checked)
  } cases[] = {
      {0, 8, 8, 8, 8},     {0, 8, 5, 3, 3},      {0, 12, 5, 11, 11}, {0, 16, 16, 16, 16}, {1, 8, 5, 3, -1},
      {1, 8, 8, 8, -1},    {2, 8, 5, 3, -1},     {2, 16, 16, 0, 0},  {3, 16, 16, 0, 0},   {3, 8, 1, 7, 0},
      {4, 16, 3, 13, 0x20}, {4, 8, 16, 0, 0},    {7, 8, 5, 0, 0},    {-1, 8, 5, 0, 0},
  };
  for (const Case& c : cases) {
    DataBuffer b;
    Bytes base(c.size, 0xEE);
    fill(b, base);
    b.padForCipher(c.scheme, c.blockSize);
    ASSERT_EQ(b.getSize(), c.size + c.added) << c.scheme << "/" << c.blockSize << "/" << c.size;
    if (c.added == 0) continue;
    // The other pad bytes are random here, but the last one must hold the count for unpadCipher to
    // read.
    if (c.scheme == 1) {
      EXPECT_EQ(b.getData()[b.getSize() - 1], c.added);
    }
    if (c.fillValue >= 0) {
      for (uint32_t i = c.size; i < b.getSize(); ++i) EXPECT_EQ(b.getData()[i], c.fillValue);
    }
  }
}

TEST(DataBuffer, RandomPaddingUsesLowBytesOfCrtRand) {
  // Seeding twice with the same value replays the sequence. Padding 2 bytes to 8 takes six
  // numbers, one for each byte; an extra draw inside padForCipher would shift the sequence and
  // show up here.
  crt_srand(7);
  Bytes expected;
  for (int i = 0; i < 6; ++i) expected.push_back(static_cast<uint8_t>(crt_rand() & 0xFF));
  crt_srand(7);
  DataBuffer b;
  b.append("ab", 2);
  b.padForCipher(2, 8);
  EXPECT_EQ(Bytes(b.getData() + 2, b.getData() + 8), expected);
}

TEST(DataBuffer, PkcsPaddingMatchesOpenSsl) {
  // AES-ECB with padding on, decrypted with padding off, shows OpenSSL's padded plaintext.
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Lengths 0 to 40 pass through 0, 16 and 32, where a full block of padding is added, and all the
  // partial blocks between.
  for (int len = 0; len <= 40; ++len) {
    Bytes plain(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 31);
    // The spare room covers the added padding block and the extra block that OpenSSL may need
    // while decrypting.
    Bytes cipher(static_cast<size_t>(len) + 32), padded(static_cast<size_t>(len) + 48);
    int n1 = 0, n2 = 0, m1 = 0, m2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(ctx, cipher.data(), &n1, plain.data(), len);
    EVP_EncryptFinal_ex(ctx, cipher.data() + n1, &n2);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // With padding left on, OpenSSL would strip the very bytes this test compares.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, padded.data(), &m1, cipher.data(), n1 + n2);
    EVP_DecryptFinal_ex(ctx, padded.data() + m1, &m2);
    EVP_CIPHER_CTX_free(ctx);
    padded.resize(static_cast<size_t>(m1 + m2));

    DataBuffer b;
    fill(b, plain);
    b.padForCipher(0, 16);
    EXPECT_EQ(contents(b), padded) << len;
    LogNull log;
    EXPECT_TRUE(b.unpadCipher(0, 16, log));
    EXPECT_EQ(contents(b), plain) << len;
  }
}

// Schemes 0 and 1 take the count from the last byte. It must be at least 1 and no more than the
// block size or the content; scheme 0 also compares each pad byte with it. In the first row the 3
// removes three of five bytes. The content needn't be a whole number of blocks, and an empty
// buffer succeeds.
TEST(DataBuffer, UnpadChecksThePadding) {
  struct Case {
    int scheme, blockSize;
    Bytes in;
    bool ok;
    size_t left;
  } cases[] = {
      {0, 8, {9, 9, 3, 3, 3}, true, 2},
      {0, 8, {9, 9, 9, 2, 3}, false, 5},            // a pad byte differs from the count
      {0, 16, Bytes(10, 0xFF), false, 10},          // count beyond the block
      {0, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, 10},  // 10 > block of 8
      {0, 8, {5, 5, 5}, false, 3},                  // count beyond the content
      {0, 8, {7, 0}, false, 2},                     // zero count
      {1, 8, {0xAA, 0xBB, 3}, true, 0},              // random pad bytes are not checked
      {1, 8, {0xAA, 0xBB, 9}, false, 3},
      {3, 8, {1, 0, 0}, true, 3},                   // zero, space, random padding stay
      {4, 8, {1, 0x20}, true, 2},
      {0, 8, {}, true, 0},
  };
  for (const Case& c : cases) {
    DataBuffer b;
    fill(b, c.in);
    ErrorCounter log;
    EXPECT_EQ(b.unpadCipher(c.scheme, c.blockSize, log), c.ok);
    EXPECT_EQ(b.getSize(), c.left);
    EXPECT_EQ(log.errors, c.ok ? 0 : 1);
    if (!c.ok) {
      // A refused buffer keeps its bytes as well as its size.
      EXPECT_EQ(contents(b), c.in);
    }
  }
}

TEST_F(DataBufferSeam, FailedGrowthEmptiesTheBuffer) {
  DataBuffer b;
  // appendExact leaves no spare room, so the append below has to allocate. After a plain append
  // the extra byte would fit and nothing would fail.
  b.appendExact("abc", 3);
  zvseam::failAllocationsAfter(0);
  b.append("d", 1);
  EXPECT_EQ(b.getData(), nullptr);
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_EQ(b.getCapacity(), 0u);
  EXPECT_FALSE(b.ensureCapacity(5));
  b.appendByte(1);
  b.prepend("x", 1);
  b.padForCipher(0, 8);
  EXPECT_EQ(b.getSize(), 0u);

  // A constructor whose allocation fails must not report the capacity it was asked for.
  DataBuffer sized(100);
  EXPECT_EQ(sized.getData(), nullptr);
  EXPECT_EQ(sized.getCapacity(), 0u);

  // A borrowed block is left alone when its owned copy can't be made.
  uint8_t caller[4] = {1, 2, 3, 4};
  DataBuffer v;
  v.borrowData(caller, 4);
  v.appendByte(5);
  EXPECT_EQ(v.getData(), nullptr);
  EXPECT_EQ(caller[3], 4);

  // An earlier failure doesn't stick: once allocation works again, the emptied buffer accepts data
  // as a new one would.
  zvseam::failAllocationsAfter(-1);
  b.append("ok", 2);
  EXPECT_EQ(contents(b), (Bytes{'o', 'k'}));
}

TEST(DataBuffer, SizesBeyond32BitsAreRefused) {
  // A borrowed block claiming nearly 4 GiB: growth would overflow the 32-bit size,
  // so nothing is allocated, copied or written.
  uint8_t small[16] = {};
  const uint32_t huge = 0xFFFFFFF0u;
  DataBuffer b;
  b.borrowData(small, huge);
  // 0xFFFFFFF0 + 19 is 0x100000003, which would wrap to 3 in 32 bits. A block of that size would
  // be far too small for the copy that follows.
  b.append("0123456789abcdefXYZ", 19);
  b.appendExact("0123456789abcdefXYZ", 19);
  b.prepend("0123456789abcdefXYZ", 19);
  b.appendByte(1);  // 0xFFFFFFF0 + 10000 does not fit either
  EXPECT_EQ(b.getSize(), huge);
  EXPECT_EQ(b.getData(), small);
  EXPECT_TRUE(b.isBorrowed());
  b.releaseData();
}

TEST(DataBufferDeathTest, WrongValidityMarkerStopsTheProcess) {
  // This style starts the test program afresh for the child instead of only forking, so the child
  // doesn't depend on threads the parent may have running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process. The object is built in raw storage so that its bytes
  // can be searched, and the search skips the vptr and serial because either could hold 0xDB by
  // chance.
  EXPECT_DEATH(
      {
        alignas(DataBuffer) unsigned char raw[sizeof(DataBuffer)];
        DataBuffer* b = new (raw) DataBuffer;
        // The marker is the first byte after the object root (vptr and serial) that holds 0xDB.
        unsigned char* p = raw + sizeof(void*) + sizeof(uint32_t);
        while (*p != 0xDB) ++p;
        *p = 0x00;
        b->append("x", 1);
      },
      "bad validity marker");
}
