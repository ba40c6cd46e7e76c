/*
 * Takes UTF-8 as the ANSI code page in both directions.
 */
#include "platform/codepage.h"

namespace loader::platform {

Text fromAnsi(BytesView bytes) { return fromUtf8(untilNul(bytes)); }

Bytes toAnsi(TextView text) { return toUtf8(text); }

}  // namespace loader::platform
