#pragma once
// Text that comes from the server (content type, attribute values, error messages) is read
// in the system's ANSI code page. On Linux that is the UTF-8 of the locale; on Windows the
// process's ANSI code page.
#include "base/text.h"

namespace loader::platform {

// Converts up to the first zero byte.
Text fromAnsi(BytesView bytes);

// The bytes of `text` in the same code page, for what stands in for the server (tests, tools)
// and for the lines added to a settings file without a byte order mark; a character the code
// page lacks becomes its default character.
Bytes toAnsi(TextView text);

}  // namespace loader::platform
