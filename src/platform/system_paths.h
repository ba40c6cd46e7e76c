#pragma once
#include "base/text.h"

namespace loader::platform {

#ifdef _WIN32
inline constexpr char16_t pathSeparator = u'\\';
#else
inline constexpr char16_t pathSeparator = u'/';
#endif

// The full path of the running executable as the system reports it; empty when unknown.
Text executablePath();

}  // namespace loader::platform
