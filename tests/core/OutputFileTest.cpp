/*
 * Checks an output that writes through a Windows file handle: how it tracks its position and
 * highest written end, how it treats short, oversized and aborted writes, and who closes the
 * handle. Most tests build the output on a handle the fixture opened, write, and then read the
 * file back by its path to compare the real bytes. Disk and open errors are injected through test
 * seams, which TearDown clears so that they cannot reach the next test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/OutputFile.h"
#include "core/ProgressMonitor.h"
#include "core/StreamTestSupport.h"
#include "platform/TestSeams.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

using streamtest::pattern;
using streamtest::RecordingLog;
using streamtest::ScriptedSink;

namespace {

// A file that cannot be opened reads as an empty string, so the comparison fails instead of
// throwing.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("out.bin"); }
  void TearDown() override {
    zvseam::clearFileFaults();
    zvseam::useRealClock();
    // An output built on an existing handle leaves it open, so the fixture closes it. This happens
    // before dir is destroyed, while the file still exists.
    for (HANDLE h : handles) CloseHandle(h);
  }
  HANDLE openRw(const std::string& p) {
    // Sharing for reading lets readAll open the file while this handle is still in use;
    // CREATE_ALWAYS makes it start empty.
    HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    handles.push_back(h);
    return h;
  }
  zvtest::TempDir dir;
  std::string path;
  std::vector<HANDLE> handles;
};

}  // namespace

TEST_F(OutputFileTest, WritesTrackPositions) {
  OutputFile out(openRw(path), 0, path.c_str());
  const std::string a = pattern(1000, 1), b = pattern(300, 2);
  // 100 elements of 10 bytes: write answers in elements, tell in bytes.
  EXPECT_EQ(out.write(a.data(), 10, 100, nullptr, nullptr), 100u);
  EXPECT_EQ(out.tell(), 1000u);
  EXPECT_EQ(out.getEndPosition(), 1000u);

  // Overwrite inside: the end position stays the highest written.
  ASSERT_TRUE(out.seek(200));
  EXPECT_EQ(out.writeBytes(b.data(), 1, 300, nullptr), 300u);
  EXPECT_EQ(out.tell(), 500u);
  EXPECT_EQ(out.getEndPosition(), 1000u);

  ASSERT_TRUE(out.seekToEnd());
  EXPECT_EQ(out.tell(), 1000u);
  EXPECT_EQ(out.write("!", 1, 1, nullptr, nullptr), 1u);

  // Rewind moves only; the file keeps what it holds.
  out.rewind();
  EXPECT_EQ(out.tell(), 0u);
  EXPECT_EQ(out.write("XY", 1, 2, nullptr, nullptr), 2u);

  // Replays the same writes on a string: 300 bytes at 200, one at the end, two at the front, 1001
  // in all.
  std::string expected = a;
  expected.replace(200, 300, b);
  expected += "!";
  expected.replace(0, 2, "XY");
  EXPECT_EQ(readAll(path), expected);
}

TEST_F(OutputFileTest, SeekToEndFollowsAFileLongerThanWhatWasWritten) {
  {
    std::ofstream f(path, std::ios::binary);
    f << "existing content";
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  handles.push_back(h);
  // This output has written nothing yet, so the end position 16 has to come from the file itself.
  OutputFile out(h, 0, nullptr);
  ASSERT_TRUE(out.seekToEnd());
  EXPECT_EQ(out.tell(), 16u);
  EXPECT_EQ(out.write("+", 1, 1, nullptr, nullptr), 1u);
  EXPECT_EQ(out.tell(), 17u);
  EXPECT_EQ(readAll(path), "existing content+");
}

TEST_F(OutputFileTest, SeekPast4GiBMovesTheFilePointer) {
  OutputFile out(openRw(path), 0, nullptr);
  // 2^32 needs more than 32 bits; a seek that lost the upper half would land at 0.
  ASSERT_TRUE(out.seek(0x100000000ull));
  EXPECT_EQ(out.tell(), 0x100000000ull);
  EXPECT_EQ(out.write("z", 1, 1, nullptr, nullptr), 1u);
  EXPECT_EQ(out.tell(), 0x100000001ull);
  // Python steps back one byte from the end, so the check need not read 4 GiB. One byte written at
  // 2^32 gives a size of 4294967297.
  zvtest::ProcessResult r =
      zvtest::runPython("import os; p = input(); f = open(p, 'rb'); f.seek(-1, 2); print(os.path.getsize(p), f.read())",
                        path + "\n");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "4294967297 b'z'\n");
}

TEST_F(OutputFileTest, ShortWriteCountsWholeElements) {
  OutputFile out(openRw(path), 0, nullptr);
  // Room for 38 of the 40 bytes: nine whole elements of 4 make 36, and two stray bytes follow. The
  // result counts the nine, the position counts all 38, and the next write goes on from there.
  zvseam::diskFullAfter(38);
  const std::string data = pattern(40);
  EXPECT_EQ(out.write(data.data(), 4, 10, nullptr, nullptr), 9u);
  EXPECT_EQ(out.tell(), 38u);  // where the file pointer really is
  zvseam::diskFullAfter(-1);
  EXPECT_EQ(out.write("ab", 1, 2, nullptr, nullptr), 2u);
  EXPECT_EQ(readAll(path), data.substr(0, 38) + "ab");

  zvseam::injectFileError(zvseam::FileCall::Write, ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(out.write("cd", 1, 2, nullptr, nullptr), 0u);
  // 38 + 2 from the write before; the failed one moves nothing.
  EXPECT_EQ(out.tell(), 40u);
}

TEST_F(OutputFileTest, WritesThatCannotBeExpressedWriteNothing) {
  OutputFile out(openRw(path), 0, nullptr);
  ScriptedSink sink;
  ProgressMonitor monitor(&sink, 100);
  out.monitor = &monitor;
  const char x = 'x';
  // 2^16 x 2^16 is 4 GiB: with a 32-bit product it would be a write of 0 bytes.
  EXPECT_EQ(out.write(&x, 0x10000, 0x10000, nullptr, nullptr), 0u);
  // An element size of 2^32 + 1 cut to 32 bits would be 1, and a single byte would be written.
  EXPECT_EQ(out.write64(&x, 0x100000001ull, 1, nullptr, nullptr), 0u);
  EXPECT_EQ(out.write64(&x, 0, 1, nullptr, nullptr), 0u);
  EXPECT_EQ(out.write(nullptr, 1, 1, nullptr, nullptr), 0u);
  EXPECT_EQ(out.write(&x, 1, 0, nullptr, nullptr), 0u);
  // Progress is counted before a write, so impossible requests have to be turned away even
  // earlier.
  EXPECT_EQ(monitor.getDone(), 0);
  EXPECT_EQ(out.tell(), 0u);
  EXPECT_EQ(out.write64(&x, 1, 1, nullptr, nullptr), 1u);
  EXPECT_EQ(readAll(path), "x");
}

TEST_F(OutputFileTest, MonitorCountsAndAborts) {
  zvseam::setFakeClock(5'000'000);
  OutputFile out(openRw(path), 0, nullptr);
  ScriptedSink sink;
  sink.abortAtPercent = 75;
  ProgressMonitor monitor(&sink, 1000);
  out.monitor = &monitor;
  RecordingLog log;
  const std::string data = pattern(250);
  EXPECT_EQ(out.write(data.data(), 1, 250, nullptr, &log), 250u);
  // Five elements of 50 bytes are again 250 bytes, which brings 50 percent: progress counts bytes,
  // not elements.
  EXPECT_EQ(out.write(data.data(), 50, 5, nullptr, &log), 5u);
  // The bytes are counted before the write, so the aborted write writes nothing.
  EXPECT_EQ(out.write(data.data(), 1, 250, nullptr, &log), 0u);
  EXPECT_EQ(sink.percents, (std::vector<int32_t>{25, 50, 75}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I:Aborted by application."}));
  EXPECT_EQ(out.tell(), 500u);
  EXPECT_EQ(readAll(path).size(), 500u);

  // The per-call monitor is not the file output's business.
  ScriptedSink other;
  other.abortAtPercent = 1;
  ProgressMonitor callMonitor(&other, 10);
  out.monitor = nullptr;
  EXPECT_EQ(out.write(data.data(), 1, 10, &callMonitor, &log), 10u);
  EXPECT_TRUE(other.percents.empty());
}

TEST_F(OutputFileTest, WithoutAHandle) {
  OutputFile out(INVALID_HANDLE_VALUE, 0, nullptr);
  EXPECT_EQ(out.write("a", 1, 1, nullptr, nullptr), 0u);
  EXPECT_FALSE(out.seek(0));
  EXPECT_FALSE(out.seekToEnd());
  EXPECT_EQ(out.tell(), 0u);
  out.rewind();
  EXPECT_EQ(out.getDataBuffer(), nullptr);
}

TEST_F(OutputFileTest, Description) {
  StringBuffer d;
  OutputFile noPath(INVALID_HANDLE_VALUE, 0, nullptr);
  noPath.getDescription(d);
  EXPECT_STREQ(d.getString(), "file");
  OutputFile named(INVALID_HANDLE_VALUE, 7, "C:\\data\\report.xml");
  // The buffer still holds the first description; the exact match shows that the text is replaced,
  // not extended.
  named.getDescription(d);
  EXPECT_STREQ(d.getString(), "file: C:\\data\\report.xml");
}

TEST_F(OutputFileTest, CallersHandleStaysOpen) {
  HANDLE h = openRw(path);
  {
    OutputFile out(h, 0, nullptr);
    EXPECT_EQ(out.write("abc", 1, 3, nullptr, nullptr), 3u);
  }
  DWORD n = 0;
  // The raw handle still works after the output is gone, and its file pointer stands behind the
  // three bytes written.
  EXPECT_TRUE(WriteFile(h, "d", 1, &n, nullptr));
  EXPECT_EQ(readAll(path), "abcd");
}

TEST_F(OutputFileTest, OpenOutputFileReplacesTheFile) {
  {
    std::ofstream f(path, std::ios::binary);
    // Much longer than the new text, so leftover bytes would show.
    f << std::string(5000, 'o');
  }
  OutputFile* out = openOutputFile(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->write("new", 1, 3, nullptr, nullptr), 3u);
  StringBuffer d;
  out->getDescription(d);
  EXPECT_EQ(std::string(d.getString()), "file: " + path);
  // Taken before the delete, as the output cannot be asked afterwards.
  HANDLE h = out->getHandle();
  delete out;
  EXPECT_FALSE(CloseHandle(h));  // the output owned it
  EXPECT_EQ(readAll(path), "new");
}

TEST_F(OutputFileTest, AFileThatCannotBeDeletedIsEmptied) {
  {
    std::ofstream f(path, std::ios::binary);
    f << "old contents that are longer than the new ones";
  }
  zvseam::injectFileError(zvseam::FileCall::Delete, ERROR_SHARING_VIOLATION, -1, "out.bin");
  bool ok = false;
  // The handle belongs to the caller. The output built on it below does not close it, so the test
  // does.
  HANDLE h = createOutputFileHandle(path.c_str(), &ok, nullptr);
  ASSERT_TRUE(ok);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    OutputFile out(h, 0, nullptr);
    EXPECT_EQ(out.write("short", 1, 5, nullptr, nullptr), 5u);
  }
  CloseHandle(h);
  EXPECT_EQ(readAll(path), "short");
}

TEST_F(OutputFileTest, OpenFailures) {
  RecordingLog log;
  // Starts true, so the false below must have been written by the failing call.
  bool ok = true;
  // The parent directories do not exist, and opening the file must not create them.
  const std::string bad = dir.file("no/such/dir/x.bin");
  EXPECT_EQ(createOutputFileHandle(bad.c_str(), &ok, &log), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(log.lines.empty());
  // This function reports failure by returning null, also for a null path, and works without a
  // log.
  EXPECT_EQ(openOutputFile(bad.c_str(), nullptr), nullptr);
  EXPECT_EQ(openOutputFile(nullptr, nullptr), nullptr);
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_ACCESS_DENIED, -1, "out.bin");
  EXPECT_EQ(openOutputFile(path.c_str(), nullptr), nullptr);
}
