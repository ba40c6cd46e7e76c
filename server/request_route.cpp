#include "request_route.h"

#include "base/text.h"

namespace loader::server {

namespace {

bool isLoaderEscape(int byte) {
  switch (byte) {
    case 0x0A:
    case 0x0D:
    case 0x20:
    case 0x25:
    case 0x26:
    case 0x2B:
    case 0x2F:
    case 0x3F:
      return true;
    default:
      return false;
  }
}

bool startsWithIgnoreCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != start[i]) return false;
  }
  return true;
}

// The origin form of an absolute target: what follows the authority, "/" when nothing does.
std::string_view originForm(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (startsWithIgnoreCase(target, scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const size_t slash = rest.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  return target;
}

}  // namespace

std::string normalizePrefix(std::string_view prefix) {
  if (prefix.empty()) return std::string();
  if (prefix.front() == '/') return std::string(prefix);
  return "/" + std::string(prefix);
}

std::string unescapeQueryValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hexDigitValue(value[i + 1]);
      const int low = hexDigitValue(value[i + 2]);
      if (high >= 0 && low >= 0 && isLoaderEscape(high * 16 + low)) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

std::optional<Route> routeTarget(std::string_view target, std::string_view prefix) {
  const std::string_view origin = originForm(target);
  const size_t questionMark = origin.find('?');
  const std::string_view path = origin.substr(0, questionMark);
  const std::string_view query =
      questionMark == std::string_view::npos ? std::string_view() : origin.substr(questionMark + 1);

  const std::string base =
      prefix.empty() ? std::string("/project~") : std::string(prefix) + "~project/";
  if (path.size() <= base.size() || path.substr(0, base.size()) != base) return std::nullopt;
  const std::string_view request = path.substr(base.size());

  Route route;
  if (request == "ClientFiles") {
    route.kind = RequestKind::fileList;
    return route;
  }
  if (request == "ReleaseList") {
    route.kind = RequestKind::releaseList;
    return route;
  }
  if (request != "downloadFile" && request != "downloadPatch") return std::nullopt;
  const bool patch = request == "downloadPatch";
  route.kind = patch ? RequestKind::patch : RequestKind::download;
  // The loader escapes "&" inside a value, so every "&" separates two pairs.
  std::string_view rest = query;
  for (;;) {
    const size_t ampersand = rest.find('&');
    const std::string_view pair = rest.substr(0, ampersand);
    const size_t equals = pair.find('=');
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (!patch && pair.substr(0, equals) == "FileName") {
      route.fileName = unescapeQueryValue(value);
      break;
    }
    if (patch && pair.substr(0, equals) == "Patch") {
      if (value.size() == 64 &&
          value.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
        route.patch = std::string(value);
      }
      break;
    }
    if (ampersand == std::string_view::npos) break;
    rest.remove_prefix(ampersand + 1);
  }
  return route;
}

}  // namespace loader::server
