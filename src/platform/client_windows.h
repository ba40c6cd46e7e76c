#pragma once
#include <span>
#include <vector>

#include "base/text.h"

namespace loader::platform {

// For every top-level window whose class name is one of `classNames` (whole name, case
// significant), the directory of the executable of the process that owns it. A window whose
// process cannot be examined is skipped. False when the windows cannot be enumerated; a
// desktop without any window system has none to enumerate, which is no failure.
bool clientWindowDirectories(std::span<const TextView> classNames,
                             std::vector<Text>& directories);

}  // namespace loader::platform
