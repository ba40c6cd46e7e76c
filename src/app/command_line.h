#pragma once
#include "app/loader_state.h"
#include "base/text.h"

namespace loader {

// Sets updateOnly (-u) and excludeIniFiles (-x) of `state` from the command line (without the
// program's own name). Never fails; unknown text is ignored.
void parseCommandLine(TextView commandLine, LoaderState& state);

}  // namespace loader
