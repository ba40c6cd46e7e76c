#pragma once
// Paths as the system hands them over: bytes, which the loader reads as UTF-8.
#include "base/text.h"

namespace loader::platform {

// The text of `path`, or an empty text when its bytes are no UTF-8 that converts back to the
// same bytes. A folder "caf\xE9" would otherwise read as "caf\uFFFD" and every path built on
// it would name that other folder, if one exists.
inline Text pathText(BytesView path) {
  Text text = fromUtf8(path);
  return toUtf8(text) == path ? text : Text();
}

}  // namespace loader::platform
