#pragma once
// Protecting a small secret so that only the current user, on this machine, can read it back
// (Windows: CryptProtectData in the user's scope).
#include "base/text.h"

namespace loader::platform {

// False when the secret cannot be protected; `sealed` is then unspecified.
bool protectForCurrentUser(BytesView plain, Bytes& sealed);

// False when `sealed` was not made by protectForCurrentUser for this user or was altered.
bool unprotectForCurrentUser(BytesView sealed, Bytes& plain);

}  // namespace loader::platform
