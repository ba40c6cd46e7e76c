#pragma once
// The smallest executable image the signing tools accept: a PE32 GUI image with one code
// section, 1 KiB in all. `payload` goes into the section so images can differ.
#include <cstdint>
#include <string>
#include <vector>

namespace loader::testing {

inline std::vector<uint8_t> tinyPe(const std::string& payload = "tarvik") {
  std::vector<uint8_t> image(0x400, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    image[at] = static_cast<uint8_t>(v);
    image[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  };
  image[0] = 'M';
  image[1] = 'Z';
  put32(0x3c, 0x40);
  image[0x40] = 'P';
  image[0x41] = 'E';
  const size_t coff = 0x44;
  put16(coff + 0, 0x14c);   // i386
  put16(coff + 2, 1);       // one section
  put16(coff + 16, 0xe0);   // optional header size
  put16(coff + 18, 0x102);  // executable, 32-bit
  const size_t opt = coff + 20;
  put16(opt + 0, 0x10b);
  put32(opt + 4, 0x200);      // size of code
  put32(opt + 16, 0x1000);    // entry point
  put32(opt + 20, 0x1000);    // base of code
  put32(opt + 24, 0x1000);    // base of data
  put32(opt + 28, 0x400000);  // image base
  put32(opt + 32, 0x1000);    // section alignment
  put32(opt + 36, 0x200);     // file alignment
  put16(opt + 40, 4);         // OS version
  put16(opt + 48, 4);         // subsystem version
  put32(opt + 56, 0x2000);    // size of image
  put32(opt + 60, 0x200);     // size of headers
  put16(opt + 68, 2);         // GUI subsystem
  put32(opt + 72, 0x100000);
  put32(opt + 76, 0x1000);
  put32(opt + 80, 0x100000);
  put32(opt + 84, 0x1000);
  put32(opt + 92, 16);  // data directories
  const size_t section = opt + 0xe0;
  const char name[] = ".text";
  for (size_t i = 0; i < 5; ++i) image[section + i] = static_cast<uint8_t>(name[i]);
  put32(section + 8, 0x200);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  put32(section + 36, 0x60000020);
  image[0x200] = 0xc3;  // ret
  for (size_t i = 0; i < payload.size() && i < 0x1f0; ++i) {
    image[0x210 + i] = static_cast<uint8_t>(payload[i]);
  }
  return image;
}

}  // namespace loader::testing
