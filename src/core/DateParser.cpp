#include "core/DateParser.h"

#include <cstdio>

#include "core/StringBuffer.h"

namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

DateParser::DateParser() {}

DateParser::~DateParser() {}

void DateParser::getCurrentRfc822Date(StringBuffer& out) {
  TIME_ZONE_INFORMATION zone;
  DWORD zoneId = GetTimeZoneInformation(&zone);
  SYSTEMTIME local;
  GetLocalTime(&local);
  formatRfc822Date(local, zoneId, zone, out);
}

void DateParser::formatRfc822Date(const SYSTEMTIME& local, DWORD zoneId, const TIME_ZONE_INFORMATION& zone,
                                  StringBuffer& out) {
  char zoneText[16];
  if (zoneId == TIME_ZONE_ID_INVALID) {
    std::snprintf(zoneText, sizeof zoneText, "-0000");
  } else {
    // The bias is UTC minus local time in minutes; its own sign decides the
    // zone's, so a bias of under an hour does not come out as "+00mm".
    int64_t bias = static_cast<int64_t>(zone.Bias) + (zoneId == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
    int64_t magnitude = bias < 0 ? -bias : bias;
    std::snprintf(zoneText, sizeof zoneText, "%c%02d%02d", bias > 0 ? '-' : '+',
                  static_cast<int>(magnitude / 60 % 100), static_cast<int>(magnitude % 60));
  }
  const char* day = local.wDayOfWeek < 7 ? kDays[local.wDayOfWeek] : "???";
  const char* month = local.wMonth >= 1 && local.wMonth <= 12 ? kMonths[local.wMonth - 1] : "???";
  char text[200];
  std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u %s", day, static_cast<unsigned>(local.wDay),
                month, static_cast<unsigned>(local.wYear), static_cast<unsigned>(local.wHour),
                static_cast<unsigned>(local.wMinute), static_cast<unsigned>(local.wSecond), zoneText);
  out.setString(text);
}
