#pragma once
// The version a file declares about itself.
#include <optional>

#include "base/pe_version.h"
#include "base/text.h"

namespace loader::platform {

// The file version (not the product version) from the fixed part of the file's version
// resource; empty when the file is missing, unreadable or has none.
std::optional<PeVersion> fileVersionInfo(TextView path);

}  // namespace loader::platform
