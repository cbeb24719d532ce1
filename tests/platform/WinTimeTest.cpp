/*
 * Checks file time conversion, the current time and time zone data, mostly by running a small
 * Python script and comparing its printed answer. The zone tests set TZ for this process and pass
 * the same zone to Python, so both sides work from the same rules. TZ and the fake wall clock are
 * shared by the whole process, so a test that changes them has to put them back before the next
 * one runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <time.h>

#include "platform/PlatformTestUtil.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "platform/WinTime.h"

namespace {

// The layout must match the print format in the Python script below character for character, since
// the two strings are compared whole.
std::string describe(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u %u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return buf;
}

// Keeps just the low byte of each character, which is enough for ASCII zone names such as "CET".
std::string narrow(const WCHAR* w) {
  std::string s;
  for (; *w != 0; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

}  // namespace

TEST(WinTime, FileTimesToCalendarDatesAgreeWithPython) {
  // The edges matter here: 0 is the start of 1601, and the last value is one tick before 1970,
  // which must give 1969-12-31 23:59:59.999 and not round up.
  const ULONGLONG values[] = {0ull,
                              zvplat::kUnixEpochTicks,
                              zvplat::kUnixEpochTicks + 951782400ull * 10000000ull + 1234567,  // 2000-02-29
                              125911584000000000ull,  // 2000-01-01
                              2650467743990000000ull,  // 9999-12-31
                              1ull << 58,
                              zvplat::kUnixEpochTicks - 1};
  // A tick is 100 ns and Python's datetime stops at microseconds, hence v // 10. Python counts
  // Monday as 0 and SYSTEMTIME counts Sunday as 0, so Tuesday 2000-02-29 goes from 1 to 2 and a
  // Sunday from 6 to 0.
  std::string script = "import datetime\nbase = datetime.datetime(1601, 1, 1)\nfor v in [";
  for (ULONGLONG v : values) script += std::to_string(v) + ",";
  script +=
      "]:\n"
      "    d = base + datetime.timedelta(microseconds=v // 10)\n"
      "    print('%04d-%02d-%02d %02d:%02d:%02d.%03d %d' % (d.year, d.month, d.day, d.hour, d.minute, d.second,\n"
      "          d.microsecond // 1000, (d.weekday() + 1) % 7))\n";
  std::istringstream expected(zvplattest::python(script));
  for (ULONGLONG v : values) {
    // Python printed its lines in the order of values, so one line is read per pass.
    std::string line;
    std::getline(expected, line);
    FILETIME ft = zvplat::makeFileTime(v);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << v;
    EXPECT_EQ(describe(st), line) << v;
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    // A millisecond is 10000 ticks and SYSTEMTIME holds nothing finer: 1234567 ticks past the
    // second come back as 1230000.
    EXPECT_EQ(zvplat::fileTimeValue(back), v - v % 10000) << v;  // milliseconds survive
  }
  // With the top bit set the value is negative as a signed 64-bit number, and the conversion must
  // refuse it.
  FILETIME tooBig = zvplat::makeFileTime(0x8000000000000000ull);
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
}

TEST(WinTime, InvalidCalendarDatesAreRefused) {
  // The third field is the day of the week. It is 0 here although 2024-02-29 was a Thursday, so
  // the call has to ignore it.
  SYSTEMTIME good = {2024, 2, 0, 29, 23, 59, 59, 999};
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&good, &ft));
  // One fault per row: 2023 and 1900 are not leap years (1900 divides by 100 but not by 400), 1600
  // lies before the first file time, and the rest are one step outside the range of a month, day,
  // hour, minute or millisecond.
  SYSTEMTIME bad[] = {
      {2023, 2, 0, 29, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0},
      {2024, 13, 0, 1, 0, 0, 0, 0}, {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 60, 0, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000}, {2024, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& s : bad) {
    EXPECT_FALSE(SystemTimeToFileTime(&s, &ft)) << describe(s);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(WinTime, NowAgreesWithTheSystemClock) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  long long ours = static_cast<long long>((zvplat::fileTimeValue(ft) - zvplat::kUnixEpochTicks) / 10000000ull);
  long long python = std::stoll(zvplattest::python("import time\nprint(int(time.time()))\n"));
  // The slack covers the time Python takes to start and the rounding down to whole seconds on both
  // sides.
  EXPECT_LE(std::llabs(ours - python), 5);
  SYSTEMTIME utc, fromFt;
  GetSystemTime(&utc);
  FileTimeToSystemTime(&ft, &fromFt);
  EXPECT_EQ(utc.wYear, fromFt.wYear);
}

class TimeZoneTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs after a failed ASSERT too, so a zone cannot leak into later tests. tzset makes the C
  // library read the changed variable again.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_P(TimeZoneTest, BiasAndNamesMatchPython) {
  const std::string zone = GetParam();
  setenv("TZ", zone.c_str(), 1);
  TIME_ZONE_INFORMATION tz;
  DWORD r = GetTimeZoneInformation(&tz);
  // Python's answer for the same zone: current offset, DST flag, zone names.
  std::istringstream py(zvplattest::python(
      "import time\nt = time.localtime()\nprint(-t.tm_gmtoff // 60, t.tm_isdst, time.daylight, time.tzname[0], "
      "time.tzname[1])\n",
      "TZ=" + zone));
  // Bias is the number of minutes to add to local time to reach UTC, the opposite sign of
  // tm_gmtoff: Kolkata's 19800 seconds give -330.
  long bias;
  int isdst, daylight;
  std::string stdName, dstName;
  py >> bias >> isdst >> daylight >> stdName >> dstName;
  ASSERT_FALSE(py.fail()) << zone;

  ASSERT_NE(r, TIME_ZONE_ID_INVALID);
  // Bias alone describes standard time. In a Berlin summer it stays -60 and the daylight part adds
  // another -60, giving -120.
  LONG current = tz.Bias + (r == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
  EXPECT_EQ(current, bias) << zone;
  EXPECT_EQ(r == TIME_ZONE_ID_DAYLIGHT, isdst > 0) << zone;
  EXPECT_EQ(r == TIME_ZONE_ID_UNKNOWN, daylight == 0) << zone;
  EXPECT_EQ(tz.StandardBias, 0);
  EXPECT_LE(tz.DaylightBias, 0);
  EXPECT_EQ(narrow(tz.StandardName), stdName) << zone;
  EXPECT_EQ(narrow(tz.DaylightName), dstName) << zone;

  // Local file times move by the bias in force now.
  FILETIME utc = zvplat::makeFileTime(zvplat::kUnixEpochTicks + 1700000000ull * 10000000ull);
  // A minute is 600000000 ticks, and local time is UTC minus the bias, so Kolkata's -330 moves the
  // value forward by 198000000000 ticks. The sample date lies in November 2023, but the shift
  // expected is today's.
  FILETIME local;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(static_cast<long long>(zvplat::fileTimeValue(local) - zvplat::fileTimeValue(utc)),
            -static_cast<long long>(bias) * 600000000LL)
      << zone;
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneTest,
                         ::testing::Values("UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin",
                                           "Australia/Sydney"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest does not accept a slash in a test name, so "Asia/Kolkata"
                           // becomes "Asia_Kolkata".
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '/') c = '_';
                           return n;
                         });

// January and July 2026 on a fake wall clock: both sides of every zone's year.
TEST(WinTime, TimeZonesInWinterAndSummer) {
  const long long jan = 1768478400;  // 2026-01-15 12:00 UTC
  const long long jul = 1784116800;  // 2026-07-15 12:00 UTC
  // bias is the standard-time value in both seasons and daylightBias is added when result is
  // DAYLIGHT: St John's in July is 210 - 60 = 150. The Dublin row expects winter to be reported as
  // standard time even though the zone data marks it the other way round.
  struct Case {
    const char* zone;
    long long when;
    DWORD result;
    LONG bias;
    LONG daylightBias;
    const char* standardName;
  } cases[] = {
      {"UTC", jan, TIME_ZONE_ID_UNKNOWN, 0, 0, "UTC"},
      {"Asia/Kolkata", jul, TIME_ZONE_ID_UNKNOWN, -330, 0, "IST"},
      {"America/St_Johns", jan, TIME_ZONE_ID_STANDARD, 210, -60, "NST"},
      {"America/St_Johns", jul, TIME_ZONE_ID_DAYLIGHT, 210, -60, "NST"},
      {"Europe/Berlin", jan, TIME_ZONE_ID_STANDARD, -60, -60, "CET"},
      {"Europe/Berlin", jul, TIME_ZONE_ID_DAYLIGHT, -60, -60, "CET"},
      {"Australia/Sydney", jan, TIME_ZONE_ID_DAYLIGHT, -600, -60, "AEST"},
      {"Australia/Sydney", jul, TIME_ZONE_ID_STANDARD, -600, -60, "AEST"},
      {"Europe/Dublin", jan, TIME_ZONE_ID_STANDARD, 0, -60, "GMT"},  // tz data: winter is "daylight"
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    // Python does not see the fake clock, so its script gets the same moment as a number.
    zvseam::setFakeWallClock(c.when);
    TIME_ZONE_INFORMATION tz;
    DWORD r = GetTimeZoneInformation(&tz);
    std::string py = zvplattest::python(
        "import time\nprint(-time.localtime(" + std::to_string(c.when) + ").tm_gmtoff // 60)\n",
        std::string("TZ=") + c.zone);
    EXPECT_EQ(r, c.result) << c.zone << " " << c.when;
    EXPECT_EQ(tz.Bias, c.bias) << c.zone << " " << c.when;
    EXPECT_EQ(tz.DaylightBias, c.daylightBias) << c.zone << " " << c.when;
    EXPECT_EQ(narrow(tz.StandardName), c.standardName) << c.zone << " " << c.when;
    EXPECT_EQ(std::to_string(tz.Bias + (r == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0)), py) << c.zone;
    SYSTEMTIME local;
    GetLocalTime(&local);
    // Noon UTC keeps the date at the 15th in each of these zones, from 08:30 in St John's to 23:00
    // in Sydney in January.
    EXPECT_EQ(local.wDay, 15) << c.zone;
  }
  // The loop uses EXPECT and not ASSERT, so a failed check still reaches this cleanup.
  zvseam::useRealWallClock();
  unsetenv("TZ");
  tzset();
}

TEST(WinTime, NullArgumentsFail) {
  EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
  FILETIME ft{};
  EXPECT_FALSE(FileTimeToLocalFileTime(&ft, nullptr));
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, nullptr));
}
