#include "platform/file_version.h"

#include <span>

#include "platform/files.h"

namespace loader::platform {

// Linux has no system reader of version resources: the image is read and parsed here.
std::optional<PeVersion> fileVersionInfo(TextView path) {
  Bytes content;
  if (!readWholeFile(path, content)) return std::nullopt;
  return readPeFileVersion(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

}  // namespace loader::platform
