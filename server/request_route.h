#pragma once
// Which of the loader's requests a request target asks for. Pure: text in, a value out.
#include <optional>
#include <string>
#include <string_view>

namespace loader::server {

enum class RequestKind { fileList, download, releaseList, patch };

struct Route {
  RequestKind kind = RequestKind::fileList;
  // For a download: the "FileName" value with the loader's escapes undone; none when the
  // query has no such key.
  std::optional<std::string> fileName;
  // For a patch: the "Patch" value, the patch's SHA-256, when it is 64 lowercase hexadecimal
  // digits; none for anything else.
  std::optional<std::string> patch;
};

// A path prefix as given on the command line, in the form the loader joins to its request
// paths: empty for the root, otherwise beginning with "/" (a missing one is added) and
// kept as given otherwise, so "/" stays "/".
std::string normalizePrefix(std::string_view prefix);

// Routes a request target (origin form, or absolute form as a proxy may pass it on).
// Without a prefix the loader asks for "/project~ClientFiles?..." and
// "/project~downloadFile?..." (and, when it checks signed releases, "/project~ReleaseList?...");
// under the prefix P for "P~project/ClientFiles?...", "P~project/downloadFile?..." and
// "P~project/ReleaseList?...", and for a patch "/project~downloadPatch?...&Patch=<sha256>"
// or "P~project/downloadPatch?...". None for every other target.
std::optional<Route> routeTarget(std::string_view target, std::string_view prefix);

// Undoes the eight escapes the loader applies to a query value (%0a %0d %20 %25 %26 %2b %2f
// %3f, hexadecimal digits in either case); every other byte, other "%" sequences included,
// stays as it is.
std::string unescapeQueryValue(std::string_view value);

}  // namespace loader::server
