#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LogBase.h"

namespace {

// Records what reaches logData, to see what the base class's bodies pass on.
class DataRecorder : public LogBase {
 public:
  bool logData(const char* tag, const char* value) override {
    calls.emplace_back(std::string(tag), std::string(value));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

template <class L>
void expectDiscards(L& log) {
  LogBase& b = log;
  EXPECT_TRUE(b.logError("e"));
  EXPECT_TRUE(b.logInfo("i"));
  EXPECT_TRUE(b.logRawLine("r"));
  EXPECT_TRUE(b.clearLog());
  EXPECT_TRUE(b.enterContext("ctx", true));
  EXPECT_TRUE(b.leaveContext());
  EXPECT_TRUE(b.logData("t", "v"));
  EXPECT_TRUE(b.logDataLong("t", -1));
  EXPECT_TRUE(b.logDataInt64("t", INT64_MIN));
  EXPECT_TRUE(b.logDataHex("t", 0xFFFFFFFFu));
  b.logWindowsError(5);
  b.logTickCount("t");
  EXPECT_TRUE(b.saveXml(0, "/nonexistent/dir/log.xml"));
}

}  // namespace

TEST(LogBase, PlainAndNullLogsDiscardEverything) {
  LogBase plain;
  LogNull null;
  expectDiscards(plain);
  expectDiscards(null);
  LogBase* owned = new LogNull;
  delete owned;  // virtual destructor
}

TEST(LogBase, WindowsErrorPassesTrimmedSystemTextToLogData) {
  DataRecorder r;
  r.logWindowsError(0);
  EXPECT_TRUE(r.calls.empty());
  r.logWindowsError(2);
  r.logWindowsError(5);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].first, "WindowsError");
  EXPECT_EQ(r.calls[0].second, "The system cannot find the file specified.");
  EXPECT_EQ(r.calls[1].second, "Access is denied.");
}

TEST(LogBase, WindowsErrorWithoutSystemTextLogsEmptyValue) {
  DataRecorder r;
  r.logWindowsError(0xDEADBEEFu);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].first, "WindowsError");
  EXPECT_EQ(r.calls[0].second, "");
}
