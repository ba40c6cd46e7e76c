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

}  // namespace loader::platform
