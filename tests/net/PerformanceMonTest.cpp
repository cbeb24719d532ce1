#include "net/PerformanceMon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ProgressMonitor.h"
#include "net/RecordingSink.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace {

class PerformanceMonTest : public ::testing::Test {
 protected:
  static constexpr ULONGLONG kStart = 9'000'000;
  void SetUp() override { zvseam::setFakeClock(kStart); }
  void TearDown() override { zvseam::useRealClock(); }
};

TEST_F(PerformanceMonTest, ReportsTheAverageAtMostEvery300Ms) {
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  PerformanceMon m;
  m.setMode(PerformanceMon::kModeSend);
  // (advance, count) steps; the reports are average bytes*1000/elapsed since the start.
  const struct {
    DWORD advance;
    DWORD count;
  } steps[] = {{1000, 5000}, {100, 1000}, {199, 1000}, {1, 1000}, {0, 0}, {700, 3000}};
  for (const auto& s : steps) {
    zvseam::advanceClock(s.advance);
    m.monitorAddBytes(s.count, &monitor);
  }
  const std::vector<std::string> expected = {"S5000/5000", "S8000/6153", "S11000/5500"};
  EXPECT_EQ(sink.rates, expected);
  EXPECT_EQ(m.getByteCount(), 11000u);
}

TEST_F(PerformanceMonTest, ModeChoosesTheCallback) {
  const struct {
    DWORD mode;
    const char* report;
  } cases[] = {{1, "S800/2000"}, {2, "R800/2000"}, {0, "T800/2000"}, {7, "T800/2000"}};
  for (const auto& c : cases) {
    zvtest::RecordingSink sink;
    ProgressMonitor monitor(&sink, 0);
    PerformanceMon m;
    m.setMode(c.mode);
    zvseam::advanceClock(400);
    m.monitorAddBytes(800, &monitor);
    ASSERT_EQ(sink.rates.size(), 1u) << c.mode;
    EXPECT_EQ(sink.rates[0], c.report);
  }
}

TEST_F(PerformanceMonTest, NoReportWithoutMonitorAtStartOrBeyond32Bits) {
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  {
    PerformanceMon m;
    zvseam::advanceClock(1000);
    m.monitorAddBytes(100, nullptr);  // counted, not reported
    EXPECT_EQ(m.getByteCount(), 100u);
  }
  {
    PerformanceMon m;
    m.monitorAddBytes(100, &monitor);  // no time has passed: no rate
  }
  {
    PerformanceMon m;
    zvseam::advanceClock(1000);
    for (int i = 0; i < 4; ++i) m.monitorAddBytes(0x40000000u, nullptr);
    m.monitorAddBytes(1, &monitor);  // 2^32 + 1 bytes: too many for the callback
    EXPECT_EQ(m.getByteCount(), 0x100000001ull);
  }
  {
    PerformanceMon m;
    zvseam::advanceClock(1);
    m.monitorAddBytes(0xFFFFFFFFu, &monitor);  // rate of ~4e12 B/s does not fit
  }
  EXPECT_TRUE(sink.rates.empty());
}

TEST_F(PerformanceMonTest, ClockWrapResetsTheMeasurement) {
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  zvseam::setFakeClock(0xFFFFFF00ull);
  PerformanceMon m;
  zvseam::advanceClock(0x200);
  m.monitorAddBytes(1000, &monitor);
  EXPECT_TRUE(sink.rates.empty());
  EXPECT_EQ(m.getByteCount(), 0u);
  zvseam::advanceClock(500);
  m.monitorAddBytes(1000, &monitor);
  ASSERT_EQ(sink.rates.size(), 1u);
  EXPECT_EQ(sink.rates[0], "T1000/2000");
}

}  // namespace
