#include "base/pe_version.h"

#include <cstdint>

namespace loader {

namespace {

constexpr uint32_t resourceTypeVersion = 16;  // RT_VERSION
constexpr uint32_t versionResourceName = 1;   // VS_VERSION_INFO
constexpr uint32_t fixedInfoSignature = 0xFEEF04BD;
constexpr size_t fixedInfoSize = 52;  // VS_FIXEDFILEINFO
constexpr uint32_t subdirectoryFlag = 0x80000000;
constexpr uint32_t nameIsStringFlag = 0x80000000;

// Little-endian reads that fail instead of reading past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool has(uint64_t offset, uint64_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  std::optional<uint16_t> u16(uint64_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    const uint8_t* p = bytes_.data() + offset;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  std::optional<uint32_t> u32(uint64_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    const uint8_t* p = bytes_.data() + offset;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }

 private:
  std::span<const uint8_t> bytes_;
};

struct Section {
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
};

class PeImage {
 public:
  explicit PeImage(std::span<const uint8_t> bytes) : reader_(bytes) {}

  // Reads the headers; false when this is no PE32/PE32+ image with a resource directory.
  bool readHeaders() {
    if (reader_.u16(0) != 0x5A4D) return false;  // "MZ"
    const auto peOffset = reader_.u32(0x3C);
    if (!peOffset || reader_.u32(*peOffset) != 0x00004550) return false;  // "PE\0\0"
    const uint64_t fileHeader = uint64_t{*peOffset} + 4;
    const auto sectionCount = reader_.u16(fileHeader + 2);
    const auto optionalHeaderSize = reader_.u16(fileHeader + 16);
    if (!sectionCount || !optionalHeaderSize) return false;
    const uint64_t optionalHeader = fileHeader + 20;

    uint64_t directoryCountAt = 0;
    switch (reader_.u16(optionalHeader).value_or(0)) {
      case 0x10B:  // PE32
        directoryCountAt = 92;
        break;
      case 0x20B:  // PE32+
        directoryCountAt = 108;
        break;
      default:
        return false;
    }
    // The resource directory is data directory 2; it exists only when the header says so
    // and the optional header is long enough to hold it.
    const uint64_t resourceEntryAt = directoryCountAt + 4 + 2 * 8;
    const auto directoryCount = reader_.u32(optionalHeader + directoryCountAt);
    if (!directoryCount || *directoryCount <= 2 || resourceEntryAt + 8 > *optionalHeaderSize) {
      return false;
    }
    const auto resourceRva = reader_.u32(optionalHeader + resourceEntryAt);
    if (!resourceRva || *resourceRva == 0) return false;
    resourceRoot_ = *resourceRva;

    sectionTable_ = optionalHeader + *optionalHeaderSize;
    sectionCount_ = *sectionCount;
    return reader_.has(sectionTable_, uint64_t{sectionCount_} * 40);
  }

  // The file offset of `count` bytes at `rva`, when they lie whole in one section's data.
  // The section of the previous look-up is tried first: the resource tree lies in one
  // section, and an image may list up to 65535 of them.
  std::optional<uint64_t> fileOffset(uint64_t rva, uint64_t count) const {
    if (lastSection_ < sectionCount_) {
      if (const auto offset = offsetIn(lastSection_, rva, count)) return offset;
    }
    for (uint32_t i = 0; i < sectionCount_; ++i) {
      if (const auto offset = offsetIn(i, rva, count)) {
        lastSection_ = i;
        return offset;
      }
    }
    return std::nullopt;
  }

  std::optional<uint32_t> u32AtRva(uint64_t rva) const {
    const auto offset = fileOffset(rva, 4);
    if (!offset) return std::nullopt;
    return reader_.u32(*offset);
  }
  std::optional<uint16_t> u16AtRva(uint64_t rva) const {
    const auto offset = fileOffset(rva, 2);
    if (!offset) return std::nullopt;
    return reader_.u16(*offset);
  }

  uint32_t resourceRoot() const { return resourceRoot_; }

 private:
  std::optional<uint64_t> offsetIn(uint32_t index, uint64_t rva, uint64_t count) const {
    // readHeaders() made sure the whole section table is there.
    const uint64_t header = sectionTable_ + uint64_t{index} * 40;
    const Section section{*reader_.u32(header + 12), *reader_.u32(header + 16),
                          *reader_.u32(header + 20)};
    if (rva < section.virtualAddress) return std::nullopt;
    const uint64_t within = rva - section.virtualAddress;
    if (within > section.rawSize || count > section.rawSize - within) return std::nullopt;
    const uint64_t offset = uint64_t{section.rawOffset} + within;
    if (!reader_.has(offset, count)) return std::nullopt;
    return offset;
  }

