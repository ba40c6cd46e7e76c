#include "env/loader_paths.h"

namespace loader {

Text withExtension(TextView path, TextView extension) {
  // Both separators count: Windows accepts either, and a dot in a folder name is no extension.
  const size_t lastSeparator = path.find_last_of(u"\\/");
  const size_t componentStart = lastSeparator == TextView::npos ? 0 : lastSeparator + 1;
  const size_t dot = path.rfind(u'.');
  Text result(path);
  if (dot != TextView::npos && dot >= componentStart) result.resize(dot);
  result.append(extension);
  return result;
}

}  // namespace loader
