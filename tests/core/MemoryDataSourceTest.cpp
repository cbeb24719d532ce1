/*
 * Checks how a data source over one block of memory reads, peeks, seeks, scans and copies itself
 * to an output, and what the plain base class answers. Most tests hand a block to setData, which
 * puts the source at position 0, then drive it and compare the delivered bytes, the position and
 * the running byte count. The copy tests place a scripted output, sink or source around
 * copyToOutput so that a short write, an abort or a failed read hits at a known moment. Their
 * numbers rest on copies that move 20,000 bytes at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/MemoryDataSource.h"
#include "core/OutputDataBuffer.h"
#include "core/ProgressMonitor.h"
#include "core/StreamTestSupport.h"
#include "platform/TestSeams.h"
#include "support/Subprocess.h"

using streamtest::contents;
using streamtest::LimitedOutput;
using streamtest::pattern;
using streamtest::RecordingLog;
using streamtest::ScriptedSink;

namespace {

// Gets the reference CRC-32 from Python's zlib, so the expected value does not come from the code
// under test. The bytes travel over stdin and the result comes back as decimal text; stoul throws
// if nothing was printed.
uint32_t pythonCrc32(const std::string& bytes) {
  zvtest::ProcessResult r = zvtest::runPython("import sys, zlib; print(zlib.crc32(sys.stdin.buffer.read()))", bytes);
  EXPECT_EQ(r.exitCode, 0);
  return static_cast<uint32_t>(std::stoul(r.out));
}

// Holds the clock still, because a monitor also polls its sink as time passes, and a slow run on
// the real clock could add polls. The setting lies outside the fixture and would reach later
// tests, so TearDown undoes it.
class MemorySourceProgress : public ::testing::Test {
 protected:
  void SetUp() override { zvseam::setFakeClock(5'000'000); }
  void TearDown() override { zvseam::useRealClock(); }
};

}  // namespace

TEST(DataSource, BaseDefaults) {
  DataSource s;
  char buf[4];
  // Starts at a wrong value, so the 0 checked below shows that the failed call itself wrote the
  // count.
  DWORD n = 99;
  EXPECT_FALSE(s.readChunk(buf, 4, &n, nullptr));
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_FALSE(s.peek(buf, 4, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(s.endOfStream());
  EXPECT_FALSE(s.seekAbsolute(0, nullptr));
  EXPECT_FALSE(s.seekRelative(1, nullptr));
  ULONGLONG off = 7;
  EXPECT_FALSE(s.scanForSignature(0x04034b50, &off, nullptr));
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(s.getSourceSize(), 0u);
  EXPECT_EQ(s.getByteCount(), 0u);
  EXPECT_EQ(s.getProgressMonitor(), nullptr);
  EXPECT_EQ(s.crc.getCrc(), 0u);  // nothing fed yet
  // An empty source copies as finished.
  DataBuffer db;
  OutputDataBuffer out(&db);
  EXPECT_TRUE(s.copyToOutput(&out, nullptr, nullptr));
}

TEST(MemoryDataSource, ReadsInChunksToTheEnd) {
  const std::string data = pattern(1000);
  MemoryDataSource s;
  // The last argument decides whether setData feeds the block to the CRC. With false it stays 0,
  // which is checked after the reads.
  s.setData(data.data(), 1000, false);
  EXPECT_EQ(s.getSourceSize(), 1000u);
  std::string got;
  // 1000 bytes through a 300-byte buffer arrive as 300, 300, 300 and 100. The short fourth read
  // still answers true; the fifth ends the loop.
  char buf[300];
  DWORD n = 0;
  while (s.readChunk(buf, sizeof buf, &n, nullptr)) got.append(buf, n);
  EXPECT_EQ(n, 0u);  // the end shows as false with nothing delivered
  EXPECT_EQ(got, data);
  EXPECT_TRUE(s.endOfStream());
  EXPECT_EQ(s.getByteCount(), 1000u);
  EXPECT_EQ(s.crc.getCrc(), 0u);  // reads never feed the CRC

  // A new block: position 0 again, the byte count goes on.
  s.setData(data.data(), 10, false);
  EXPECT_FALSE(s.endOfStream());
  // Asks for 50 bytes where 10 are left and passes no count pointer: a partial read is a success,
  // and the count is optional.
  EXPECT_TRUE(s.readChunk(buf, 50, nullptr, nullptr));
  EXPECT_EQ(s.getByteCount(), 1010u);
}

TEST(MemoryDataSource, SetDataFeedsTheCrcOnce) {
  const std::string data = pattern(777, 5);
  MemoryDataSource s;
  s.setData(data.data(), static_cast<DWORD>(data.size()), true);
  // Equal values show that the whole block went in once; fed twice, the CRC would be that of the
  // doubled data.
  EXPECT_EQ(s.crc.getCrc(), pythonCrc32(data));
}

TEST(MemoryDataSource, WholeBlockReadDoesNotCopy) {
  // Not const, because the block itself is passed below as the destination buffer.
  std::string data = pattern(64);
  MemoryDataSource s;
  s.setData(data.data(), 64, false);
  DWORD n = 0;
  // Source and destination are the same memory at its full size. From position 0 this form
  // succeeds; the peek leaves the position alone, while the read after it moves position and byte
  // count by 64.
  EXPECT_TRUE(s.peek(data.data(), 64, &n, nullptr));
  EXPECT_EQ(n, 64u);
  EXPECT_FALSE(s.endOfStream());
  EXPECT_TRUE(s.readChunk(data.data(), 64, &n, nullptr));
  EXPECT_EQ(n, 64u);
  EXPECT_TRUE(s.endOfStream());
  EXPECT_EQ(s.getByteCount(), 64u);
  EXPECT_FALSE(s.readChunk(data.data(), 64, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(s.peek(data.data(), 64, &n, nullptr));

  // Anywhere but position 0 the whole-block form answers false.
  s.setData(data.data(), 64, false);
  char one;
  ASSERT_TRUE(s.readChunk(&one, 1, &n, nullptr));
  // At position 1 only 63 bytes remain, so the request no longer describes the block. The refusal
  // sets the count to 0 and leaves the position where it was.
  EXPECT_FALSE(s.readChunk(data.data(), 64, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s.getPosition(), 1u);
}

TEST(MemoryDataSource, PeekDoesNotAdvance) {
  const std::string data = "0123456789";
  MemoryDataSource s;
  s.setData(data.data(), 10, false);
  char buf[4];
  DWORD n = 0;
  ASSERT_TRUE(s.peek(buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "0123");
  ASSERT_TRUE(s.readChunk(buf, 3, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "012");
  // Peeking starts at the current position: after three bytes are read it shows offsets 3 to 6.
  ASSERT_TRUE(s.peek(buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "3456");
  // Only the three bytes read are counted; the two peeks add nothing.
  EXPECT_EQ(s.getByteCount(), 3u);
  EXPECT_FALSE(s.readChunk(nullptr, 4, &n, nullptr));
  EXPECT_FALSE(s.readChunk(buf, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
}

TEST(MemoryDataSource, SeeksClampToTheBlock) {
  const std::string data(100, 'a');
  MemoryDataSource s;
  s.setData(data.data(), 100, false);
  // The rows share one source and must stay in this order, since a relative seek starts where the
  // row before it ended: 40 + 10 gives 50, then 50 - 70 stops at 0. Running into either end of the
  // block still answers true.
  struct Case {
    bool absolute;
    long long arg;
    ULONGLONG expected;
  } cases[] = {
      {true, 40, 40},     {false, 10, 50},       {false, -70, 0},
      {true, 1000, 100},  {false, -1, 99},       {true, -5, 0},  // a huge unsigned value is negative
      {false, INT64_MAX, 100}, {false, INT64_MIN, 0}, {true, 100, 100},
  };
  for (const Case& c : cases) {
    if (c.absolute)
      EXPECT_TRUE(s.seekAbsolute(static_cast<ULONGLONG>(c.arg), nullptr));
    else
      EXPECT_TRUE(s.seekRelative(c.arg, nullptr));
    EXPECT_EQ(s.getPosition(), c.expected) << c.arg;
  }
}

TEST(MemoryDataSource, ScanForSignature) {
  // The value is compared in little-endian order, so its low byte 0x50, the letter P, comes first
  // in memory.
  const DWORD sig = 0x04034b50;  // "PK\3\4"
  // The offset counts from the start of the scan, not of the block. In the doubled signature
  // scanned from 1, the match at block position 4 gives offset 3, and the scan ends at 8, just
  // behind the four bytes. Without a match the offset is the number of bytes passed: the nine-byte
  // block is left at 6, with three bytes remaining.
  struct Case {
    std::string block;
    ULONGLONG start;
    bool found;
    ULONGLONG offset;
    ULONGLONG endPos;
  } cases[] = {
      {"PK\x03\x04rest", 0, true, 0, 4},
      {"xyzPK\x03\x04", 0, true, 3, 7},
      {"PK\x03\x04PK\x03\x04", 1, true, 3, 8},
      {"PK\x03", 0, false, 0, 0},     // fewer than 4 bytes: no underflow, nothing scanned
      {"", 0, false, 0, 0},
      {"abcdefPK\x03", 0, false, 6, 6},  // stops where fewer than 4 bytes remain
      {"PK\x03\x04", 2, false, 0, 2},
  };
  for (const Case& c : cases) {
    MemoryDataSource s;
    s.setData(c.block.data(), static_cast<DWORD>(c.block.size()), false);
    ASSERT_TRUE(s.seekAbsolute(c.start, nullptr));
    ULONGLONG off = 99;
    EXPECT_EQ(s.scanForSignature(sig, &off, nullptr), c.found) << c.block;
    EXPECT_EQ(off, c.offset) << c.block;
    EXPECT_EQ(s.getPosition(), c.endPos) << c.block;
    // Scanning moves the position but does not count as reading.
    EXPECT_EQ(s.getByteCount(), 0u);
  }
}

TEST_F(MemorySourceProgress, MemoryReadsReportProgressAndAbort) {
  const std::string data = pattern(100);
  ScriptedSink sink;
  sink.abortAtPercent = 30;
  // The total equals the block size, so each 10-byte read is 10 percent and the third one reaches
  // the abort mark.
  ProgressMonitor monitor(&sink, 100);
  RecordingLog log;
  MemoryDataSource s;
  s.setData(data.data(), 100, false);
  s.setProgressMonitor(&monitor);
  char buf[10];
  DWORD n = 0;
  EXPECT_TRUE(s.readChunk(buf, 10, &n, &log));
  EXPECT_TRUE(s.readChunk(buf, 10, &n, &log));
  // The third read delivers its bytes but answers the abort.
  EXPECT_FALSE(s.readChunk(buf, 10, &n, &log));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(s.getByteCount(), 30u);
  EXPECT_EQ(sink.percents, (std::vector<int32_t>{10, 20, 30}));
  EXPECT_TRUE(monitor.abortRequested());
  // The comparison is exact: the source logs this line without a full stop, while the output side
  // logs it with one.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I:Aborted by application"}));

  // The whole-block read reports its size on the 64-bit road.
  ScriptedSink sink2;
  // Against a total of 200, the 100-byte block makes 50 percent, reported in a single step.
  ProgressMonitor m2(&sink2, 200);
  MemoryDataSource whole;
  std::string block = pattern(100);
  whole.setData(block.data(), 100, false);
  whole.setProgressMonitor(&m2);
  EXPECT_TRUE(whole.readChunk(block.data(), 100, &n, nullptr));
  EXPECT_EQ(sink2.percents, (std::vector<int32_t>{50}));
}

TEST(MemoryDataSource, CopyToOutputCopiesEverything) {
  const std::string data = pattern(50'000, 9);
  MemoryDataSource s;
  // Two full chunks of 20,000 and a last one of 10,000, so a short final chunk is covered too.
  s.setData(data.data(), 50'000, false);
  DataBuffer db;
  // Five bytes already in the buffer show that the copy goes behind them; they also explain the
  // size of 50,005 below.
  db.append("head:", 5);
  OutputDataBuffer out(&db);
  RecordingLog log;
  EXPECT_TRUE(s.copyToOutput(&out, nullptr, &log));
  EXPECT_EQ(contents(db), "head:" + data);
  EXPECT_EQ(s.getByteCount(), 50'000u);
  EXPECT_TRUE(log.lines.empty());
  // At the end already: nothing more, still true.
  EXPECT_TRUE(s.copyToOutput(&out, nullptr, nullptr));
  EXPECT_EQ(db.getSize(), 50'005u);

  // From the middle: only the rest.
  ASSERT_TRUE(s.seekAbsolute(49'990, nullptr));
  DataBuffer rest;
  OutputDataBuffer restOut(&rest);
  EXPECT_TRUE(s.copyToOutput(&restOut, nullptr, nullptr));
  EXPECT_EQ(contents(rest), data.substr(49'990));
}

TEST(MemoryDataSource, CopyToOutputShortWriteFails) {
  const std::string data = pattern(30'000);
  MemoryDataSource s;
  s.setData(data.data(), 30'000, false);
  // The limit falls inside the second chunk: 20,000 bytes fit, then only 5,000 of the remaining
  // 10,000. A partly accepted chunk must make the copy fail, although the bytes already taken stay
  // in the output.
  LimitedOutput out(25'000);
  RecordingLog log;
  EXPECT_FALSE(s.copyToOutput(&out, nullptr, &log));
  EXPECT_EQ(out.kept, data.substr(0, 25'000));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E:Failed to write data to output."}));
  // Nothing was lost to a null output either: it accepts nothing.
  MemoryDataSource t;
  t.setData(data.data(), 10, false);
  EXPECT_FALSE(t.copyToOutput(nullptr, nullptr, nullptr));
}

TEST_F(MemorySourceProgress, CopyToOutputAbortThroughTheCopyMonitor) {
  const std::string data = pattern(100'000);
  MemoryDataSource s;
  s.setData(data.data(), 100'000, false);
  ScriptedSink sink;
  sink.abortAtPercent = 40;
  // Each chunk is 20 percent of this total, so the abort at 40 comes with the second. The copy
  // monitor counts a chunk after it is written, hence 40,000 bytes in the buffer and not 20,000.
  ProgressMonitor copyMonitor(&sink, 100'000);
  DataBuffer db;
  OutputDataBuffer out(&db);
  RecordingLog log;
  EXPECT_FALSE(s.copyToOutput(&out, &copyMonitor, &log));
  EXPECT_EQ(sink.percents, (std::vector<int32_t>{20, 40}));
  EXPECT_EQ(db.getSize(), 40'000u);  // the chunk that got the abort was written
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E:Copy-to-output aborted in application event callback."}));
}

TEST_F(MemorySourceProgress, CopyToOutputAbortOnThePollingHeartbeat) {
  // A total far above what moves keeps the percent still; the slow output moves
  // the clock, so the monitor polls the sink, which answers abort.
  const std::string data = pattern(100'000);
  MemoryDataSource s;
  s.setData(data.data(), 100'000, false);
  ScriptedSink sink;
  sink.abortOnCheck = true;
  // 40,000 bytes of about 2.1 billion round down to 0 percent, so no percentage reaches the sink
  // and the abort can only come from a poll.
  ProgressMonitor copyMonitor(&sink, 0x7FFFFFFF);
  // The limit lies far above the data, so this output never runs short; it is here to move the
  // clock.
  LimitedOutput out(1'000'000);
  // After the first write 200 ms have passed, which is not yet enough for a poll.
  out.clockStepMs = 200;
  RecordingLog log;
  EXPECT_FALSE(s.copyToOutput(&out, &copyMonitor, &log));
  EXPECT_TRUE(sink.percents.empty());
  EXPECT_EQ(sink.checks, 1);
  EXPECT_EQ(out.kept.size(), 40'000u);  // polled after 400 ms, that is after the second chunk
  EXPECT_TRUE(copyMonitor.abortRequested());
}

TEST_F(MemorySourceProgress, CopyToOutputFailsWhenTheLastReadIsAborted) {
  // The abort comes with the final chunk: the source is at its end, but the
  // copy must not count as finished.
  const std::string data = pattern(25'000);
  MemoryDataSource s;
  s.setData(data.data(), 25'000, false);
  ScriptedSink sink;
  sink.abortAtPercent = 100;
  // The first chunk brings 80 percent and the last 5,000 bytes bring 100, where the sink aborts.
  ProgressMonitor monitor(&sink, 25'000);
  s.setProgressMonitor(&monitor);
  DataBuffer db;
  OutputDataBuffer out(&db);
  RecordingLog log;
  EXPECT_FALSE(s.copyToOutput(&out, nullptr, &log));
  EXPECT_TRUE(s.endOfStream());
  // The last 5,000 bytes were read but not written. The source's own monitor acts inside
  // readChunk, whose false answer stops the copy before the write.
  EXPECT_EQ(db.getSize(), 20'000u);
  EXPECT_TRUE(log.has("I:Aborted by application"));
}

TEST_F(MemorySourceProgress, CopyToOutputRefusesALatchedAbort) {
  const std::string data = pattern(1000);
  ScriptedSink sink;
  sink.abortAtPercent = 1;
  ProgressMonitor monitor(&sink, 100);
  bool abort = false;
  // 50 of 100 bytes is far past the 1 percent mark, so the sink aborts here and the monitor keeps
  // that state for both rounds below.
  monitor.consumeBytes(50, &abort);
  ASSERT_TRUE(monitor.abortRequested());

  // Round 0 attaches the aborted monitor to the source, round 1 passes it to the copy. Either way
  // the copy must refuse before its first write.
  for (int which = 0; which < 2; ++which) {
    MemoryDataSource s;
    s.setData(data.data(), 1000, false);
    if (which == 0) s.setProgressMonitor(&monitor);
    DataBuffer db;
    OutputDataBuffer out(&db);
    RecordingLog log;
    EXPECT_FALSE(s.copyToOutput(&out, which == 1 ? &monitor : nullptr, &log)) << which;
    EXPECT_EQ(db.getSize(), 0u) << which;
    EXPECT_TRUE(log.has("E:Copy-to-output aborted in application event callback.")) << which;
  }
}

TEST_F(MemorySourceProgress, CopyToOutputStopsAtTheOutputsOwnAbort) {
  // An output whose monitor aborts writes nothing: a failed write for the copy.
  class AbortingOutput : public Output {
   public:
    DWORD write(const void*, DWORD, DWORD count, ProgressMonitor*, LogBase* log) override {
      bool abort = false;
      // Counts on the output's own monitor before accepting anything; the monitor passed with the
      // call is ignored.
      monitor->consumeBytes32(count, &abort);
      if (abort) {
        log->logInfo("Aborted by application.");
        return 0;
      }
      return count;
    }
  };
  const std::string data = pattern(60'000);
  MemoryDataSource s;
  s.setData(data.data(), 60'000, false);
  ScriptedSink sink;
  sink.abortAtPercent = 50;
  // A chunk is a third of this total: the first stays below 50 percent, the second passes it and
  // is refused.
  ProgressMonitor monitor(&sink, 60'000);
  AbortingOutput out;
  // write uses this pointer without a check, so it has to be set before the copy starts.
  out.monitor = &monitor;
  RecordingLog log;
  EXPECT_FALSE(s.copyToOutput(&out, nullptr, &log));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I:Aborted by application.", "E:Failed to write data to output."}));
}

namespace {
// Sources that misbehave: one that fails before its end, one that delivers
// nothing forever.
class FailingSource : public DataSource {
 public:
  bool readChunk(void*, DWORD, DWORD* n, LogBase*) override {
    *n = 0;
    // False while endOfStream is also false is how the copy tells a failed read from a normal end.
    return false;
  }
  bool endOfStream() override { return false; }
};
class StuckSource : public DataSource {
 public:
  // Reports success with zero bytes and counts its calls, so the test can see how often the copy
  // asked.
  bool readChunk(void*, DWORD, DWORD* n, LogBase*) override {
    ++reads;
    *n = 0;
    return true;
  }
  bool endOfStream() override { return false; }
  int reads = 0;
};
}  // namespace

TEST(DataSource, CopyToOutputNeedsTheRealEnd) {
  DataBuffer db;
  OutputDataBuffer out(&db);
  RecordingLog log;
  FailingSource failing;
  EXPECT_FALSE(failing.copyToOutput(&out, nullptr, &log));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E:Failed to read from data source."}));

  StuckSource stuck;
  EXPECT_FALSE(stuck.copyToOutput(&out, nullptr, nullptr));
  // A copy that carried on after an empty success would never return; one read shows that it gives
  // up at once.
  EXPECT_EQ(stuck.reads, 1);
}

TEST(DataSource, CopyToOutputWithoutWorkBuffer) {
  const std::string data = pattern(100);
  MemoryDataSource s;
  s.setData(data.data(), 100, false);
  DataBuffer db;
  OutputDataBuffer out(&db);
  // With 0 the very next allocation fails, so the copy cannot get its work buffer. The limit is
  // lifted right after the call, before the checks run.
  zvseam::failAllocationsAfter(0);
  const bool ok = s.copyToOutput(&out, nullptr, nullptr);
  zvseam::failAllocationsAfter(-1);
  EXPECT_FALSE(ok);
  // Nothing was consumed: the copy gave up before its first read.
  EXPECT_EQ(s.getByteCount(), 0u);
}
