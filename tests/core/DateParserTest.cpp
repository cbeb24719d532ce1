/*
 * Checks the RFC 822 date text DateParser writes, first from times and zone values passed in
 * directly, then from the current time under a series of TZ settings. Python acts as the
 * independent reader and writer of such dates. TZ and the fake clock are process-wide, so the
 * tests that change them put them back before ending.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/DateParser.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"
#include "support/Subprocess.h"

namespace {

std::string format(const SYSTEMTIME& st, DWORD zoneId, LONG bias, LONG daylightBias) {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = bias;
  tz.DaylightBias = daylightBias;
  // The old text shows that the formatter replaces the buffer's content, since results are
  // compared whole.
  StringBuffer out("old text");
  DateParser::formatRfc822Date(st, zoneId, tz, out);
  return out.getString();
}

SYSTEMTIME sampleTime() {
  SYSTEMTIME st{};
  st.wYear = 2024;
  st.wMonth = 3;
  // Days count from Sunday as 0, so 2 is Tuesday, which 5 March 2024 was. The one-digit day,
  // minute and second check the zero filling.
  st.wDayOfWeek = 2;
  st.wDay = 5;
  st.wHour = 14;
  st.wMinute = 7;
  st.wSecond = 9;
  return st;
}

}  // namespace

TEST(DateParser, ZoneFromBias) {
  // The bias is the minutes to add to local time to reach UTC, so its sign is the reverse of the
  // zone's. The daylight bias counts only under TIME_ZONE_ID_DAYLIGHT: 300 - 60 = 240 gives -0400,
  // while standard time keeps 300 and gives -0500. An invalid zone id gives -0000 whatever the
  // bias.
  struct Case {
    DWORD zoneId;
    LONG bias, daylightBias;
    const char* zone;
  } cases[] = {
      {TIME_ZONE_ID_UNKNOWN, 0, 0, "+0000"},
      {TIME_ZONE_ID_STANDARD, 300, -60, "-0500"},
      {TIME_ZONE_ID_DAYLIGHT, 300, -60, "-0400"},
      {TIME_ZONE_ID_DAYLIGHT, -60, -60, "+0200"},
      {TIME_ZONE_ID_STANDARD, -60, -60, "+0100"},
      {TIME_ZONE_ID_UNKNOWN, -330, 0, "+0530"},
      {TIME_ZONE_ID_STANDARD, 210, -60, "-0330"},
      {TIME_ZONE_ID_DAYLIGHT, 210, -60, "-0230"},
      // Under an hour the sign still comes from the bias.
      {TIME_ZONE_ID_UNKNOWN, 30, 0, "-0030"},
      {TIME_ZONE_ID_UNKNOWN, -45, 0, "+0045"},
      {TIME_ZONE_ID_DAYLIGHT, 30, -60, "+0030"},
      {TIME_ZONE_ID_UNKNOWN, -840, 0, "+1400"},
      {TIME_ZONE_ID_INVALID, 300, 0, "-0000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format(sampleTime(), c.zoneId, c.bias, c.daylightBias), std::string("Tue, 05 Mar 2024 14:07:09 ") + c.zone)
        << c.bias << " " << c.daylightBias;
}

TEST(DateParser, EnglishNamesAndFixedWidths) {
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int d = 0; d < 7; ++d) {
    SYSTEMTIME st = sampleTime();
    st.wDayOfWeek = static_cast<WORD>(d);
    // The date stays 5 March for all seven days, so the name has to come from wDayOfWeek and not
    // be worked out from the date.
    EXPECT_EQ(format(st, 0, 0, 0).substr(0, 5), std::string(days[d]) + ", ");
  }
  for (int m = 1; m <= 12; ++m) {
    SYSTEMTIME st = sampleTime();
    st.wMonth = static_cast<WORD>(m);
    EXPECT_EQ(format(st, 0, 0, 0).substr(8, 3), months[m - 1]);
  }
  SYSTEMTIME st{};
  // A year below 1000 is filled to four digits. The untouched wDayOfWeek of 0 reads as Sunday.
  st.wYear = 999;
  st.wMonth = 1;
  st.wDay = 1;
  EXPECT_EQ(format(st, 0, 0, 0), "Sun, 01 Jan 0999 00:00:00 +0000");
}

// The live text read back by Python's email.utils in several zones; the
// offset must be the zone's current one and the instant must be now.
TEST(DateParser, CurrentDateParsedByPython) {
  // POSIX offsets in TZ are reversed, so <+0030>-0:30 lies half an hour ahead of UTC. The last
  // entry's rule keeps daylight time on all year, so that branch is tested whatever the date of
  // the run.
  const char* zones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin",
                         "<+0030>-0:30", "<-0030>0:30", "EST5EDT,0/0,J365/25"};
  const char* oldTz = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = oldTz ? oldTz : "";
  std::string localeBefore = std::setlocale(LC_ALL, nullptr);
  DateParser parser;
  for (const char* tz : zones) {
    setenv("TZ", tz, 1);
    StringBuffer out;
    DateParser::getCurrentRfc822Date(out);
    std::string text = out.getString();
    // The weekday is compared separately because Python's parser ignores it. A zone of -0000 would
    // fail as well, since Python reads it as a time with no offset. The ten seconds allow for
    // starting the child process.
    auto r = zvtest::runPython(
        "import os, sys, time\n"
        "from email.utils import parsedate_to_datetime\n"
        "tz, text = sys.stdin.read().split('\\n')[:2]\n"
        "os.environ['TZ'] = tz\n"
        "time.tzset()\n"
        "dt = parsedate_to_datetime(text)\n"
        "days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']\n"
        "assert text[:3] == days[dt.weekday()], 'weekday'\n"
        "assert dt.utcoffset().total_seconds() == time.localtime().tm_gmtoff, 'offset'\n"
        "assert abs(dt.timestamp() - time.time()) < 10, 'instant'\n"
        "print('ok')\n",
        std::string(tz) + "\n" + text + "\n");
    EXPECT_EQ(r.exitCode, 0) << tz << ": " << text;
    EXPECT_EQ(r.out, "ok\n") << tz << ": " << text;
  }
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  EXPECT_EQ(localeBefore, std::setlocale(LC_ALL, nullptr));
}

// Fixed instants in winter and summer: the text equals what Python's
// email.utils.format_datetime writes for the same instant in that zone.
TEST(DateParser, FixedInstantsMatchPythonFormatting) {
  const char* zones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"};
  // The last two instants lie on either side of Berlin's change to summer time, so its offset goes
  // from +0100 to +0200 within one second. Midnight UTC on 29 February 2000 is still the 28th in
  // St John's.
  const long long instants[] = {1705320000LL /* 2024-01-15 12:00 UTC */, 1721044800LL /* 2024-07-15 12:00 UTC */,
                                951782400LL /* 2000-02-29 00:00 UTC */, 1711846799LL /* 2024-03-31 00:59:59 UTC */,
                                1711846800LL /* 2024-03-31 01:00:00 UTC */};
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  std::string in;
  std::vector<std::string> ours;
  for (const char* tz : zones) {
    setenv("TZ", tz, 1);
    for (long long t : instants) {
      zvseam::setFakeWallClock(t);
      StringBuffer out;
      DateParser::getCurrentRfc822Date(out);
      ours.push_back(out.getString());
      in += std::string(tz) + " " + std::to_string(t) + "\n";
    }
  }
  // Clock and TZ are restored before the assertions below, which leave the test at once when they
  // fail.
  zvseam::useRealWallClock();
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The zone is passed to Python explicitly with each instant, so the result doesn't depend on TZ,
  // which has been restored by now.
  auto r = zvtest::runPython(
      "import sys\n"
      "from datetime import datetime\n"
      "from zoneinfo import ZoneInfo\n"
      "from email.utils import format_datetime\n"
      "for line in sys.stdin:\n"
      "  tz, t = line.split()\n"
      "  print(format_datetime(datetime.fromtimestamp(int(t), ZoneInfo(tz))))\n",
      in);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  // Python prints one line for each input line in the same order, so the two lists can be compared
  // in step.
  for (const auto& text : ours) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(text, expected);
  }
}
