// The current local time as an RFC 822 date-time text with its numeric zone,
// for example "Tue, 05 Mar 2024 14:07:09 +0100". Day and month names are
// always English; the process locale is neither read nor changed.
#pragma once

#include "platform/WinTime.h"
#include "platform/WinTypes.h"

class StringBuffer;

class DateParser {
 public:
  DateParser();
  virtual ~DateParser();

  // Replaces out's text with the current local date, time and zone.
  static void getCurrentRfc822Date(StringBuffer& out);

  // The same text for a given local time and GetTimeZoneInformation answer.
  // A failed zone query gives "-0000" (zone unknown).
  static void formatRfc822Date(const SYSTEMTIME& local, DWORD zoneId, const TIME_ZONE_INFORMATION& zone,
                               StringBuffer& out);
};
