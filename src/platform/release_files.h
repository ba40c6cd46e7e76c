#pragma once
// The platform's side of signed releases: where the number of the highest release installed
// is kept beside the loader, and when two file names mean one file.
#include "base/text.h"

namespace loader::platform {

// The file in `directory` that keeps the highest release installed there: Linux
// ".tarvik-release", Windows "~tarvik-release" (names the loader never installs).
Text releaseNumberPath(TextView directory);

// A key equal for two names exactly when the file system opens them as one file: the name
// itself on Linux, its upper case on Windows.
Text fileNameKey(TextView name);

}  // namespace loader::platform
