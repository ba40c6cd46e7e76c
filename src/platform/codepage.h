#pragma once
// Text that comes from the server (content type, attribute values, error messages) is read
// in the system's ANSI code page. On Linux that is the UTF-8 of the locale; on Windows the
// process's ANSI code page.
#include "env/text.h"

namespace loader::platform {

// Converts up to the first zero byte.
Text fromAnsi(BytesView bytes);

// The text in the ANSI code page; a character the code page lacks becomes "?". Used for the
// lines the loader adds to a settings file that has no byte order mark.
Bytes toAnsi(TextView text);

}  // namespace loader::platform
