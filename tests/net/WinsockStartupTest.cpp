#include "net/WinsockStartup.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/RecordingLog.h"
#include "platform/TestSeams.h"
#include "platform/WinSock.h"

namespace {

class WinsockStartupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zvseam::failWsaStartup(0);
    zvseam::limitWinsockVersion(0);
  }
};

TEST_F(WinsockStartupTest, FailureTextsAndNoSecondTry) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {WSASYSNOTREADY, "The underlying network subsystem is not ready for network communication."},
      {WSAVERNOTSUPPORTED,
       "The version of Windows Sockets support requested is not provided by this particular Windows Sockets "
       "implementation."},
      {WSAEINPROGRESS, "A blocking Windows Sockets 1.1 operation is in progress."},
      {WSAEPROCLIM, "Limit on the number of tasks supported by the Windows Sockets implementation has been reached."},
      {WSAEFAULT, "The lpWSAData is not a valid pointer."},
      {12345, "WSAStartup error: 0x3039"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    zvseam::failWsaStartup(c.code);
    WinsockStartup s;
    zvtest::RecordingLog log;
    const long long before = zvseam::wsaStartupCalls();
    EXPECT_FALSE(s.run(log));
    EXPECT_TRUE(log.has(std::string("E:") + c.text)) << log.all();
    // "Not supported" steps down through every lower version first: 9.9, 5.1, 5.0, 4.9 .. 1.0.
    EXPECT_EQ(zvseam::wsaStartupCalls() - before, c.code == WSAVERNOTSUPPORTED ? 43 : 1);
    EXPECT_FALSE(s.needed());

    // Not tried again, and still a failure.
    zvseam::failWsaStartup(0);
    zvtest::RecordingLog again;
    const long long mid = zvseam::wsaStartupCalls();
    EXPECT_FALSE(s.run(again));
    EXPECT_EQ(zvseam::wsaStartupCalls(), mid);
    EXPECT_EQ(again.size(), 0u);
  }
}

TEST_F(WinsockStartupTest, StepsDownToTheVersionOffered) {
  const struct {
    int major, minor;
    long long calls;
    const char* line;
  } cases[] = {
      {2, 2, 31, "D:ws2_32_DLL_Version=Using ws2_32.dll version 2,2"},
      {5, 0, 3, "D:ws2_32_DLL_Version=Using ws2_32.dll version 5,0"},
      {1, 1, 42, "D:ws2_32_DLL_Version=Using ws2_32.dll version 1,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zvseam::limitWinsockVersion(MAKEWORD(c.major, c.minor));
    WinsockStartup s;
    zvtest::RecordingLog log;
    const long long before = zvseam::wsaStartupCalls();
    EXPECT_TRUE(s.run(log));
    EXPECT_EQ(zvseam::wsaStartupCalls() - before, c.calls);
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_TRUE(s.run(log));
    EXPECT_EQ(zvseam::wsaStartupCalls() - before, c.calls);
    WSACleanup();
  }
}

TEST_F(WinsockStartupTest, HighestVersionLogsNothing) {
  WinsockStartup s;
  zvtest::RecordingLog log;
  EXPECT_TRUE(s.needed());
  EXPECT_TRUE(s.run(log));
  EXPECT_EQ(log.size(), 0u);
  EXPECT_FALSE(s.needed());
  WSACleanup();
}

TEST_F(WinsockStartupTest, ThreadsStartingAtOnceStartOnce) {
  WinsockStartup s;
  const long long before = zvseam::wsaStartupCalls();
  std::vector<std::thread> threads;
  std::vector<int> results(8, -1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      LogNull quiet;
      results[i] = s.run(quiet) ? 1 : 0;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(zvseam::wsaStartupCalls() - before, 1);
  for (int r : results) EXPECT_EQ(r, 1);
  WSACleanup();
}

TEST_F(WinsockStartupTest, ProcessStartupRunsOnce) {
  LogNull quiet;
  ASSERT_TRUE(WinsockStartup::initWinsock(quiet));
  EXPECT_FALSE(WinsockStartup::startupNeeded());
  const long long before = zvseam::wsaStartupCalls();
  EXPECT_TRUE(WinsockStartup::initWinsock(quiet));
  EXPECT_EQ(zvseam::wsaStartupCalls(), before);
}

}  // namespace