  ByteReader reader_;
  uint64_t sectionTable_ = 0;
  uint32_t sectionCount_ = 0;
  uint32_t resourceRoot_ = 0;
  mutable uint32_t lastSection_ = 0xFFFFFFFF;
};

// One entry of a resource directory: its name or id, and where it points (relative to the
// root of the resource tree, with the top bit marking a subdirectory).
struct DirectoryEntry {
  uint32_t name;
  uint32_t target;
};

// The entry named by `id` in the directory at `directoryRva`, or its first entry when `id` is
// empty. The walk touches each of at most 65535 + 65535 entries once.
std::optional<DirectoryEntry> findEntry(const PeImage& image, uint64_t directoryRva,
                                        std::optional<uint32_t> id) {
  const auto namedCount = image.u16AtRva(directoryRva + 12);
  const auto idCount = image.u16AtRva(directoryRva + 14);
  if (!namedCount || !idCount) return std::nullopt;
  const uint32_t total = uint32_t{*namedCount} + *idCount;
  for (uint32_t i = 0; i < total; ++i) {
    const uint64_t entryRva = directoryRva + 16 + uint64_t{i} * 8;
    const auto name = image.u32AtRva(entryRva);
    const auto target = image.u32AtRva(entryRva + 4);
    if (!name || !target) return std::nullopt;
    if (!id || ((*name & nameIsStringFlag) == 0 && *name == *id)) {
      return DirectoryEntry{*name, *target};
    }
  }
  return std::nullopt;
}

// Follows the entry into its subdirectory; the tree has a fixed depth of three (type, name,
// language), so a subdirectory that points back up can never make the walk go round.
std::optional<uint64_t> subdirectory(const PeImage& image, const DirectoryEntry& entry) {
  if ((entry.target & subdirectoryFlag) == 0) return std::nullopt;
  return uint64_t{image.resourceRoot()} + (entry.target & ~subdirectoryFlag);
}

}  // namespace

std::optional<PeVersion> readPeFileVersion(std::span<const uint8_t> bytes) {
  PeImage image(bytes);
  if (!image.readHeaders()) return std::nullopt;

  const auto byType = findEntry(image, image.resourceRoot(), resourceTypeVersion);
  if (!byType) return std::nullopt;
  const auto nameDirectory = subdirectory(image, *byType);
  if (!nameDirectory) return std::nullopt;
  const auto byName = findEntry(image, *nameDirectory, versionResourceName);
  if (!byName) return std::nullopt;
  const auto languageDirectory = subdirectory(image, *byName);
  if (!languageDirectory) return std::nullopt;
  const auto byLanguage = findEntry(image, *languageDirectory, std::nullopt);
  if (!byLanguage || (byLanguage->target & subdirectoryFlag) != 0) return std::nullopt;

  // The data entry: the resource's own RVA (not relative to the tree) and its size.
  const uint64_t dataEntry = uint64_t{image.resourceRoot()} + byLanguage->target;
  const auto dataRva = image.u32AtRva(dataEntry);
  const auto dataSize = image.u32AtRva(dataEntry + 4);
  if (!dataRva || !dataSize) return std::nullopt;

  // VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO" with its NUL,
  // padding to a 32-bit boundary, then VS_FIXEDFILEINFO.
  static constexpr char16_t key[] = u"VS_VERSION_INFO";
  constexpr uint64_t keyAt = 6;
  constexpr uint64_t keyBytes = sizeof key;  // includes the NUL
  constexpr uint64_t fixedAt = (keyAt + keyBytes + 3) & ~uint64_t{3};
  constexpr uint64_t needed = fixedAt + fixedInfoSize;
  if (*dataSize < needed || !image.fileOffset(*dataRva, needed)) return std::nullopt;
  const uint64_t block = *dataRva;
  const auto blockLength = image.u16AtRva(block);
  const auto valueLength = image.u16AtRva(block + 2);
  if (*blockLength < needed || *valueLength < fixedInfoSize) return std::nullopt;
  for (uint64_t i = 0; i < keyBytes / 2; ++i) {
    if (image.u16AtRva(block + keyAt + 2 * i) != static_cast<uint16_t>(key[i])) {
      return std::nullopt;
    }
  }
  if (image.u32AtRva(block + fixedAt) != fixedInfoSignature) return std::nullopt;
  const uint32_t mostSignificant = *image.u32AtRva(block + fixedAt + 8);
  const uint32_t leastSignificant = *image.u32AtRva(block + fixedAt + 12);
  return PeVersion{static_cast<uint16_t>(mostSignificant >> 16),
                   static_cast<uint16_t>(mostSignificant & 0xFFFF),
                   static_cast<uint16_t>(leastSignificant >> 16),
                   static_cast<uint16_t>(leastSignificant & 0xFFFF)};
}

uint32_t compositeVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
  return uint32_t{major} * 1000000u + uint32_t{minor} * 10000u + uint32_t{build} * 100u +
         uint32_t{revision};
}

uint32_t versionNumberOf(std::span<const uint8_t> image) {
  const auto version = readPeFileVersion(image);
  if (!version) return 0;
  return compositeVersion(version->major, version->minor, version->build, version->revision);
}

}  // namespace loader
