/*
 * Drives FileDataSource over real temporary files: chunked reads, peeks, copies to an output,
 * seeks, signature scans, and the question of who closes the handle. A source starts closed, gets
 * its handle from the test or from openFileDataSource, and has ended once a read finds no more
 * bytes; further reads then succeed with zero bytes. The byte count belongs to consuming reads,
 * while peeks and scans leave it alone. The fixture keeps the borrowed handles and undoes injected
 * faults and the fake clock after each test, because these are set through free functions and
 * outlive a test body.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/FileDataSource.h"
#include "core/OutputDataBuffer.h"
#include "core/OutputFile.h"
#include "core/ProgressMonitor.h"
#include "core/StreamTestSupport.h"
#include "platform/TestSeams.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

using streamtest::contents;
using streamtest::LimitedOutput;
using streamtest::pattern;
using streamtest::RecordingLog;
using streamtest::ScriptedSink;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// zlib's CRC-32 of a file, from Python.
uint32_t pythonCrcOfFile(const std::string& path) {
  // The path goes in through stdin, so it needs no quoting inside the program text, and the line
  // break ends input(). stoul stops at the line break that print adds. A non-fatal EXPECT is used
  // because ASSERT works only in functions that return void.
  zvtest::ProcessResult r = zvtest::runPython("import zlib; print(zlib.crc32(open(input(), 'rb').read()))", path + "\n");
  EXPECT_EQ(r.exitCode, 0);
  return static_cast<uint32_t>(std::stoul(r.out));
}

class FileDataSourceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the borrowed handles are closed while
    // the temporary directory still exists. Sources declared in a test body are already gone here,
    // so none of them still uses such a handle.
    zvseam::clearFileFaults();
    zvseam::useRealClock();
    for (HANDLE h : borrowed) CloseHandle(h);
  }
  HANDLE openRead(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Non-fatal, since this function returns a value. The caller gets the handle and must either
    // close it or pass it to a source that owns it.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }
  // A source over a handle the test closes.
  void borrow(FileDataSource& s, const std::string& path) {
    HANDLE h = openRead(path);
    borrowed.push_back(h);
    s.setBorrowedHandle(h);
  }
  std::string makeFile(const std::string& name, const std::string& data) {
    const std::string p = dir.file(name);
    writeFile(p, data);
    return p;
  }
  zvtest::TempDir dir;
  std::vector<HANDLE> borrowed;
};

}  // namespace

TEST_F(FileDataSourceTest, EmptyFileEndsAtTheFirstRead) {
  FileDataSource s;
  EXPECT_TRUE(s.endOfStream());  // no handle yet
  borrow(s, makeFile("empty", ""));
  EXPECT_FALSE(s.endOfStream());
  char buf[16];
  // Starts non-zero, so the 0 below proves that the call wrote it.
  DWORD n = 5;
  EXPECT_TRUE(s.readChunk(buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(s.endOfStream());
  // A closed source reads as an empty, ended stream.
  EXPECT_TRUE(s.readChunk(buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // Seeking a closed source is a successful no-op, but a null buffer or a zero size is refused
  // even when there is nothing left to read.
  EXPECT_TRUE(s.seekAbsolute(10, nullptr));
  EXPECT_FALSE(s.readChunk(nullptr, 4, &n, nullptr));
  EXPECT_FALSE(s.readChunk(buf, 0, &n, nullptr));
}

TEST_F(FileDataSourceTest, ReadingTheWholeFileCountsAndChecksums) {
  const std::string data = pattern(30'000, 4);
  const std::string path = makeFile("f30000", data);
  const uint32_t expectedCrc = pythonCrcOfFile(path);

  FileDataSource s;
  borrow(s, path);
  EXPECT_EQ(s.getSourceSize(), 30'000u);
  std::string got;
  char buf[7000];
  DWORD n = 0;
  // 30,000 bytes in steps of 7,000 are four full chunks and one of 2,000. The end shows only when
  // a read comes back with 0 bytes, and appending those changes nothing.
  while (!s.endOfStream()) {
    ASSERT_TRUE(s.readChunk(buf, sizeof buf, &n, nullptr));
    got.append(buf, n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(s.getByteCount(), 30'000u);
  EXPECT_EQ(s.crc.getCrc(), expectedCrc);
  EXPECT_EQ(s.getSourceSize(), 30'000u);  // still known after the source closed

  // The same through copyToOutput.
  FileDataSource c;
  borrow(c, path);
  DataBuffer db;
  OutputDataBuffer out(&db);
  RecordingLog log;
  EXPECT_TRUE(c.copyToOutput(&out, nullptr, &log));
  EXPECT_EQ(contents(db), data);
  EXPECT_EQ(c.getByteCount(), 30'000u);
  EXPECT_EQ(c.crc.getCrc(), expectedCrc);
  EXPECT_TRUE(c.endOfStream());
  // Unlike the first source, this one is asked for its size only after the stream has ended, so
  // the answer must come from something kept beyond the use of the handle.
  EXPECT_EQ(c.getSourceSize(), 30'000u);

  // With the CRC turned off the bytes are the same and the CRC stays untouched.
  FileDataSource q;
  borrow(q, path);
  q.crcOn = false;
  const uint32_t untouched = q.crc.getCrc();
  DataBuffer qb;
  OutputDataBuffer qout(&qb);
  EXPECT_TRUE(q.copyToOutput(&qout, nullptr, &log));
  EXPECT_EQ(contents(qb), data);
  EXPECT_EQ(q.crc.getCrc(), untouched);
  // The same log served both copies, so this covers the run with the CRC as well as the one
  // without.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(FileDataSourceTest, CopyFileToFileRoundTripsBySha256) {
  const std::string data = pattern(1'234'567, 8);
  const std::string src = makeFile("src.bin", data);
  const std::string dst = dir.file("dst.bin");
  HANDLE out = CreateFileA(dst.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  borrowed.push_back(out);
  FileDataSource s;
  borrow(s, src);
  {
    // The inner block ends the output object's life before Python opens the file. The handle is in
    // the borrowed list and is closed in TearDown.
    OutputFile o(out, 0, dst.c_str());
    EXPECT_TRUE(s.copyToOutput(&o, nullptr, nullptr));
    EXPECT_EQ(o.tell(), data.size());
  }
  zvtest::ProcessResult r = zvtest::runPython(
      "import hashlib; a, b = input(), input(); "
      "print(hashlib.sha256(open(a, 'rb').read()).hexdigest() == hashlib.sha256(open(b, 'rb').read()).hexdigest(), "
      "len(open(b, 'rb').read()))",
      src + "\n" + dst + "\n");
  ASSERT_EQ(r.exitCode, 0);
  // The length is printed along with the comparison, because two equally empty files would also
  // have equal hashes.
  EXPECT_EQ(r.out, "True 1234567\n");
}

TEST_F(FileDataSourceTest, SparseFileReportsItsSixtyFourBitSize) {
  const std::string path = dir.file("sparse");
  zvtest::ProcessResult r = zvtest::runPython("f = open(input(), 'wb'); f.truncate(5 << 30); f.close()", path + "\n");
  ASSERT_EQ(r.exitCode, 0);
  FileDataSource s;
  borrow(s, path);
  // 5 GiB is 5,368,709,120 and needs 33 bits; cut to 32 bits it would read as 1,073,741,824. The
  // ull suffix is needed because 5 << 30 overflows an int.
  EXPECT_EQ(s.getSourceSize(), 5ull << 30);
  ASSERT_TRUE(s.seekAbsolute((5ull << 30) - 3, nullptr));
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(s.readChunk(buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 3u);
}

TEST_F(FileDataSourceTest, PeekLeavesEverythingWhereItWas) {
  FileDataSource s;
  borrow(s, makeFile("p", "0123456789"));
  ScriptedSink sink;
  ProgressMonitor monitor(&sink, 10);
  s.setProgressMonitor(&monitor);
  char buf[4];
  DWORD n = 0;
  ASSERT_TRUE(s.peek(buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "0123");
  ASSERT_TRUE(s.readChunk(buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "0123");
  // One report for two calls: the peek was silent, and the read of 4 out of 10 bytes gives 40
  // percent.
  EXPECT_EQ(sink.percents, (std::vector<int32_t>{40}));
  ASSERT_TRUE(s.peek(buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "4567");
  EXPECT_EQ(s.getByteCount(), 4u);
  EXPECT_EQ(sink.percents.size(), 1u);
  const uint32_t crcBefore = s.crc.getCrc();
  ASSERT_TRUE(s.readChunk(buf, 4, &n, nullptr));
  // The peek before did not move the position, so the two reads take bytes 4 to 7 and then the
  // last two, 8 and 9.
  ASSERT_TRUE(s.readChunk(buf, 4, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_NE(s.crc.getCrc(), crcBefore);
  // A peek at the end closes the source and answers false.
  EXPECT_FALSE(s.peek(buf, 4, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(s.endOfStream());
}

TEST_F(FileDataSourceTest, AFailedReadIsNotTheEnd) {
  const std::string data = pattern(50'000);
  FileDataSource s;
  borrow(s, makeFile("fail.bin", data));
  char buf[1000];
  DWORD n = 0;
  ASSERT_TRUE(s.readChunk(buf, sizeof buf, &n, nullptr));
  // The count of 1 lets the fault hit just the next read, so the read after it can show that
  // position and count were kept.
  zvseam::injectFileError(zvseam::FileCall::Read, ERROR_READ_FAULT, 1);
  RecordingLog log;
  // A stale count would make a caller use old buffer contents after a failure, so the call has to
  // reset it to 0.
  n = 77;
  EXPECT_FALSE(s.readChunk(buf, sizeof buf, &n, &log));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(s.endOfStream());
  EXPECT_TRUE(log.has("E:Failed to read from file."));
  EXPECT_TRUE(log.has("W:30"));
  EXPECT_EQ(s.getByteCount(), 1000u);
  // The fault has passed: reading goes on from where it was.
  ASSERT_TRUE(s.readChunk(buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(1000, 1000));
}

TEST_F(FileDataSourceTest, CopyToOutputFailsOnAFailedRead) {
  const std::string data = pattern(50'000);
  FileDataSource s;
  borrow(s, makeFile("fail2.bin", data));
  DataBuffer db;
  OutputDataBuffer out(&db);
  RecordingLog log;
  // Every read of the file fails: the copy must not count that as the end.
  zvseam::injectFileError(zvseam::FileCall::Read, ERROR_READ_FAULT, -1, "fail2");
  EXPECT_FALSE(s.copyToOutput(&out, nullptr, &log));
  EXPECT_EQ(db.getSize(), 0u);
  EXPECT_TRUE(log.has("E:Failed to read from file."));
  // Both layers report: the first line comes from the failed read, this one from the copy that
  // gives up because of it.
  EXPECT_TRUE(log.has("E:Failed to read from data source."));
}

TEST_F(FileDataSourceTest, ReadsReportProgressAndAbort) {
  zvseam::setFakeClock(5'000'000);
  const std::string data = pattern(30'000);
  FileDataSource s;
  borrow(s, makeFile("prog.bin", data));
  ScriptedSink sink;
  // The total is 30,000, so the second read of 10,000 reaches 20,000 * 100 / 30,000 = 66, rounded
  // down, and triggers the abort.
  sink.abortAtPercent = 66;
  ProgressMonitor monitor(&sink, 30'000);
  s.setProgressMonitor(&monitor);
  RecordingLog log;
  std::string buf(10'000, '\0');
  DWORD n = 0;
  EXPECT_TRUE(s.readChunk(buf.data(), 10'000, &n, &log));
  EXPECT_FALSE(s.readChunk(buf.data(), 10'000, &n, &log));
  EXPECT_EQ(n, 10'000u);  // the aborted read still hands over what it read
  // The aborted chunk is counted, since its bytes have left the file. A caller that goes on after
  // an abort continues at 20,000.
  EXPECT_EQ(s.getByteCount(), 20'000u);
  EXPECT_EQ(sink.percents, (std::vector<int32_t>{33, 66}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I:Aborted by application"}));
  // Without a log the abort is silent but the same.
  ScriptedSink quiet;
  quiet.abortAtPercent = 1;
  // With a total of 10, the next 10 bytes pass the 1 percent mark at once.
  ProgressMonitor m2(&quiet, 10);
  s.setProgressMonitor(&m2);
  EXPECT_FALSE(s.readChunk(buf.data(), 10, &n, nullptr));
}

TEST_F(FileDataSourceTest, CopyAbortsThroughTheOutputsMonitorOnTheHeartbeat) {
  // File to file: the destination's monitor has a total far above the data, so
  // only its periodic poll, paced by the fake clock, can stop the copy.
  zvseam::setFakeClock(5'000'000);
  const std::string data = pattern(200'000);
  const std::string src = makeFile("hb.bin", data);
  const std::string dst = dir.file("hb.out");
  HANDLE out = CreateFileA(dst.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  borrowed.push_back(out);

  // Each read of the source advances the clock by 120 ms, as a slow disk would.
  class SlowSink : public ScriptedSink {
   public:
    void PercentDone(int32_t percent, bool* abort) override {
      ScriptedSink::PercentDone(percent, abort);
      // Reading and writing take turns, so each progress report of the source moves the clock just
      // before the matching write. The three writes happen 120, 240 and 360 ms after the start.
      zvseam::advanceClock(120);
    }
  };
  SlowSink readSink;
  ProgressMonitor readMonitor(&readSink, 200'000);
  ScriptedSink writeSink;
  writeSink.abortOnCheck = true;
  // Against a total of 2,147,483,647, the 200,000 bytes stay below 1 percent, so no percentage
  // step can carry the abort.
  ProgressMonitor writeMonitor(&writeSink, 0x7FFFFFFF);

  FileDataSource s;
  borrow(s, src);
  s.setProgressMonitor(&readMonitor);
  OutputFile o(out, 0, nullptr);
  o.monitor = &writeMonitor;
  RecordingLog log;
  EXPECT_FALSE(s.copyToOutput(&o, nullptr, &log));
  EXPECT_EQ(readSink.percents, (std::vector<int32_t>{10, 20, 30}));
  // The writes at 120 and 240 ms came too early for a poll; the one at 360 ms polled once and was
  // told to stop. With chunks of 20,000 bytes, that leaves two chunks written and three read,
  // hence 10, 20 and 30 percent above. A change to the chunk size or the poll interval shifts
  // these numbers.
  EXPECT_EQ(writeSink.checks, 1);
  EXPECT_EQ(o.tell(), 40'000u);  // the third chunk was refused
  EXPECT_EQ(readAll(dst), data.substr(0, 40'000));
  // The whole list is compared, so order and punctuation count: this abort message ends with a
  // full stop, while the one from readChunk has none.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I:Aborted by application.", "E:Failed to write data to output."}));
}

TEST_F(FileDataSourceTest, ScanForSignature) {
  // Read as little-endian, this number is the byte sequence 50 4b 07 08, the same four bytes as
  // the string below.
  const DWORD sig = 0x08074b50;
  const std::string sigBytes = "PK\x07\x08";
  // The positions probe the block borders: 19,998 puts two signature bytes on each side of 20,000,
  // 19,996 ends exactly at the border, and 61,234 lies in the fourth block. With a start of 5,000,
  // the signature at 25,000 is the first thing in the second block. A file of 3 bytes is shorter
  // than the signature itself.
  struct Case {
    size_t fileSize;
    long long at;  // -1: nowhere
    ULONGLONG start;
  } cases[] = {
      {100, 0, 0},          {30'000, 19'998, 0},  // straddles the first 20,000-byte block
      {30'000, 19'996, 0},  {70'000, 61'234, 0},  {30'000, -1, 0},
      {30'000, 25'000, 5'000}, {3, -1, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string data(c.fileSize, 'a');
    if (c.at >= 0) data.replace(static_cast<size_t>(c.at), 4, sigBytes);
    FileDataSource s;
    borrow(s, makeFile("scan" + std::to_string(i++), data));
    ASSERT_TRUE(s.seekAbsolute(c.start, nullptr));
    // Starts at 99 to show that a failed scan sets it to 0. Since 0 is also a valid offset, as in
    // the first case, only the return value tells a hit from a miss.
    ULONGLONG off = 99;
    const bool found = s.scanForSignature(sig, &off, nullptr);
    EXPECT_EQ(found, c.at >= 0) << c.at;
    // The offset counts from where the scan began, not from the start of the file: 25,000 - 5,000
    // = 20,000.
    EXPECT_EQ(off, c.at >= 0 ? static_cast<ULONGLONG>(c.at) - c.start : 0u) << c.at;
    EXPECT_EQ(s.getByteCount(), 0u);
    // A scan passes over bytes without consuming them, so a later real read starts its checksum
    // fresh.
    EXPECT_EQ(s.crc.getCrc(), 0u);
    if (found) {
      // The file position stands just after the signature.
      char next[4];
      DWORD n = 0;
      ASSERT_TRUE(s.peek(next, 4, &n, nullptr));
      const size_t after = static_cast<size_t>(c.at) + 4;
      EXPECT_EQ(std::string(next, n), data.substr(after, 4)) << c.at;
      ASSERT_TRUE(s.seekAbsolute(0, nullptr));
    }
  }
}

TEST_F(FileDataSourceTest, HandleOwnership) {
  const std::string path = makeFile("own", "abc");
  // An owned handle is closed at the end of the stream.
  HANDLE owned = openRead(path);
  {
    FileDataSource s;
    s.setOwnedHandle(owned);
    EXPECT_TRUE(s.ownsHandle());
    char buf[8];
    DWORD n = 0;
    ASSERT_TRUE(s.readChunk(buf, 8, &n, nullptr));
    ASSERT_TRUE(s.readChunk(buf, 8, &n, nullptr));
    EXPECT_TRUE(s.endOfStream());
    // A second close fails on a handle that is already closed, so a false result here proves that
    // the source closed it.
    EXPECT_FALSE(CloseHandle(owned));
  }
  // Replacing an owned handle closes it; handing the same one again does not.
  HANDLE a = openRead(path), b = openRead(path);
  {
    FileDataSource s;
    s.setOwnedHandle(a);
    // Closing the old handle before comparing it with the new one would leave the source with a
    // dead handle.
    s.setOwnedHandle(a);
    EXPECT_EQ(s.getHandle(), a);
    s.setBorrowedHandle(b);
    // Checked straight after the replacement, because Windows may give the value of a closed
    // handle to the next one opened, and the close would then hit the wrong object.
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_FALSE(s.ownsHandle());
  }
  // A borrowed handle outlives the source, also past the end of the stream.
  EXPECT_TRUE(CloseHandle(b));
  HANDLE c = openRead(path);
  {
    FileDataSource s;
    s.setBorrowedHandle(c);
    char buf[8];
    DWORD n = 0;
    while (!s.endOfStream()) ASSERT_TRUE(s.readChunk(buf, 8, &n, nullptr));
  }
  EXPECT_TRUE(CloseHandle(c));
  // The destructor closes an owned handle that is still open.
  HANDLE d = openRead(path);
  {
    FileDataSource s;
    s.setOwnedHandle(d);
  }
  EXPECT_FALSE(CloseHandle(d));
}

TEST_F(FileDataSourceTest, OpenByPathAndSeekRelative) {
  zvseam::setFakeClock(5'000'000);  // the open's sharing retries sleep on it
  const std::string data = pattern(5000, 3);
  const std::string path = makeFile("rel.bin", data);
  // The caller owns the returned object and has to delete it, which also closes the file if it is
  // still open.
  FileDataSource* s = openFileDataSource(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->ownsHandle());
  EXPECT_STREQ(s->getPath().getString(), path.c_str());
  EXPECT_EQ(s->getSourceSize(), 5000u);

  char buf[10];
  DWORD n = 0;
  ASSERT_TRUE(s->readChunk(buf, 10, &n, nullptr));
  RecordingLog log;
  // The distance counts from the current position: 10 read + 990 = 1,000, then 1,010 after the
  // next read, and -1,010 leads back to 0.
  EXPECT_TRUE(s->seekRelative(990, &log));
  ASSERT_TRUE(s->readChunk(buf, 10, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(1000, 10));
  EXPECT_TRUE(s->seekRelative(-1010, &log));
  ASSERT_TRUE(s->readChunk(buf, 10, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(0, 10));
  EXPECT_TRUE(log.lines.empty());

  // Before the start of the file: refused, and the source stays usable.
  EXPECT_FALSE(s->seekRelative(-100, &log));
  // The position is 10 here, so -100 would lead to -90. The refusal must come without moving
  // anything, as the next read from byte 10 shows.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E:Failed to fseek relative"}));
  ASSERT_TRUE(s->readChunk(buf, 10, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(10, 10));

  // A reopen that fails leaves the source closed.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_SHARING_VIOLATION, -1, "rel.bin");
  // For a source opened by path, a relative seek opens the file again. The fault has no limit on
  // its count, because an open refused for a sharing violation is retried and would otherwise get
  // through.
  EXPECT_FALSE(s->seekRelative(5, nullptr));
  EXPECT_TRUE(s->endOfStream());
  zvseam::clearFileFaults();
  log.lines.clear();
  // Removing the fault does not revive the source: once a reopen has failed, it stays closed and
  // later seeks are refused with their own message.
  EXPECT_FALSE(s->seekRelative(5, &log));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E:Cannot fseek relative, file already closed."}));
  delete s;

  RecordingLog openLog;
  EXPECT_EQ(openFileDataSource(dir.file("missing").c_str(), &openLog), nullptr);
  EXPECT_FALSE(openLog.lines.empty());
  EXPECT_EQ(openFileDataSource(nullptr, nullptr), nullptr);
}

TEST_F(FileDataSourceTest, SeekRelativeNeedsAnOwnedHandle) {
  const std::string data = pattern(100);
  const std::string path = makeFile("borrowed.bin", data);
  FileDataSource s;
  borrow(s, path);
  char buf[10];
  DWORD n = 0;
  ASSERT_TRUE(s.readChunk(buf, 10, &n, nullptr));
  RecordingLog log;
  EXPECT_FALSE(s.seekRelative(20, &log));
  // Repeated without a log: the refusal must not depend on having somewhere to report it.
  EXPECT_FALSE(s.seekRelative(20, nullptr));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E:Cannot seek relative on non-owned file handle"}));
  // Untouched: reading goes on where it was.
  EXPECT_EQ(s.getHandle(), borrowed.back());
  ASSERT_TRUE(s.readChunk(buf, 10, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(10, 10));

  // An owned handle without a name moves in place.
  FileDataSource owned;
  // This source was given only a handle, so there is no path to open again. It also closes that
  // handle itself, which is why the handle does not go into the borrowed list.
  owned.setOwnedHandle(openRead(path));
  ASSERT_TRUE(owned.readChunk(buf, 10, &n, nullptr));
  // 10 bytes are read already, so 40 more lead to byte 50.
  EXPECT_TRUE(owned.seekRelative(40, nullptr));
  ASSERT_TRUE(owned.readChunk(buf, 10, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(50, 10));
}
