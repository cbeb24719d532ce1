// The control's events: Heartbeat and PercentDone reach the advised sinks through
// IDispatch::Invoke during a blocking upload, and their abort answer stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "component/ComponentHost.h"

using comtest::Script;

namespace {

// Answers abort from the n-th heartbeat on.
class AbortOnHeartbeat : public comtest::RecordingSink {
 public:
  explicit AbortOnHeartbeat(int n) : n_(n) {}
  LONG answer(bool heartbeat) override { return heartbeat && heartbeats >= n_ ? 1 : 0; }

 private:
  int n_;
};

// Answers abort once the percent reaches a value.
class AbortAtPercent : public comtest::RecordingSink {
 public:
  explicit AbortAtPercent(LONG at) : at_(at) {}
  LONG answer(bool heartbeat) override { return !heartbeat && !percents.empty() && percents.back() >= at_ ? 1 : 0; }

 private:
  LONG at_;
};

class AlwaysAbort : public comtest::RecordingSink {
 public:
  LONG answer(bool) override { return 1; }
};

class ControlEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = comtest::createControl();
    ASSERT_NE(control_, nullptr);
    script_ = std::make_unique<Script>(control_);
  }
  void TearDown() override {
    script_.reset();
    if (control_ != nullptr) control_->Release();
  }
  // A control aimed at the server with one file of `size` bytes.
  void aimAt(const comtest::LoopbackServer& server, long size) {
    const std::string file = dir_.file("data.bin");
    ASSERT_TRUE(comtest::writeRandomFile(file, size, 7));
    Script& s = *script_;
    s.put("Hostname", std::string("127.0.0.1"));
    s.put("Port", server.port());
    s.put("Path", std::string("/upload"));
    s.put("HeartbeatMs", 50);
    s.put("IdleTimeoutMs", 15000);
    s.call("AddParam", {Script::text("kind"), Script::text("events")});
    s.call("AddFileReference", {Script::text("data"), Script::text(file)});
    ASSERT_TRUE(s.ok()) << s.error();
  }
  static void expectWellFormed(const comtest::RecordingSink& sink) {
    EXPECT_TRUE(sink.problems.empty()) << sink.problems.front();
    EXPECT_EQ(sink.lastLcid, static_cast<LCID>(LOCALE_USER_DEFAULT));
    EXPECT_EQ(sink.lastFlags, DISPATCH_METHOD);
    for (size_t i = 1; i < sink.percents.size(); ++i) EXPECT_GT(sink.percents[i], sink.percents[i - 1]);
    for (LONG p : sink.percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  }

  zvtest::TempDir dir_;
  IDispatch* control_ = nullptr;
  std::unique_ptr<Script> script_;
};

}  // namespace

TEST_F(ControlEvents, HeartbeatAbortStopsAnUploadToASlowServer) {
  comtest::LoopbackServer server;
  // 4 KiB every 20 ms: a 2 MiB body would take about ten seconds to be read.
  ASSERT_TRUE(server.start({"--slow-ms", "20", "--slow-chunk", "4096"}));
  aimAt(server, 2 * 1024 * 1024);
  AbortOnHeartbeat sink(3);
  comtest::Advised advised(control_, &sink);
  ASSERT_TRUE(advised.ok());

  EXPECT_EQ(script_->callLong("BlockingUpload"), 0);
  EXPECT_GE(sink.heartbeats, 3);
  EXPECT_FALSE(sink.percents.empty());
  expectWellFormed(sink);
  const std::string log = script_->getText("LastErrorText");
  EXPECT_NE(log.find("BlockingUpload"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed."), std::string::npos) << log;
  EXPECT_EQ(script_->getLong("UploadSuccess"), 0);
  EXPECT_EQ(script_->getLong("UploadInProgress"), 0);
  EXPECT_EQ(script_->getLong("ResponseStatus"), 0);
}

TEST_F(ControlEvents, PercentDoneAbortCutsTheRequestShort) {
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start({"--slow-ms", "5", "--slow-chunk", "65536"}));
  aimAt(server, 4 * 1024 * 1024);
  AbortAtPercent sink(10);
  comtest::Advised advised(control_, &sink);
  ASSERT_TRUE(advised.ok());

  EXPECT_EQ(script_->callLong("BlockingUpload"), 0);
  ASSERT_FALSE(sink.percents.empty());
  EXPECT_GE(sink.percents.back(), 10);
  EXPECT_LT(sink.percents.back(), 100);
  expectWellFormed(sink);
  EXPECT_NE(script_->getText("LastErrorText").find("Failed."), std::string::npos);
  // The server saw a body shorter than announced.
  EXPECT_EQ(server.report("r['received'] < r['content_length']"), "True");
}

TEST_F(ControlEvents, TheLastHandlersAnswerCounts) {
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  aimAt(server, 300000);
  {
    AlwaysAbort first;
    comtest::RecordingSink second;  // answers 0 after the first answered 1
    comtest::Advised a1(control_, &first);
    comtest::Advised a2(control_, &second);
    ASSERT_TRUE(a1.ok() && a2.ok());

    EXPECT_EQ(script_->callLong("BlockingUpload"), 1) << script_->getText("LastErrorText");
    EXPECT_EQ(script_->getLong("ResponseStatus"), 200);
    EXPECT_FALSE(first.percents.empty());
    EXPECT_EQ(first.percents, second.percents);
    EXPECT_EQ(first.heartbeats, second.heartbeats);
    EXPECT_EQ(second.percents.back(), 100);
    expectWellFormed(second);
    EXPECT_EQ(server.report("r['received'] == r['content_length'] and r['error'] is None"), "True");
  }
  {
    // The other way round: the aborting sink answers last and stops the upload.
    comtest::RecordingSink first;
    AlwaysAbort second;
    comtest::Advised a1(control_, &first);
    comtest::Advised a2(control_, &second);
    ASSERT_TRUE(a1.ok() && a2.ok());
    EXPECT_EQ(script_->callLong("BlockingUpload"), 0);
    EXPECT_GE(first.heartbeats + static_cast<int>(first.percents.size()), 1);
    EXPECT_EQ(first.heartbeats, second.heartbeats);
    EXPECT_EQ(first.percents, second.percents);
    EXPECT_EQ(script_->getLong("UploadSuccess"), 0);
  }
}

TEST_F(ControlEvents, UnadvisedSinkHearsNothingAndBackgroundUploadsRaiseNoEvents) {
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  aimAt(server, 100000);
  comtest::RecordingSink sink;
  {
    comtest::Advised advised(control_, &sink);
    ASSERT_TRUE(advised.ok());
    EXPECT_EQ(script_->callLong("BeginUpload"), 1);
    // BeginUpload marks the upload as running before it returns.
    EXPECT_EQ(script_->getLong("UploadInProgress"), 1);
    LONG running = 1;
    for (int i = 0; i < 1500 && running != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running = script_->getLong("UploadInProgress");
    }
    ASSERT_EQ(running, 0);
    EXPECT_EQ(script_->getLong("UploadSuccess"), 1) << script_->getText("LastErrorText");
    EXPECT_EQ(sink.heartbeats, 0);
    EXPECT_TRUE(sink.percents.empty());
  }
  EXPECT_EQ(script_->callLong("BlockingUpload"), 1);
  EXPECT_EQ(sink.heartbeats, 0);
  EXPECT_TRUE(sink.percents.empty());
  EXPECT_EQ(sink.refs, 1u);  // the control let go of it
}
