#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/AsyncProgressEvent.h"
#include "core/ProgressEvent.h"
#include "core/ProgressMonitor.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace {

// Records every callback as a short token ("P37", "A", "H") and answers abort
// to the kinds it was told to.
class RecordingSink : public ProgressEvent {
 public:
  void PercentDone(int32_t percent, bool* abort) override {
    calls.push_back("P" + std::to_string(percent));
    *abort = abortOnPercent;
  }
  void AbortCheck(bool* abort) override {
    calls.push_back("A");
    if (abortOnCheck) *abort = true;
  }
  void Heartbeat(DWORD reserved, bool* abort) override {
    calls.push_back("H");
    EXPECT_EQ(reserved, 0u);
    *abort = abortOnHeartbeat;
  }
  std::string take() {
    std::string s;
    for (const std::string& c : calls) s += (s.empty() ? "" : " ") + c;
    calls.clear();
    return s;
  }
  std::vector<std::string> calls;
  bool abortOnPercent = false;
  bool abortOnCheck = false;
  bool abortOnHeartbeat = false;
};

class ProgressMonitorTest : public ::testing::Test {
 protected:
  // Far from 0 so that the first heartbeat is due at once, as on a running system.
  static constexpr ULONGLONG kStart = 5'000'000;
  void SetUp() override { zvseam::setFakeClock(kStart); }
  void TearDown() override { zvseam::useRealClock(); }
};

// One step of a script: advance the fake clock, then act; the callbacks made
// and the answer are compared.
enum class Op { Consume, Heartbeat, Periodic };
struct Step {
  DWORD advanceMs;
  Op op;
  ULONGLONG arg;
  const char* calls;
  bool answer;  // *abort after Consume, the result of checkHeartbeat, abortRequested after Periodic
};

void runScript(ProgressMonitor& m, RecordingSink& sink, const std::vector<Step>& steps) {
  int i = 0;
  for (const Step& s : steps) {
    zvseam::advanceClock(s.advanceMs);
    bool answer = false;
    switch (s.op) {
      case Op::Consume:
        answer = true;  // must be overwritten
        m.consumeBytes(s.arg, &answer);
        break;
      case Op::Heartbeat:
        answer = m.checkHeartbeat(static_cast<DWORD>(s.arg), 0);
        break;
      case Op::Periodic:
        m.checkAbortPeriodic(static_cast<DWORD>(s.arg), 0);
        answer = m.abortRequested();
        break;
    }
    EXPECT_EQ(sink.take(), s.calls) << "step " << i;
    EXPECT_EQ(answer, s.answer) << "step " << i;
    ++i;
  }
}

}  // namespace

TEST(ProgressPercent, Rule) {
  struct Case {
    LONGLONG done, total;
    DWORD percent;
  } cases[] = {
      {0, 0, 100},
      {7, -5, 100},
      {750000, 1500000, 50},         // divided once by 10
      {99999999, 100000000, 99},     // divided three times
      {1, 3, 33},                    // truncated
      {999999, 1000000, 99},         // not divided
      {1000000, 1000000, 100},
      {0, 1000001, 0},
      {LLONG_MAX / 2, LLONG_MAX, 49},  // 64-bit totals
      {1LL << 40, 1LL << 41, 50},
      {1234560, 1234567, 99},        // scaling would round this up to 100
      {(5LL << 30) - 1, 5LL << 30, 99},  // a body past 4 GiB, one byte short
      {5LL << 30, 5LL << 30, 100},
      {2000, 1000, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressMonitor::computePercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST_F(ProgressMonitorTest, PercentPacingWithTotal) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 1000);
  runScript(m, sink,
            {
                {0, Op::Consume, 5, "", false},      // 0% -> 0%: no call, not yet 300 ms
                {0, Op::Consume, 5, "P1", false},    // 1%
                {0, Op::Consume, 250, "P26", false}, // one call, percents in between skipped
                {0, Op::Consume, 1, "", false},
                {300, Op::Consume, 1, "", false},    // exactly 300 ms: not strictly more
                {1, Op::Consume, 1, "A", false},     // 301 ms since the last callback
                {100, Op::Consume, 1, "", false},
                {200, Op::Consume, 2, "", false},    // 300 ms since the AbortCheck
                {0, Op::Consume, 10000, "P100", false},
                {0, Op::Consume, 10, "", false},     // already complete
                {301, Op::Consume, 0, "A", false},
            });
  EXPECT_EQ(m.getDone(), 1000);
  EXPECT_EQ(m.getLastPercentReported(), 100u);
}

TEST_F(ProgressMonitorTest, TotalZeroGivesOnlyAbortChecks) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 0);
  runScript(m, sink,
            {
                {0, Op::Consume, 50, "", false},
                {301, Op::Consume, 50, "A", false},
                {299, Op::Consume, 50, "", false},
                {2, Op::Consume, 50, "A", false},
            });
  EXPECT_EQ(m.getDone(), 0);
}

