/*
 * Checks what FileInfo reports about a path: its size, attributes and times, and the flags for a
 * missing or refused file. The tests work in the fixture's temporary directory, where Python
 * creates the files and supplies the expected write times. Failures are checked through the flags
 * and, where a log is passed, through the lines it recorded. Open errors are injected, and the
 * fixture's TearDown clears them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/FileInfo.h"
#include "core/FileTestSupport.h"
#include "core/XString.h"
#include "platform/TestSeams.h"
#include "platform/WinFile.h"

using zvfiletest::FileTest;
using zvfiletest::python;
using zvfiletest::RecordingLog;

namespace {
// The cast must come before the shift, because dwHighDateTime has only 32 bits and shifting it by
// 32 at that width is undefined.
uint64_t ft(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// The file's last write time as a local FILETIME, from Python: the time in
// 100 ns units since 1601 shifted by the zone offset in force now.
uint64_t localWriteTime(const std::string& path) {
  // The offset is in seconds, so it is multiplied by 10**7: one hour east of UTC adds 36000000000
  // units. stoull throws if the script printed no number.
  return std::stoull(python("import os, sys, time\nst = os.stat(sys.stdin.read())\n"
                            "print(st.st_mtime_ns // 100 + 116444736000000000 + time.localtime().tm_gmtoff * 10**7)",
                            path));
}
}  // namespace

TEST_F(FileTest, FileInfoOfAFileAndADirectory) {
  const std::string names[] = {dir.file("info.bin"), dir.file("\xD0\xB4\xD0\xB0.bin")};
  for (const std::string& path : names) {
    zvfiletest::sparseFile(path, (5ull << 30) + 7);
    // Both times are whole multiples of 100 ns, the step of a FILETIME, so the write time can be
    // compared exactly.
    python("import os, sys\nos.utime(sys.stdin.read(), ns=(1500000000123456700, 1600000000765432100))", path);
    FileInfo info;
    RecordingLog log;
    ASSERT_TRUE(info.loadFileInfo(path.c_str(), &log)) << log.all();
    EXPECT_FALSE(info.isDirectory);
    EXPECT_FALSE(info.notFound);
    EXPECT_EQ(info.size, (5ull << 30) + 7);
    // 5 * 2^30 + 7 is 0x140000007, so the low 32 bits are 0x40000007.
    EXPECT_EQ(info.sizeLow, 0x40000007u);
    EXPECT_EQ(info.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_STREQ(info.name.getString(), path.c_str());
    EXPECT_EQ(ft(info.lastWriteTime), localWriteTime(path));
    EXPECT_NE(ft(info.lastAccessTime), 0u);
    EXPECT_TRUE(log.lines.empty()) << log.all();
  }

  FileInfo d;
  ASSERT_TRUE(d.loadFileInfo(dir.path().c_str(), nullptr));
  EXPECT_TRUE(d.isDirectory);
  EXPECT_TRUE(d.attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(ft(d.lastWriteTime), localWriteTime(dir.path()));
}

TEST_F(FileTest, FileInfoOfAMissingFile) {
  const std::string ansi = dir.file("missing.txt");
  FileInfo info;
  RecordingLog log;
  EXPECT_FALSE(info.loadFileInfo(ansi.c_str(), &log));
  EXPECT_TRUE(info.notFound);
  EXPECT_FALSE(info.accessDenied);
  EXPECT_TRUE(log.has("E:loadFileInfoAnsi failed: cannot get attributes")) << log.all();
  EXPECT_TRUE(log.has("E:File does not exist."));
  EXPECT_TRUE(log.hasPrefix("D:curDir="));
  EXPECT_TRUE(log.has("D:filename=" + ansi));

  // The non-ASCII name also ends in notFound, but without the loadFileInfoAnsi message that the
  // ASCII name produced.
  FileInfo wide;
  RecordingLog wideLog;
  EXPECT_FALSE(wide.loadFileInfo(dir.file("\xD0\xB4.txt").c_str(), &wideLog));
  EXPECT_TRUE(wide.notFound);
  EXPECT_TRUE(wideLog.has("E:File does not exist.")) << wideLog.all();
  EXPECT_FALSE(wideLog.has("E:loadFileInfoAnsi failed: cannot get attributes"));

  FileInfo none;
  RecordingLog noName;
  EXPECT_FALSE(none.loadFileInfo(nullptr, &noName));
  EXPECT_FALSE(none.loadFileInfoAnsi(nullptr, &noName));
  EXPECT_TRUE(noName.has("E:loadFileInfoAnsi failed: no filename"));
}

TEST_F(FileTest, FileInfoOfAFileThatCantBeOpened) {
  const std::string path = dir.file("locked.txt");
  zvfiletest::sparseFile(path, 10);
  // The file does exist, so notFound must stay false. The injected error stays in force for both
  // loads that follow.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_ACCESS_DENIED, -1, "locked");
  FileInfo info;
  RecordingLog log;
  EXPECT_FALSE(info.loadFileInfo(path.c_str(), &log));
  EXPECT_TRUE(info.accessDenied);
  EXPECT_FALSE(info.notFound);
  EXPECT_TRUE(log.has("E:loadFileInfoAnsi failed: cannot open for reading")) << log.all();
  // Refused access is noticed without a log as well.
  FileInfo quiet;
  EXPECT_FALSE(quiet.loadFileInfo(path.c_str(), nullptr));
  EXPECT_TRUE(quiet.accessDenied);

  // A different open error still fails the load but must leave accessDenied clear.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_SHARING_VIOLATION, -1, "locked");
  FileInfo held;
  EXPECT_FALSE(held.loadFileInfo(path.c_str(), nullptr));
  EXPECT_FALSE(held.accessDenied);
}
