#pragma once
#include "base/text.h"

namespace loader {

// `path` with its last extension (in its last component) replaced by `extension`
// (".ini", ".log"); a last component without one gets it appended.
Text withExtension(TextView path, TextView extension);

}  // namespace loader
