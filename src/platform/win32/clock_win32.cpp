#include "platform/clock.h"

#include <windows.h>

namespace loader::platform {

CalendarTime localTimeNow() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  CalendarTime result;
  result.year = local.wYear;
  result.month = local.wMonth;
  result.day = local.wDay;
  result.hour = local.wHour;
  result.minute = local.wMinute;
  result.second = local.wSecond;
  return result;
}

int64_t secondsSinceEpoch() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
  // File times count 100 ns steps from 1601; 11644473600 s lie between 1601 and 1970.
  return static_cast<int64_t>(ticks / 10000000u) - 11644473600;
}

}  // namespace loader::platform