TEST_F(ProgressMonitorTest, OverCountIsCappedAndReportedOnce) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 10);
  runScript(m, sink, {{0, Op::Consume, 20, "P100", false}, {0, Op::Consume, 20, "", false}});
  EXPECT_EQ(m.getDone(), 10);
  // A count near 2^64 neither wraps the done count nor reports twice.
  runScript(m, sink, {{0, Op::Consume, ~0ULL, "", false}});
  EXPECT_EQ(m.getDone(), 10);
}

TEST_F(ProgressMonitorTest, DefaultMonitorUsesEmbeddedEvent) {
  ProgressMonitor m;
  EXPECT_EQ(m.getTotal(), 100);
  auto* embedded = dynamic_cast<AsyncProgressEvent*>(m.getProgressEvent());
  ASSERT_NE(embedded, nullptr);
  bool a = true;
  m.consumeBytes(3, &a);
  EXPECT_FALSE(a);
  EXPECT_EQ(embedded->getLastPercent(), 3);
  EXPECT_EQ(m.getLastPercentReported(), 3u);

  ProgressMonitor withNull(nullptr, 50);
  EXPECT_NE(dynamic_cast<AsyncProgressEvent*>(withNull.getProgressEvent()), nullptr);
  EXPECT_EQ(withNull.getTotal(), 50);
}

TEST_F(ProgressMonitorTest, HeartbeatPacing) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 1000);
  runScript(m, sink,
            {
                {0, Op::Heartbeat, 250, "H", false},   // last heartbeat time starts at 0: fires at once
                {100, Op::Heartbeat, 250, "", false},
                {149, Op::Heartbeat, 250, "", false},  // 249 ms
                {1, Op::Heartbeat, 250, "H", false},   // 250 ms: at least the interval
                {0, Op::Heartbeat, 250, "", false},    // no time passed
                {0, Op::Heartbeat, 0, "", false},      // interval 0 never fires
            });
}

TEST_F(ProgressMonitorTest, HeartbeatIntervalPacesAbortChecks) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 1000000);
  runScript(m, sink,
            {
                {0, Op::Heartbeat, 250, "H", false},
                {250, Op::Consume, 1, "", false},  // 250 ms since the heartbeat: not more
                {1, Op::Consume, 1, "A", false},   // now paced at 250 ms
                {251, Op::Consume, 1, "A", false},
                {0, Op::Heartbeat, 0, "", false},  // back to 300 ms
                {299, Op::Consume, 1, "", false},
                {2, Op::Consume, 1, "A", false},
            });
}

TEST_F(ProgressMonitorTest, PeriodicAbortCheck) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 1000);
  runScript(m, sink,
            {
                {300, Op::Periodic, 0, "", false},
                {1, Op::Periodic, 0, "A", false},
                {301, Op::Periodic, 0, "A", false},
                {99, Op::Periodic, 100, "", false},  // a non-zero interval is a heartbeat check,
                {1, Op::Periodic, 100, "H", false},  // paced from the last AbortCheck
                {50, Op::Periodic, 100, "", false},
            });
  sink.abortOnCheck = true;
  runScript(m, sink,
            {
                {301, Op::Periodic, 0, "A", true},
                {301, Op::Periodic, 0, "", true},  // latched: nothing more is asked
                {0, Op::Heartbeat, 100, "", true},
            });
}

TEST_F(ProgressMonitorTest, AbortAnswerLatches) {
  RecordingSink sink;
  sink.abortOnPercent = true;
  ProgressMonitor m(&sink, 100);
  runScript(m, sink,
            {
                {0, Op::Consume, 10, "P10", true},
                {0, Op::Heartbeat, 250, "", true},  // latched: true at once, no call
                {0, Op::Consume, 0, "", false},     // no callback: *abort false, latch stays
                {0, Op::Consume, 10, "P20", true},  // counting and reporting go on
            });
  EXPECT_TRUE(m.abortRequested());
  EXPECT_EQ(m.getDone(), 20);

  m.clearAbort();
  sink.abortOnPercent = false;
  EXPECT_FALSE(m.abortRequested());
  runScript(m, sink, {{0, Op::Heartbeat, 250, "H", false}});
}

