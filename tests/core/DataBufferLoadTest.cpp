/*
 * Loads files from disk into a DataBuffer and checks the bytes, the size and the log lines written
 * on failure. Buffers are mostly filled beforehand, so a size of zero after a failed load shows
 * that the old content was dropped. Failing reads and allocations are injected through zvseam, and
 * the huge files are sparse.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/DataBuffer.h"
#include "core/FileTestSupport.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

using zvfiletest::FileTest;
using zvfiletest::python;
using zvfiletest::RecordingLog;

namespace {
std::string sha256Of(const DataBuffer& db) {
  return zvfiletest::sha256OfBytes(std::string(reinterpret_cast<const char*>(db.getData()), db.getSize()));
}

// Old content that a load has to replace when it succeeds and drop when it fails.
void fill(DataBuffer& db) { db.append("previous", 8); }
}  // namespace

TEST_F(FileTest, LoadedFilesRoundTripBySha256) {
  const std::string names[] = {dir.file("plain.bin"), dir.file("caf\xC3\xA9.bin"), dir.file("\xD0\xB4\xD0\xB0.bin")};
  for (const std::string& n : names) {
    const std::string want = zvfiletest::pythonRandomFile(n, 1234567);
    DataBuffer db;
    fill(db);
    RecordingLog log;
    ASSERT_TRUE(db.loadFile(n.c_str(), &log)) << n << "\n" << log.all();
    ASSERT_EQ(db.getSize(), 1234567u);
    EXPECT_EQ(sha256Of(db), want) << n;
    // Four zero bytes stay after the data.
    ASSERT_GE(db.getCapacity(), db.getSize() + 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(db.getData()[db.getSize() + i], 0);
  }
  // Each byte becomes one UTF-16 unit, which is right only for ASCII, so the plain name is used
  // here.
  const std::u16string wide(names[0].begin(), names[0].end());
  DataBuffer w;
  ASSERT_TRUE(w.loadFileW(wide.c_str(), nullptr));
  EXPECT_EQ(w.getSize(), 1234567u);
  DataBuffer a;
  ASSERT_TRUE(a.loadFileA(names[0].c_str(), nullptr));
  EXPECT_EQ(a.getSize(), 1234567u);
}

TEST_F(FileTest, LoadingEmptyAndMissingFiles) {
  const std::string empty = dir.file("empty");
  zvfiletest::sparseFile(empty, 0);
  DataBuffer db;
  fill(db);
  // An empty file is a successful load, unlike a missing one, though both leave a size of zero.
  EXPECT_TRUE(db.loadFile(empty.c_str(), nullptr));
  EXPECT_EQ(db.getSize(), 0u);

  fill(db);
  RecordingLog log;
  EXPECT_FALSE(db.loadFile(dir.file("missing").c_str(), &log));
  EXPECT_EQ(db.getSize(), 0u);
  EXPECT_TRUE(log.has("H:WindowsError=0x2")) << log.all();
  fill(db);
  EXPECT_FALSE(db.loadFile(dir.file("\xD0\xB4-missing").c_str(), nullptr));
  EXPECT_EQ(db.getSize(), 0u);
}

// Files of 4 GiB and more can't be held in the 32-bit size: refused with a
// logged error, no allocation tried and nothing wrapped.
TEST_F(FileTest, FilesTooLargeForTheBufferAreRefused) {
  struct Case {
    std::string name;
    unsigned long long size;
  } cases[] = {
      {dir.file("four.bin"), 1ull << 32},
      {dir.file("five.bin"), (5ull << 30) + 1},
      {dir.file("\xD0\xB4-five.bin"), (5ull << 30) + 1},
      {dir.file("edge.bin"), (1ull << 32) - 2},  // fits the size but not the four zero bytes after it
  };
  // Cut to 32 bits, 4 GiB would become 0 and 5 GiB + 1 would become 1 GiB + 1, both of which look
  // loadable. For edge.bin, 4294967294 + 4 would wrap to 2.
  for (const Case& c : cases) {
    zvfiletest::sparseFile(c.name, c.size);
    DataBuffer db;
    fill(db);
    RecordingLog log;
    EXPECT_FALSE(db.loadFile(c.name.c_str(), &log)) << c.name;
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_TRUE(log.has("E:Out of memory for data buffer")) << log.all();
    EXPECT_TRUE(log.has("D:fileSize=" + std::to_string(c.size))) << log.all();
  }
}

TEST_F(FileTest, FailedAndShortReads) {
  const std::string path = dir.file("r.bin");
  zvfiletest::pythonRandomFile(path, 5000);
  zvseam::injectFileError(zvseam::FileCall::Read, ERROR_READ_FAULT, 1);
  DataBuffer db;
  RecordingLog log;
  EXPECT_FALSE(db.loadFile(path.c_str(), &log));
  EXPECT_TRUE(log.has("E:Failed to read the entire file")) << log.all();
  EXPECT_TRUE(log.has("D:filename=" + path)) << log.all();
  EXPECT_TRUE(log.hasPrefix("D:current_dir="));

  const std::string wide = dir.file("\xD0\xB4.bin");
  zvfiletest::pythonRandomFile(wide, 5000);
  zvseam::injectFileError(zvseam::FileCall::Read, ERROR_READ_FAULT, 1);
  RecordingLog wideLog;
  EXPECT_FALSE(db.loadFile(wide.c_str(), &wideLog));
  EXPECT_TRUE(wideLog.has("E:Failed to read the entire file")) << wideLog.all();
  // The current directory is logged for the plain ASCII name above but not for this Cyrillic one.
  EXPECT_FALSE(wideLog.hasPrefix("D:current_dir="));

  // Every allocation failing in turn: the load fails cleanly until the
  // buffer's own block is the one refused, then it succeeds.
  bool sawOutOfMemory = false;
  bool loaded = false;
  for (long long k = 0; k < 400 && !loaded; ++k) {
    DataBuffer each;
    RecordingLog oom;
    // The first k allocations succeed and the next one fails, so each round gets one allocation
    // further into the load.
    zvseam::failAllocationsAfter(k);
    loaded = each.loadFile(path.c_str(), &oom);
    zvseam::failAllocationsAfter(-1);
    if (!loaded) {
      EXPECT_EQ(each.getSize(), 0u);
      // An allocation refused elsewhere fails the load without this error line. When the line is
      // there, the file size must be logged with it.
      if (oom.has("E:Out of memory")) sawOutOfMemory = oom.has("D:fileSize=5000");
    }
  }
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(sawOutOfMemory);
}
