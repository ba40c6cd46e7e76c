#pragma once
#include "platform/files.h"

namespace loader::platform {

// The current moment in local time, to the second.
CalendarTime localTimeNow();

// The current moment in seconds since 1970-01-01 00:00 UTC.
int64_t secondsSinceEpoch();

}  // namespace loader::platform