TEST_F(ProgressMonitorTest, HeartbeatAnswerLandsInLatch) {
  RecordingSink sink;
  sink.abortOnHeartbeat = true;
  ProgressMonitor m(&sink, 100);
  runScript(m, sink, {{0, Op::Heartbeat, 50, "H", true}, {1000, Op::Heartbeat, 50, "", true}});
  EXPECT_TRUE(m.abortRequested());
}

TEST_F(ProgressMonitorTest, AbortThroughEmbeddedEvent) {
  ProgressMonitor own;
  own.abort();
  EXPECT_FALSE(own.abortRequested());  // seen only at the next callback
  bool a = false;
  own.consumeBytes(5, &a);
  EXPECT_TRUE(a);
  EXPECT_TRUE(own.abortRequested());
  own.clearAbort();
  EXPECT_FALSE(own.abortRequested());
  own.consumeBytes(5, &a);
  EXPECT_FALSE(a);

  // With another sink the embedded flag reaches nothing.
  RecordingSink sink;
  ProgressMonitor m(&sink, 100);
  m.abort();
  runScript(m, sink, {{0, Op::Consume, 50, "P50", false}, {0, Op::Heartbeat, 100, "H", false}});
  EXPECT_FALSE(m.abortRequested());
}

TEST_F(ProgressMonitorTest, ClockWrapSkipsOneHeartbeat) {
  zvseam::setFakeClock(0xFFFFFF00ull);
  RecordingSink sink;
  ProgressMonitor m(&sink, 1000);
  runScript(m, sink,
            {
                {0, Op::Heartbeat, 100, "H", false},
                {0x200, Op::Heartbeat, 100, "", false},  // tick count wrapped: resynchronised
                {100, Op::Heartbeat, 100, "H", false},
            });
  // Byte counting measures across the wrap with unsigned differences.
  zvseam::setFakeClock(0xFFFFFF00ull);
  ProgressMonitor m2(&sink, 1000000);
  runScript(m2, sink, {{0x100 + 301, Op::Consume, 1, "A", false}});
}

TEST_F(ProgressMonitorTest, Settings) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 100);
  m.reportingOff = true;
  bool a = true;
  m.consumeBytes(50, &a);
  m.consumeBytes32(50, &a);
  EXPECT_TRUE(a);  // untouched
  EXPECT_EQ(m.getDone(), 0);
  m.reportingOff = false;

  m.noHundred = true;
  runScript(m, sink, {{0, Op::Consume, 99, "P99", false}, {0, Op::Consume, 1, "", false}});
  EXPECT_EQ(m.getDone(), 100);

  ProgressMonitor q(&sink, 1000000);
  q.periodicChecksOff = true;
  runScript(q, sink, {{1000, Op::Consume, 1, "", false}});

  EXPECT_FALSE(q.checkHeartbeatDefault());
  EXPECT_EQ(sink.take(), "");
  q.defaultHeartbeatMs = 200;
  EXPECT_FALSE(q.checkHeartbeatDefault());
  EXPECT_EQ(sink.take(), "H");
}

TEST(ProgressEventBase, DefaultAnswers) {
  ProgressEvent e;
  bool a = true;
  e.PercentDone(10, &a);
  EXPECT_FALSE(a);
  a = true;
  e.AbortCheck(&a);
  EXPECT_TRUE(a);  // the caller's value stays
  a = true;
  e.Heartbeat(0, &a);
  EXPECT_FALSE(a);
  EXPECT_FALSE(e.queryFlag());
  a = true;
  e.reserved31(1, 2, &a);
  EXPECT_FALSE(a);

  AsyncProgressEvent async;
  async.setAbortFlag(true);
  a = false;
  async.AbortCheck(&a);
  EXPECT_TRUE(a);
  a = false;
  async.Heartbeat(0, &a);
  EXPECT_TRUE(a);
  async.PercentDone(42, &a);
  EXPECT_EQ(async.getLastPercent(), 42);
}

TEST_F(ProgressMonitorTest, TotalPast4GiBReachesHundredOnlyAtTheEnd) {
  RecordingSink sink;
  ProgressMonitor m(&sink, 6ULL << 30);
  EXPECT_EQ(m.getTotal(), 6LL << 30);
  bool abort = false;
  m.consumeBytes((6ULL << 30) - 1, &abort);
  EXPECT_EQ(sink.take(), "P99");
  m.consumeBytes(1, &abort);
  EXPECT_EQ(sink.take(), "P100");
}
