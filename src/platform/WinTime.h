// Win32 time: FILETIME (100 ns units since 1601-01-01 UTC), SYSTEMTIME, the
// time zone record and the conversions among them.
#pragma once

#include "platform/WinTypes.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes, UTC = local standard time + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;  // added to Bias while daylight time is in force
};
typedef TIME_ZONE_INFORMATION* LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

void GetSystemTime(LPSYSTEMTIME out);
void GetLocalTime(LPSYSTEMTIME out);
void GetSystemTimeAsFileTime(LPFILETIME out);
BOOL FileTimeToSystemTime(const FILETIME* in, LPSYSTEMTIME out);
BOOL SystemTimeToFileTime(const SYSTEMTIME* in, LPFILETIME out);
// Like Windows, shifts by the bias in force now, not the one at that instant.
BOOL FileTimeToLocalFileTime(const FILETIME* in, LPFILETIME out);

// The zone from one local-time reading (TZ is re-read on every call): the
// current bias is Bias, plus DaylightBias when the result is
// TIME_ZONE_ID_DAYLIGHT. As on Windows DaylightBias is never positive: a zone
// whose tz data call its winter "daylight" time reports that as standard.
// DaylightBias is -60 where the reading cannot tell. The names are the zone
// abbreviations; the two transition dates are left zero.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tz);

namespace zvplat {
// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ull;
ULONGLONG fileTimeFromUnix(long long seconds, long nanoseconds);
ULONGLONG fileTimeValue(const FILETIME& ft);
FILETIME makeFileTime(ULONGLONG value);
}  // namespace zvplat
