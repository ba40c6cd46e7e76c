#pragma once
// Reads back a signed release list the publisher's own tools wrote: the store keeps each
// release only as its signed list, and renew and serving start from it. Pure: bytes in, a
// value out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "release_list_writer.h"

namespace loader::server {

// The inverse of escapeReleaseField; none for a malformed, lowercase or needless escape.
std::optional<std::string> unescapeReleaseField(std::string_view field);

// The list's value. The signature line is checked for its form and place, not verified:
// the store is the publisher's own, and its key is not at hand where this runs. Lines of
// kinds this format does not know are passed over, as the loader does. None with the
// reason for anything else.
std::optional<ReleaseList> readReleaseList(std::string_view bytes, std::string& error);

}  // namespace loader::server
