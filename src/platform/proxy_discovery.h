#pragma once
#include "base/text.h"

namespace loader::platform {

// The proxy the system is set to use, as host:port (or whatever form the system keeps it
// in), or an empty text. Only proposed to the user in the server settings dialog.
Text discoverProxy();

}  // namespace loader::platform
