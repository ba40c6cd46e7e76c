#include "update/client_detection.h"

#include <vector>

#include "platform/client_windows.h"
#include "platform/system_paths.h"

namespace loader {

Text directoryOf(TextView path) {
  const size_t at = path.rfind(platform::pathSeparator);
  return Text(at == TextView::npos ? TextView() : path.substr(0, at));
}

bool containsLoaderDirectory(std::span<const Text> directories, TextView loaderDirectory) {
  for (const Text& directory : directories) {
    if (equalsIgnoreAsciiCase(directory, loaderDirectory)) return true;
  }
  return false;
}

bool isClientRunning() {
  std::vector<Text> directories;
  if (!platform::clientWindowDirectories(clientWindowClasses, directories)) return false;
  return containsLoaderDirectory(directories, directoryOf(platform::executablePath()));
}

}  // namespace loader
