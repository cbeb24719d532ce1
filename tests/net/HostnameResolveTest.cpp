#include "net/HostnameResolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ProgressMonitor.h"
#include "net/RecordingLog.h"
#include "net/RecordingSink.h"
#include "net/WinsockStartup.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "platform/WinSock.h"

namespace {

std::atomic<int> g_deleted{0};

// Tells when the last holder (the worker, for an abandoned lookup) has deleted it.
class CountedResolve : public HostnameResolve {
 public:
  ~CountedResolve() override { ++g_deleted; }
};

// Waits (bounded) for the abandoned workers to finish and delete their objects.
bool waitForDeleted(int n) {
  for (int i = 0; i < 2000 && g_deleted.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return g_deleted.load() >= n;
}

struct Result {
  bool ok = false;
  std::string text;
  DWORD address = 0xFFFFFFFFu;
  bool aborted = true;
  bool timedOut = true;
};

Result resolve(const char* host, DWORD timeoutMs, DWORD heartbeatMs, LogBase& log, ProgressMonitor* monitor) {
  HostnameResolve* r = new CountedResolve();
  r->incRefCount(1001);
  StringBuffer text("stale");
  Result out;
  out.ok = r->resolveHostname(host, 0, timeoutMs, heartbeatMs, log, monitor, text, out.address, out.aborted,
                              out.timedOut);
  out.text = text.getString();
  r->decRefCount();
  return out;
}

class HostnameResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogNull quiet;
    ASSERT_TRUE(WinsockStartup::initWinsock(quiet));
    zvseam::useFakeResolver();
    g_deleted = 0;
  }
  void TearDown() override {
    zvseam::releaseResolver();
    zvseam::useRealResolver();
    zvseam::useRealClock();
  }
};

DWORD bytesOf(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned char raw[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  DWORD v;
  std::memcpy(&v, raw, 4);
  return v;
}

TEST_F(HostnameResolveTest, WorkerRoadLooksUpTheBareHostOfAUrl) {
  zvseam::fakeResolverAnswer("files.example", "10.1.2.250");
  const char* hosts[] = {"http://files.example:8080/up/load", "https://files.example/", "  files.example\r\n",
                         "FILES.example:443", "http://https://files.example"};
  for (const char* h : hosts) {
    SCOPED_TRACE(h);
    zvtest::RecordingSink sink;
    ProgressMonitor monitor(&sink, 0);
    zvtest::RecordingLog log;
    Result r = resolve(h, 5000, 50, log, &monitor);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "10.1.2.250");
    EXPECT_EQ(r.address, bytesOf(10, 1, 2, 250));
    EXPECT_FALSE(r.aborted);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(log.size(), 0u) << log.all();
  }
  const std::vector<std::string> asked = {"files.example", "files.example", "files.example", "FILES.example",
                                          "files.example"};
  EXPECT_EQ(zvseam::resolverQueries(), asked);
  EXPECT_TRUE(waitForDeleted(5));
}

TEST_F(HostnameResolveTest, DirectRoadPassesTheTextUnchanged) {
  zvseam::fakeResolverAnswer("plain.example", "192.168.7.1");
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  zvtest::RecordingLog log;
  // No heartbeat, or no monitor: gethostbyname on this thread with the text as given.
  Result a = resolve("plain.example", 5000, 0, log, &monitor);
  Result b = resolve("plain.example", 5000, 50, log, nullptr);
  Result c = resolve("http://plain.example/x", 5000, 0, log, &monitor);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "192.168.7.1");
  EXPECT_EQ(a.address, bytesOf(192, 168, 7, 1));
  EXPECT_TRUE(b.ok);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.address, 0u);
  EXPECT_FALSE(c.aborted);
  EXPECT_FALSE(c.timedOut);
  EXPECT_EQ(log.size(), 0u) << log.all();
  const std::vector<std::string> asked = {"plain.example", "plain.example", "http://plain.example/x"};
  EXPECT_EQ(zvseam::resolverQueries(), asked);
  EXPECT_EQ(g_deleted.load(), 3);
}

