#pragma once
#include "platform/files.h"

namespace loader::platform {

// The current moment in local time, to the second.
CalendarTime localTimeNow();

}  // namespace loader::platform
