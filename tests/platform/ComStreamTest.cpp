/*
 * Drives an in-memory IStream through two tests, one where the stream allocates its own global
 * block and one where the caller supplies it. Reads, writes and seeks share one stream position,
 * so each step depends on where the last one left it. The sizeOf helper reads the length through
 * Stat, which does not move that position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/WinGlobal.h"
#include "platform/com/ComStream.h"

namespace {

LARGE_INTEGER at(long long v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}

ULONGLONG sizeOf(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, STGTY_STREAM);
  return st.cbSize.QuadPart;
}

TEST(MemoryStreamTest, WritesReadsSeeksAndGrows) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  EXPECT_EQ(sizeOf(s), 0u);
  ULONG n = 0;
  ASSERT_EQ(s->Write("hello", 5, &n), S_OK);
  EXPECT_EQ(n, 5u);
  ULARGE_INTEGER pos;
  // Position 5 minus 2 gives 3, so the 16-byte read below gets only the 2 bytes left and still
  // returns S_OK.
  ASSERT_EQ(s->Seek(at(-2), STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 3u);
  char buf[16] = {};
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  ASSERT_EQ(s->Read(buf, 4, &n), S_OK);  // at the end: nothing, no error
  EXPECT_EQ(n, 0u);
  // A write past the end fills the gap with zeros.
  ASSERT_EQ(s->Seek(at(3), STREAM_SEEK_END, &pos), S_OK);
  // The position is 5 + 3 = 8, so this one byte makes the size 9, with bytes 5 to 7 as the gap.
  ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
  EXPECT_EQ(sizeOf(s), 9u);
  ASSERT_EQ(s->Seek(at(0), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Read(buf, 16, &n), S_OK);
  // The explicit length keeps the embedded zeros, which would otherwise end the literal at
  // "hello".
  EXPECT_EQ(std::string(buf, n), std::string("hello\0\0\0!", 9));
  EXPECT_EQ(s->Seek(at(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(at(0), 7, nullptr), STG_E_INVALIDFUNCTION);
  ULARGE_INTEGER size;
  size.QuadPart = 2;
  ASSERT_EQ(s->SetSize(size), S_OK);
  EXPECT_EQ(sizeOf(s), 2u);
  size.QuadPart = 0x80000000u;
  EXPECT_EQ(s->SetSize(size), STG_E_MEDIUMFULL);
  EXPECT_EQ(s->Write(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);

  IStream* other = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &other), S_OK);
  // CopyTo starts at the current position, so without the rewind the two remaining bytes would not
  // be copied.
  ASSERT_EQ(s->Seek(at(0), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER all, read, written;
  all.QuadPart = 100;
  ASSERT_EQ(s->CopyTo(other, all, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 2u);
  EXPECT_EQ(written.QuadPart, 2u);
  EXPECT_EQ(sizeOf(other), 2u);
  IStream* clone = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
  other->Release();
  s->Release();
}

TEST(MemoryStreamTest, WorksOverAGivenBlockAndLeavesItWhenAskedTo) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(block, nullptr);
  std::memcpy(GlobalLock(block), "data", 4);
  GlobalUnlock(block);
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, &s), S_OK);
  EXPECT_EQ(sizeOf(s), 4u);
  char buf[4];
  ULONG n = 0;
  ASSERT_EQ(s->Read(buf, 4, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "data");
  // The read left the position at 4, so this appends and the block must grow under the same
  // handle.
  ASSERT_EQ(s->Write("+more", 5, nullptr), S_OK);
  HGLOBAL same = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s, &same), S_OK);
  EXPECT_EQ(same, block);
  s->Release();
  ASSERT_GE(GlobalSize(block), 9u);  // the block outlives the stream
  EXPECT_EQ(std::memcmp(GlobalLock(block), "data+more", 9), 0);
  // GlobalUnlock returns FALSE once the lock count reaches zero, so the stream left no lock of its
  // own behind.
  EXPECT_EQ(GlobalUnlock(block), FALSE);
  EXPECT_EQ(GlobalFree(block), nullptr);

  int notABlock = 0;
  EXPECT_EQ(CreateStreamOnHGlobal(&notABlock, FALSE, &s), E_INVALIDARG);
  EXPECT_EQ(GlobalFree(&notABlock), &notABlock);
  EXPECT_EQ(GlobalAlloc(GMEM_FIXED, SIZE_T(0x80000000u)), nullptr);
}

}  // namespace
