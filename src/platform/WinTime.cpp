/*
 * Wall-clock readings, FILETIME values and calendar fields are converted into each other here,
 * with 64-bit counts of 100 ns ticks as the common form. Current times start from one clock
 * reading, either the system's or a fake one set through the test seam. UTC calendar fields are
 * computed by the day-count helpers, while local time and zone data come from the C library, after
 * tzset has read TZ again. The fake clock is process-wide state held in atomics.
 */
#include "platform/WinTime.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace zvplat {

ULONGLONG fileTimeFromUnix(long long seconds, long nanoseconds) {
  // Parts of a tick are dropped: 1 second and 550 ns give 10000005 ticks. Seconds before 1970 are
  // negative and reduce the epoch offset.
  long long ticks = seconds * 10000000LL + nanoseconds / 100;
  return static_cast<ULONGLONG>(static_cast<long long>(kUnixEpochTicks) + ticks);
}

ULONGLONG fileTimeValue(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME makeFileTime(ULONGLONG value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

}  // namespace zvplat

namespace {

// 24 * 3600 seconds of 10000000 ticks each.
constexpr ULONGLONG kTicksPerDay = 864000000000ull;

// Days from 1970-01-01 to a civil date, proleptic Gregorian.
constexpr long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. For 1970-01-01 that gives year 1969, era 4, year of era 369, day of year
  // 306 and day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of daysFromCivil. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day
// of year 306 and March-based month 10, which is January 1, and the last step raises 1969 to 1970.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days, so that dividing by 365 does not run into the next
  // year near a year's end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// 134774 days; times kTicksPerDay this is kUnixEpochTicks.
constexpr long long kDays1601To1970 = -daysFromCivil(1601, 1, 1);

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

std::atomic<bool> g_fakeWall{false};
std::atomic<long long> g_fakeWallSeconds{0};

// Callers take seconds and nanoseconds from the same reading, so the two parts belong together.
struct timespec wallClock() {
  struct timespec ts;
  if (g_fakeWall.load()) {
    ts.tv_sec = static_cast<time_t>(g_fakeWallSeconds.load());
    ts.tv_nsec = 0;
  } else {
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  return ts;
}

long long nowUnixSeconds() { return wallClock().tv_sec; }

ULONGLONG nowFileTime() {
  struct timespec ts = wallClock();
  return zvplat::fileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// Current bias in minutes (UTC - local), daylight time included.
LONG currentBias() {
  tzset();
  time_t now = static_cast<time_t>(nowUnixSeconds());
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return 0;
  // tm_gmtoff is seconds east of UTC and the bias has the opposite sign: 7200 gives -120.
  return static_cast<LONG>(-(tm.tm_gmtoff / 60));
}

void copyZoneName(WCHAR* out, const char* name) {
  // Zone abbreviations are ASCII; anything else becomes '?'.
  size_t i = 0;
  if (name != nullptr)
    for (; name[i] != '\0' && i < 31; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      out[i] = c < 0x80 ? static_cast<WCHAR>(c) : u'?';
    }
  out[i] = 0;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* in, LPSYSTEMTIME out) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG v = zvplat::fileTimeValue(*in);
  // Values with the top bit set are refused, which also keeps the year within a WORD.
  if (v >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG days = v / kTicksPerDay;
  ULONGLONG rest = v % kTicksPerDay;
  long long y;
  unsigned m, d;
  civilFromDays(static_cast<long long>(days) - kDays1601To1970, y, m, d);
  out->wYear = static_cast<WORD>(y);
  out->wMonth = static_cast<WORD>(m);
  out->wDay = static_cast<WORD>(d);
  // For 1970-01-01, (134774 + 1) % 7 is 4, a Thursday.
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out->wHour = static_cast<WORD>(rest / 36000000000ull);
  out->wMinute = static_cast<WORD>(rest / 600000000ull % 60);
  out->wSecond = static_cast<WORD>(rest / 10000000ull % 60);
  out->wMilliseconds = static_cast<WORD>(rest / 10000ull % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, LPFILETIME out) {
  // The month is checked before daysInMonth uses it as an index. wDayOfWeek is not looked at. The
  // end of year 30827 still fits in 63 bits of ticks.
  if (in == nullptr || out == nullptr || in->wYear < 1601 || in->wYear > 30827 || in->wMonth < 1 ||
      in->wMonth > 12 || in->wDay < 1 || in->wDay > daysInMonth(in->wYear, in->wMonth) || in->wHour > 23 ||
      in->wMinute > 59 || in->wSecond > 59 || in->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  long long days = daysFromCivil(in->wYear, in->wMonth, in->wDay) + kDays1601To1970;
  ULONGLONG v = static_cast<ULONGLONG>(days) * kTicksPerDay + in->wHour * 36000000000ull +
                in->wMinute * 600000000ull + in->wSecond * 10000000ull + in->wMilliseconds * 10000ull;
  *out = zvplat::makeFileTime(v);
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME out) {
  if (out != nullptr) *out = zvplat::makeFileTime(nowFileTime());
}

void GetSystemTime(LPSYSTEMTIME out) {
  if (out == nullptr) return;
  FILETIME ft = zvplat::makeFileTime(nowFileTime());
  FileTimeToSystemTime(&ft, out);
}

void GetLocalTime(LPSYSTEMTIME out) {
  if (out == nullptr) return;
  struct timespec ts = wallClock();
  tzset();
  struct tm tm;
  // If the C library cannot convert the time, the caller gets UTC instead of unset fields.
  if (localtime_r(&ts.tv_sec, &tm) == nullptr) {
    GetSystemTime(out);
    return;
  }
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  // A leap second (60) is reported as 59, since SystemTimeToFileTime refuses more.
  out->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

BOOL FileTimeToLocalFileTime(const FILETIME* in, LPFILETIME out) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A bias of -120 gives +72000000000 ticks, two hours forward.
  long long shift = -static_cast<long long>(currentBias()) * 600000000LL;
  ULONGLONG v = zvplat::fileTimeValue(*in);
  // The sum is unsigned, so a time closer to 1601 than a negative shift would wrap to a huge
  // value.
  if ((shift < 0 && v < static_cast<ULONGLONG>(-shift)) ||
      (shift > 0 && v + static_cast<ULONGLONG>(shift) >= 0x8000000000000000ull)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = zvplat::makeFileTime(v + static_cast<ULONGLONG>(shift));
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tz) {
  if (tz == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(tz, 0, sizeof *tz);
  tzset();
  time_t now = static_cast<time_t>(nowUnixSeconds());
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) {
    SetLastError(ERROR_INVALID_DATA);
    return TIME_ZONE_ID_INVALID;
  }
  // Everything derives from this one reading (plus the zone's standard
  // offset from tzset), so a transition between two lookups cannot mix the
  // offsets of both sides.
  const LONG current = static_cast<LONG>(-(tm.tm_gmtoff / 60));
  const bool zoneHasDaylight = ::daylight != 0;
  const char* standardName = ::tzname[0];
  const char* daylightName = ::tzname[1];
  tz->StandardBias = 0;
  DWORD result;
  if (tm.tm_isdst > 0) {
    // Both are minutes west of UTC. With a current offset of +2 hours and a standard one of +1,
    // delta is -120 - (-60) = -60, so Bias is -60 and DaylightBias -60.
    LONG delta = current - static_cast<LONG>(::timezone / 60);
    if (delta > 0 && delta <= 180) {
      // A zone whose "daylight" time is its winter (negative DST): reported
      // the Windows way, as standard time with the summer as daylight.
      tz->Bias = current;
      tz->DaylightBias = -delta;
      std::swap(standardName, daylightName);
      result = TIME_ZONE_ID_STANDARD;
    } else {
      if (delta >= 0 || delta < -180) delta = -60;  // offsets that do not fit: assume one hour
      tz->Bias = current - delta;
      tz->DaylightBias = delta;
      result = TIME_ZONE_ID_DAYLIGHT;
    }
  } else {
    tz->Bias = current;
    tz->DaylightBias = zoneHasDaylight ? -60 : 0;
    result = zoneHasDaylight ? TIME_ZONE_ID_STANDARD : TIME_ZONE_ID_UNKNOWN;
  }
  copyZoneName(tz->StandardName, standardName);
  copyZoneName(tz->DaylightName, daylightName);
  return result;
}

namespace zvseam {
void setFakeWallClock(long long unixSeconds) {
  // The seconds go in before the flag, so a reader that sees the fake clock switched on does not
  // find the initial zero.
  g_fakeWallSeconds.store(unixSeconds);
  g_fakeWall.store(true);
}
void useRealWallClock() { g_fakeWall.store(false); }
}  // namespace zvseam
