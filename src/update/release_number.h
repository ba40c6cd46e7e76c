#pragma once
// The highest release installed in the loader's folder, kept in a file beside it so that no
// server can hand this folder an older release again. It only ever rises.
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace loader {

// The number of a file's content "<decimal>\n" (no sign, no leading zero); none for anything
// else.
std::optional<uint64_t> parseReleaseNumber(BytesView content);

// The number kept at `path`; 0 when the file is missing or not exactly that form.
uint64_t readReleaseNumber(TextView path);

// Keeps `release` at `path` unless a number as high is kept already. The new content
// replaces the old one in one durable step (written beside it, synced, renamed over it, the
// folder synced), so a power cut leaves the old number or the new one. False when it could
// not be written.
bool raiseReleaseNumber(TextView path, uint64_t release);

}  // namespace loader
