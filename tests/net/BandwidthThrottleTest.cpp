#include "net/BandwidthThrottle.h"

#include <gtest/gtest.h>

#include "core/ProgressMonitor.h"
#include "net/RecordingSink.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace {

class BandwidthThrottleTest : public ::testing::Test {
 protected:
  static constexpr ULONGLONG kStart = 7'000'000;
  void SetUp() override { zvseam::setFakeClock(kStart); }
  void TearDown() override { zvseam::useRealClock(); }
};

struct WaitCase {
  ULONGLONG maxRate;
  DWORD countAtMs;  // when the bytes are counted, from the window start
  DWORD bytes;
  DWORD expectedSleepMs;
};

TEST_F(BandwidthThrottleTest, SleepsUntilTheAverageFallsToTheMaximum) {
  const WaitCase cases[] = {
      {1000, 2000, 10000, 8000},      // due at 10 s, 2 s gone
      {1000, 2000, 100000, 20000},    // due at 100 s: capped
      {1000, 199, 1000000, 0},        // first 200 ms of a window are never throttled
      {1000, 200, 1000, 800},         // exactly 200 ms in counts
      {1000, 2000, 1999, 0},          // below the maximum
      {1000, 2000, 2000, 0},          // at the maximum, but already due
      {0, 2000, 1000000, 0},          // throttling off
      {64 * 1024, 1000, 256 * 1024, 3000},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxRate << " B/s, " << c.bytes << " bytes at " << c.countAtMs << " ms");
    zvseam::setFakeClock(kStart);
    BandwidthThrottle t;
    t.setMaxBytesPerSec(c.maxRate);
    zvseam::advanceClock(c.countAtMs);
    t.addBytes(c.bytes);
    bool aborted = true;
    const DWORD before = GetTickCount();
    t.throttleWait(0, nullptr, &aborted);
    EXPECT_EQ(GetTickCount() - before, c.expectedSleepMs);
    EXPECT_FALSE(aborted);
  }
}

TEST_F(BandwidthThrottleTest, WaitDoesNotRestartTheWindow) {
  BandwidthThrottle t;
  t.setMaxBytesPerSec(1000);
  zvseam::advanceClock(2000);
  t.addBytes(10000);
  t.throttleWait(0, nullptr, nullptr);
  EXPECT_EQ(t.getWindowStart(), kStart);
  // After the wait the average is exactly at the maximum and due: no second wait.
  const DWORD before = GetTickCount();
  t.throttleWait(0, nullptr, nullptr);
  EXPECT_EQ(GetTickCount() - before, 0u);
  EXPECT_EQ(t.getElapsedMs(), 10000u);
  EXPECT_EQ(t.getByteCount(), 10000u);
}

TEST_F(BandwidthThrottleTest, CountsAreDroppedWhileOffOrWhenTheClockHasNotMoved) {
  BandwidthThrottle t;
  t.addBytes(500);  // off
  EXPECT_EQ(t.getByteCount(), 0u);
  t.setMaxBytesPerSec(1000);
  t.addBytes(500);  // same millisecond as the window start: new window, count dropped
  EXPECT_EQ(t.getByteCount(), 0u);
  zvseam::advanceClock(10);
  t.addBytes(500);
  t.addBytes(250);
  EXPECT_EQ(t.getByteCount(), 750u);
  EXPECT_EQ(t.getElapsedMs(), 10u);

  t.reset();
  EXPECT_EQ(t.getByteCount(), 0u);
  EXPECT_EQ(t.getElapsedMs(), 0u);
  EXPECT_EQ(t.getWindowStart(), kStart + 10);
  EXPECT_EQ(t.getMaxBytesPerSec(), 1000u);
}

TEST_F(BandwidthThrottleTest, TickWrapStartsANewWindow) {
  zvseam::setFakeClock(0xFFFFFF00ull);
  BandwidthThrottle t;
  t.setMaxBytesPerSec(1000);
  zvseam::advanceClock(0x200);  // GetTickCount wraps to 0x100
  t.addBytes(100000);
  EXPECT_EQ(t.getByteCount(), 0u);
  EXPECT_EQ(t.getWindowStart(), 0x100u);
}

TEST_F(BandwidthThrottleTest, HeartbeatSlicesWithAbortCheck) {
  zvtest::RecordingSink sink;
  {
    ProgressMonitor monitor(&sink, 0);
    BandwidthThrottle t;
    t.setMaxBytesPerSec(1000);
    zvseam::advanceClock(2000);
    t.addBytes(10000);
    bool aborted = true;
    const DWORD before = GetTickCount();
    t.throttleWait(250, &monitor, &aborted);
    EXPECT_EQ(GetTickCount() - before, 8000u);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(sink.heartbeats.load(), 32);  // one per 250 ms slice
  }
  {
    sink.heartbeats = 0;
    sink.abortOnHeartbeat = 3;
    ProgressMonitor monitor(&sink, 0);
    BandwidthThrottle t;
    t.setMaxBytesPerSec(1000);
    zvseam::advanceClock(2000);
    t.addBytes(10000);
    bool aborted = false;
    const DWORD before = GetTickCount();
    t.throttleWait(250, &monitor, &aborted);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(GetTickCount() - before, 750u);
  }
}

TEST_F(BandwidthThrottleTest, WaitShorterThanTheHeartbeatIsOneSleep) {
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  BandwidthThrottle t;
  t.setMaxBytesPerSec(1000);
  zvseam::advanceClock(1000);
  t.addBytes(1500);
  const DWORD before = GetTickCount();
  t.throttleWait(1000, &monitor, nullptr);
  EXPECT_EQ(GetTickCount() - before, 500u);
  EXPECT_EQ(sink.heartbeats.load(), 0);
}

}  // namespace