TEST_F(HostnameResolveTest, FailuresAreFalseWithoutLogLines) {
  zvseam::fakeResolverFail("gone.example", WSAHOST_NOT_FOUND);
  zvseam::fakeResolverAnswer("empty.example", "");
  for (DWORD heartbeat : {0u, 50u}) {
    for (const char* h : {"gone.example", "empty.example", "unknown.example"}) {
      SCOPED_TRACE(std::string(h) + " heartbeat " + std::to_string(heartbeat));
      zvtest::RecordingSink sink;
      ProgressMonitor monitor(&sink, 0);
      zvtest::RecordingLog log;
      Result r = resolve(h, 5000, heartbeat, log, &monitor);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(r.address, 0u);
      EXPECT_FALSE(r.aborted);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(log.size(), 0u) << log.all();
    }
  }
  EXPECT_TRUE(waitForDeleted(6));
}

TEST_F(HostnameResolveTest, NameThatCleansToNothingFailsAtOnce) {
  for (const char* h : {"http://", "https://", " :80", "/path", "\t\r\n"}) {
    SCOPED_TRACE(h);
    zvtest::RecordingSink sink;
    ProgressMonitor monitor(&sink, 0);
    zvtest::RecordingLog log;
    Result r = resolve(h, 5000, 50, log, &monitor);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.has("E:Invalid hostname for resolving hostname to IP address.")) << log.all();
    EXPECT_TRUE(log.has(std::string("D:hostname=") + h)) << log.all();
  }
  EXPECT_TRUE(zvseam::resolverQueries().empty());
  EXPECT_EQ(g_deleted.load(), 5);
}

TEST_F(HostnameResolveTest, AbortAbandonsTheWorkerWhichDeletesTheObject) {
  zvseam::fakeResolverAnswer("hang.example", "10.0.0.1", INFINITE);
  zvtest::RecordingSink sink;
  sink.abortOnHeartbeat = 2;
  ProgressMonitor monitor(&sink, 0);
  zvtest::RecordingLog log;
  Result r = resolve("hang.example", 0, 50, log, &monitor);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(sink.heartbeats.load(), 2);
  EXPECT_TRUE(log.has("E:DNS lookup aborted by application callback")) << log.all();
  // The worker is still inside the lookup and holds the object.
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_EQ(zvseam::resolverLookupsInProgress(), 1);
  zvseam::releaseResolver();
  EXPECT_TRUE(waitForDeleted(1));
}

TEST_F(HostnameResolveTest, TimeoutIsTestedAtEachHeartbeat) {
  // On the fake clock each 10 ms poll advances time by 10 ms: heartbeats at 250, 500,
  // 750, 1000 and 1250 ms; only the last finds more than 1000 ms gone.
  zvseam::setFakeClock(3'000'000);
  zvseam::fakeResolverAnswer("hang.example", "10.0.0.1", INFINITE);
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  zvtest::RecordingLog log;
  Result r = resolve("hang.example", 1000, 250, log, &monitor);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(sink.heartbeats.load(), 5);
  EXPECT_EQ(log.size(), 0u) << log.all();  // the caller logs the timeout
  zvseam::releaseResolver();
  EXPECT_TRUE(waitForDeleted(1));
}

TEST_F(HostnameResolveTest, LateAnswerAfterTimeoutIsDiscarded) {
  zvseam::fakeResolverAnswer("slow.example", "10.9.9.9", 400);
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  zvtest::RecordingLog log;
  Result r = resolve("slow.example", 60, 50, log, &monitor);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.text, "");
  // The worker stores its answer into the still-living object, then deletes it.
  EXPECT_TRUE(waitForDeleted(1));
  EXPECT_EQ(r.text, "");
}

TEST_F(HostnameResolveTest, TimeoutZeroWaitsForTheWorker) {
  zvseam::fakeResolverAnswer("slow.example", "10.9.9.9", 300);
  zvtest::RecordingSink sink;
  ProgressMonitor monitor(&sink, 0);
  zvtest::RecordingLog log;
  Result r = resolve("slow.example", 0, 50, log, &monitor);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "10.9.9.9");
  EXPECT_GE(sink.heartbeats.load(), 1);
  EXPECT_TRUE(waitForDeleted(1));
}

}  // namespace
