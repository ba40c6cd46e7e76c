#include "platform/codepage.h"

namespace loader::platform {

Text fromAnsi(BytesView bytes) { return fromUtf8(untilNul(bytes)); }

}  // namespace loader::platform
