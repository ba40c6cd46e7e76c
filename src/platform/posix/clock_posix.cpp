/*
 * Reads the system's wall clock, as local calendar fields or as whole seconds, so both results
 * jump when the clock is set.
 */
#include <time.h>

#include "platform/clock.h"

namespace loader::platform {

CalendarTime localTimeNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  CalendarTime result;
  // tm_year counts from 1900 and tm_mon from 0: 125 and 0 become 2025 and 1.
  result.year = static_cast<uint16_t>(local.tm_year + 1900);
  result.month = static_cast<uint16_t>(local.tm_mon + 1);
  result.day = static_cast<uint16_t>(local.tm_mday);
  result.hour = static_cast<uint16_t>(local.tm_hour);
  result.minute = static_cast<uint16_t>(local.tm_min);
  result.second = static_cast<uint16_t>(local.tm_sec);
  return result;
}

int64_t secondsSinceEpoch() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace loader::platform
