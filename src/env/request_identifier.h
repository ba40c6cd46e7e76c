#pragma once
#include "env/text.h"

namespace loader {

// The calling thread's request identifier: "Vantrel-" and 32 upper-case hexadecimal digits
// of a fresh GUID, created on the thread's first call and the same ever after.
Text requestIdentifier();

}  // namespace loader
