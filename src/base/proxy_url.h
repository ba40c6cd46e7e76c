#pragma once
#include "base/text.h"

namespace loader {

// Reduces a proxy URL as environments give it ("http://user:secret@proxy:3128/") to the host
// and port the settings dialog expects ("proxy:3128"). The credentials are dropped: they
// belong in the dialog's own fields. Without a port the host alone is returned.
Text proxyHostAndPort(TextView url);

}  // namespace loader
