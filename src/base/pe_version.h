#pragma once
// The file version of a Windows executable image (PE32 or PE32+), read from the fixed part of
// its version resource. Pure: bytes in, a value out; any malformed or truncated image gives
// no version.
#include <cstdint>
#include <optional>
#include <span>

namespace loader {

// The four parts of a file version, major.minor.build.revision.
struct PeVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;

  friend bool operator==(const PeVersion&, const PeVersion&) = default;
};

// The FileVersionMS/FileVersionLS of the image's version resource (type 16, name 1, its first
// language), provided the fixed information carries its signature.
std::optional<PeVersion> readPeFileVersion(std::span<const uint8_t> image);

// Composite version number of four version parts: major * 1000000 + minor * 10000 +
// build * 100 + revision in 32-bit arithmetic (wrapping), so 5.2.14.3 gives 5021403.
uint32_t compositeVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);

// The version number of a file's content, as the loader compares it and as the update
// server's file list sends it in "Version": the composite of the file version, 0 without one.
uint32_t versionNumberOf(std::span<const uint8_t> image);

}  // namespace loader
