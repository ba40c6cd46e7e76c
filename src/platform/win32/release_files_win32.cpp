#include "platform/release_files.h"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.h"

namespace loader::platform {

Text releaseNumberPath(TextView directory) {
  Text path(directory);
  if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += u'\\';
  return path + u"~tarvik-release";
}

Text fileNameKey(TextView name) {
  if (name.empty()) return Text();
  // The file system folds letter case by a fixed table, whatever the user's language: the
  // invariant locale's upper case is that table for the characters names are made of.
  const std::wstring wide = toWide(name);
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                   static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (length <= 0) return Text(name);
  std::vector<wchar_t> upper(static_cast<size_t>(length));
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                    static_cast<int>(wide.size()), upper.data(), length, nullptr, nullptr,
                    0) != length) {
    return Text(name);
  }
  return fromWide(upper.data(), upper.size());
}

}  // namespace loader::platform
