#pragma once
#include "base/text.h"
#include "platform/guid.h"

namespace loader {

// The calling thread's request identifier: "Vantrel-" and 32 upper-case hexadecimal digits
// of a fresh GUID, created on the thread's first call and the same ever after.
Text requestIdentifier();

// "Vantrel-" and the GUID's fields as the registry writes them, without braces and hyphens:
// {01234567-89AB-CDEF-0123-456789ABCDEF} gives Vantrel-0123456789ABCDEF0123456789ABCDEF.
Text identifierFromGuid(const platform::Guid& guid);

}  // namespace loader
