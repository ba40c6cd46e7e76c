#include "platform/system_paths.h"

#include <unistd.h>

#include <vector>

#include "platform/posix/path_text.h"

namespace loader::platform {

Text executablePath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return Text();
  // A path that is no text is as unknown as one too long: the loader then stops.
  return pathText(BytesView(buffer.data(), static_cast<size_t>(length)));
}

}  // namespace loader::platform
