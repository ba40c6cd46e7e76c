#include "platform/release_files.h"

namespace loader::platform {

Text releaseNumberPath(TextView directory) {
  Text path(directory);
  if (path.empty() || path.back() != u'/') path += u'/';
  return path + u".tarvik-release";
}

Text fileNameKey(TextView name) { return Text(name); }

}  // namespace loader::platform
