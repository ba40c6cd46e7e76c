#pragma once
// Tiny PE images with a version resource, built in memory, for the version reader and the
// local file facts.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/pe_version.h"

namespace loader::testing {

using Image = std::vector<uint8_t>;

inline void put16(Image& image, size_t at, uint16_t value) {
  image[at] = static_cast<uint8_t>(value);
  image[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline void put32(Image& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where the parts of a tiny image lie, so that a test can damage one of them.
struct TinyPe {
  Image bytes;
  size_t peHeader;
  size_t optionalHeader;
  size_t directoryCount;  // NumberOfRvaAndSizes
  size_t resourceEntry;   // data directory 2
  size_t section;         // the section header of ".rsrc"
  size_t root;            // file offsets of the resource tree's parts
  size_t names;
  size_t languages;
  size_t dataEntry;
  size_t versionBlock;    // VS_VERSIONINFO
};

struct TinyPeOptions {
  bool plus = false;            // PE32+ instead of PE32
  PeVersion version{5, 2, 14, 3};
  bool otherTypesFirst = false;  // a named type and RT_ICON before RT_VERSION
  bool codeSectionFirst = false;  // a ".text" section listed before ".rsrc"
};

inline constexpr uint32_t resourceRva = 0x2000;

// The smallest image the loader meets: DOS header, PE header, a ".rsrc" section holding
// type 16 -> name 1 -> language 0x419 -> VS_VERSIONINFO with the given file version. The file
// ends right after VS_FIXEDFILEINFO.
inline TinyPe buildTinyPe(const TinyPeOptions& options) {
  TinyPe pe{};
  const size_t optionalSize = options.plus ? 240 : 224;
  const uint16_t sectionCount = options.codeSectionFirst ? 2 : 1;
  pe.peHeader = 0x40;
  pe.optionalHeader = pe.peHeader + 24;
  pe.directoryCount = pe.optionalHeader + (options.plus ? 108 : 92);
  pe.resourceEntry = pe.directoryCount + 4 + 2 * 8;
  pe.section = pe.optionalHeader + optionalSize + (options.codeSectionFirst ? 40 : 0);
  const size_t sectionData = 0x200;
  pe.root = sectionData;
  pe.names = pe.root + 0x28;
  pe.languages = pe.names + 0x18;
  pe.dataEntry = pe.languages + 0x18;
  pe.versionBlock = pe.dataEntry + 0x10;
  const size_t blockSize = 40 + 52;
  pe.bytes.assign(pe.versionBlock + blockSize, 0);
  Image& b = pe.bytes;
  const auto relative = [&](size_t offset) { return static_cast<uint32_t>(offset - pe.root); };

  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, static_cast<uint32_t>(pe.peHeader));
  std::memcpy(&b[pe.peHeader], "PE\0\0", 4);
  put16(b, pe.peHeader + 4, options.plus ? 0x8664 : 0x14C);
  put16(b, pe.peHeader + 6, sectionCount);
  put16(b, pe.peHeader + 20, static_cast<uint16_t>(optionalSize));
  put16(b, pe.peHeader + 22, options.plus ? 0x0022 : 0x0102);  // executable image
  put16(b, pe.optionalHeader, options.plus ? 0x20B : 0x10B);
  // What a system loader checks before it looks at resources.
  if (options.plus) {
    put32(b, pe.optionalHeader + 24, 0x40000000);  // image base 0x140000000
    put32(b, pe.optionalHeader + 28, 1);
  } else {
    put32(b, pe.optionalHeader + 28, 0x00400000);  // image base
  }
  put32(b, pe.optionalHeader + 32, 0x1000);  // section alignment
  put32(b, pe.optionalHeader + 36, 0x200);   // file alignment
  put16(b, pe.optionalHeader + 40, 4);       // operating system version
  put16(b, pe.optionalHeader + 48, 4);       // subsystem version
  put32(b, pe.optionalHeader + 56, resourceRva + 0x1000);  // size of image
  put32(b, pe.optionalHeader + 60, 0x200);   // size of headers
  put16(b, pe.optionalHeader + 68, 2);       // GUI subsystem
  put32(b, pe.directoryCount, 16);
  put32(b, pe.resourceEntry, resourceRva);
  put32(b, pe.resourceEntry + 4, static_cast<uint32_t>(b.size() - pe.root));

  if (options.codeSectionFirst) {
    const size_t text = pe.section - 40;
    std::memcpy(&b[text], ".text", 5);
    put32(b, text + 8, 0x1000);
    put32(b, text + 12, 0x1000);
    put32(b, text + 16, 0x100);
    put32(b, text + 20, 0x100);
    put32(b, text + 36, 0x60000020);
  }
  std::memcpy(&b[pe.section], ".rsrc", 5);
  put32(b, pe.section + 8, 0x1000);  // virtual size
  put32(b, pe.section + 12, resourceRva);
  put32(b, pe.section + 16, 0x200);  // raw size, more than the file holds
  put32(b, pe.section + 20, static_cast<uint32_t>(sectionData));
  put32(b, pe.section + 36, 0x40000040);  // initialised, readable data

  size_t entry = pe.root + 16;
  if (options.otherTypesFirst) {
    put16(b, pe.root + 12, 1);
    put16(b, pe.root + 14, 2);
    put32(b, entry, 0x80000000 | relative(pe.dataEntry));  // a named type
    put32(b, entry + 4, 0x80000000 | relative(pe.names));
    put32(b, entry + 8, 3);  // RT_ICON
    put32(b, entry + 12, 0x80000000 | relative(pe.names));
    entry += 16;
  } else {
    put16(b, pe.root + 14, 1);
  }
  put32(b, entry, 16);
  put32(b, entry + 4, 0x80000000 | relative(pe.names));
  put16(b, pe.names + 14, 1);
  put32(b, pe.names + 16, 1);
  put32(b, pe.names + 20, 0x80000000 | relative(pe.languages));
  put16(b, pe.languages + 14, 1);
  put32(b, pe.languages + 16, 0x419);
  put32(b, pe.languages + 20, relative(pe.dataEntry));
  put32(b, pe.dataEntry, resourceRva + relative(pe.versionBlock));
  put32(b, pe.dataEntry + 4, static_cast<uint32_t>(blockSize));

  const size_t v = pe.versionBlock;
  const PeVersion& version = options.version;
  put16(b, v, static_cast<uint16_t>(blockSize));
  put16(b, v + 2, 52);
  const char16_t key[] = u"VS_VERSION_INFO";
  for (size_t i = 0; i < 16; ++i) put16(b, v + 6 + 2 * i, key[i]);
  put32(b, v + 40, 0xFEEF04BD);
  put32(b, v + 44, 0x00010000);
  put32(b, v + 48, static_cast<uint32_t>(version.major) << 16 | version.minor);
  put32(b, v + 52, static_cast<uint32_t>(version.build) << 16 | version.revision);
  // Product version differs, so that a mix-up shows.
  put32(b, v + 56, 0x00090009);
  put32(b, v + 60, 0x00090009);
  return pe;
}

inline std::span<const uint8_t> view(const Image& image) { return {image.data(), image.size()}; }

}  // namespace loader::testing
