#pragma once
// The system's text for a Windows error code, as the system words it (line break included),
// in the language the system picks for this user; empty when it has none. Every message the
// Windows build takes from the system goes through here, so they all read alike.
#include <windows.h>

#include "base/text.h"

namespace loader::platform {

Text formatSystemMessage(DWORD code);

}  // namespace loader::platform
