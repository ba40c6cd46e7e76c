#pragma once
#include <vector>

#include "base/text.h"

namespace loader::platform {

// Starts the program at `path` and does not wait for it; it inherits the current directory.
// Windows hands `commandLine` over as the parameter text (shell start). Systems whose
// programs take a list of arguments pass `arguments` instead, each as one argument exactly
// as given, with no shell in between. False when the start failed.
bool startProcess(TextView path, TextView commandLine, const std::vector<Bytes>& arguments);

}  // namespace loader::platform
