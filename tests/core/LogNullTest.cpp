/*
 * Checks how the base log class behaves with nothing overridden, or with logData alone. Unaided,
 * it accepts calls and leaves output buffers as they were. logWindowsError and logDataBytes still
 * format their input and pass it to the virtual logData, where the recorder collects it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LogBase.h"
#include "core/StringBuffer.h"

namespace {

// Records what reaches logData, to see what the base class's bodies pass on.
class DataRecorder : public LogBase {
 public:
  // Both pointers must be non-null here, because each is turned into a std::string.
  bool logData(const char* tag, const char* value) override {
    calls.emplace_back(std::string(tag), std::string(value));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

template <class L>
void expectDiscards(L& log) {
  // Calls go through the base reference, so virtual dispatch picks an override where the concrete
  // log has one.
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
  StringBuffer out("untouched");
  for (LogBase* l : {static_cast<LogBase*>(&plain), static_cast<LogBase*>(&null)}) {
    l->getText(out);
    l->getXml(out);
    l->getHtml(out);
    l->logDataBytes("b", reinterpret_cast<const uint8_t*>("ab"), 2);
  }
  EXPECT_STREQ(out.getString(), "untouched");
  LogBase* owned = new LogNull;
  delete owned;  // virtual destructor
}

TEST(LogBase, WindowsErrorPassesTrimmedSystemTextToLogData) {
  DataRecorder r;
  r.logWindowsError(0);
  // Code 0 means success, so it must not reach logData at all.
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
  // A code without message text still produces one call, with an empty value.
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].first, "WindowsError");
  EXPECT_EQ(r.calls[0].second, "");
}

TEST(LogBase, DataBytesLogsAHexDump) {
  DataRecorder r;
  r.logDataBytes("empty", nullptr, 0);
  const uint8_t bytes[18] = {0x00, 0x01, 0xAB, 0xFF, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  r.logDataBytes("dump", bytes, 18);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].first, "empty");
  EXPECT_EQ(r.calls[0].second, "");
  EXPECT_EQ(r.calls[1].first, "dump");
  // Sixteen bytes fill a line: eight two-byte groups, each followed by a blank, then LF. The last
  // two of the 18 bytes start a second line, which keeps its trailing blank and gets no LF.
  EXPECT_EQ(r.calls[1].second, "0001 ABFF 0405 0607 0809 0A0B 0C0D 0E0F \n1011 ");
}
