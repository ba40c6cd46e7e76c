#include "base/pe_version.h"

#include <gtest/gtest.h>

#include <functional>

#include "../support/versioned_pe.h"

namespace loader {
namespace {

using testing::buildTinyPe;
using testing::Image;
using testing::put16;
using testing::put32;
using testing::TinyPe;
using testing::TinyPeOptions;
using testing::view;

TEST(PeVersion, ReadsTheFileVersionOfPe32AndPe32Plus) {
  struct Case {
    const char* label;
    TinyPeOptions options;
    uint32_t number;
  };
  const Case cases[] = {
      {"PE32 5.2.14.3", {false, {5, 2, 14, 3}}, 5021403},
      {"PE32+ 1.2.345.6 (parts overlap)", {true, {1, 2, 345, 6}}, 1054506},
      {"other types before the version", {false, {5, 2, 14, 3}, true}, 5021403},
      {"resources in the second section", {true, {5, 2, 14, 3}, false, true}, 5021403},
      {"16-bit maxima wrap", {false, {65535, 65535, 65535, 65535}},
       65535u * 1000000u + 65535u * 10000u + 65535u * 100u + 65535u},
  };
  for (const auto& c : cases) {
    const TinyPe pe = buildTinyPe(c.options);
    const auto version = readPeFileVersion(view(pe.bytes));
    ASSERT_TRUE(version.has_value()) << c.label;
    EXPECT_EQ(*version, c.options.version) << c.label;
    EXPECT_EQ(versionNumberOf(view(pe.bytes)), c.number) << c.label;
  }
}

TEST(PeVersion, EveryTruncationGivesNoVersion) {
  for (bool plus : {false, true}) {
    const TinyPe pe = buildTinyPe({plus});
    for (size_t length = 0; length < pe.bytes.size(); ++length) {
      EXPECT_FALSE(readPeFileVersion({pe.bytes.data(), length}).has_value())
          << (plus ? "PE32+" : "PE32") << " cut at " << length;
    }
  }
}

TEST(PeVersion, DamagedImagesGiveNoVersion) {
  struct Case {
    const char* label;
    std::function<void(TinyPe&)> damage;
  };
  const Case cases[] = {
      {"no MZ", [](TinyPe& pe) { pe.bytes[0] = 'Z'; }},
      {"PE header beyond the file", [](TinyPe& pe) { put32(pe.bytes, 0x3C, 0xFFFFFFF0); }},
      {"PE header offset wraps", [](TinyPe& pe) { put32(pe.bytes, 0x3C, 0xFFFFFFFF); }},
      {"no PE signature", [](TinyPe& pe) { pe.bytes[pe.peHeader + 1] = 'X'; }},
      {"unknown optional header", [](TinyPe& pe) { put16(pe.bytes, pe.optionalHeader, 0x107); }},
      {"no resource directory listed", [](TinyPe& pe) { put32(pe.bytes, pe.directoryCount, 2); }},
      {"optional header too short for it",
       [](TinyPe& pe) { put16(pe.bytes, pe.peHeader + 20, static_cast<uint16_t>(pe.resourceEntry - pe.optionalHeader)); }},
      {"resource RVA zero", [](TinyPe& pe) { put32(pe.bytes, pe.resourceEntry, 0); }},
      {"resource RVA in no section", [](TinyPe& pe) { put32(pe.bytes, pe.resourceEntry, 0x9000); }},
      {"no sections", [](TinyPe& pe) { put16(pe.bytes, pe.peHeader + 6, 0); }},
      {"65535 sections claimed", [](TinyPe& pe) { put16(pe.bytes, pe.peHeader + 6, 0xFFFF); }},
      {"section data beyond the file", [](TinyPe& pe) { put32(pe.bytes, pe.section + 20, 0xFFFFFF00); }},
      {"section offset plus RVA wraps",
       [](TinyPe& pe) {
         put32(pe.bytes, pe.section + 20, 0xFFFFFFFF);
         put32(pe.bytes, pe.section + 16, 0xFFFFFFFF);
       }},
      {"root claims 65535 entries, none of them the version",
       [](TinyPe& pe) {
         put16(pe.bytes, pe.root + 14, 0xFFFF);
         put32(pe.bytes, pe.root + 16, 3);
       }},
      {"no version type", [](TinyPe& pe) { put32(pe.bytes, pe.root + 16, 3); }},
      {"version type is a leaf", [](TinyPe& pe) { put32(pe.bytes, pe.root + 20, static_cast<uint32_t>(pe.dataEntry - pe.root)); }},
      {"version resource not named 1", [](TinyPe& pe) { put32(pe.bytes, pe.names + 16, 2); }},
      {"every directory points back at the root",
       [](TinyPe& pe) {
         put32(pe.bytes, pe.names + 20, 0x80000000);
         put32(pe.bytes, pe.languages + 20, 0x80000000);
       }},
      {"language entry is a directory",
       [](TinyPe& pe) { put32(pe.bytes, pe.languages + 20, 0x80000000 | static_cast<uint32_t>(pe.languages - pe.root)); }},
      {"subdirectory offset far outside", [](TinyPe& pe) { put32(pe.bytes, pe.root + 20, 0xFFFFFFFF); }},
      {"data RVA outside", [](TinyPe& pe) { put32(pe.bytes, pe.dataEntry, 0xFFFFFFF0); }},
      {"data size too small", [](TinyPe& pe) { put32(pe.bytes, pe.dataEntry + 4, 40); }},
      {"block length too small", [](TinyPe& pe) { put16(pe.bytes, pe.versionBlock, 40); }},
      {"no fixed information", [](TinyPe& pe) { put16(pe.bytes, pe.versionBlock + 2, 0); }},
      {"wrong key", [](TinyPe& pe) { put16(pe.bytes, pe.versionBlock + 6, u'X'); }},
      {"wrong signature", [](TinyPe& pe) { put32(pe.bytes, pe.versionBlock + 40, 0xFEEF04BC); }},
  };
  for (bool plus : {false, true}) {
    for (const auto& c : cases) {
      TinyPe pe = buildTinyPe({plus});
      c.damage(pe);
      EXPECT_FALSE(readPeFileVersion(view(pe.bytes)).has_value())
          << (plus ? "PE32+: " : "PE32: ") << c.label;
      EXPECT_EQ(versionNumberOf(view(pe.bytes)), 0u) << c.label;
    }
  }
  const Image garbage(4096, 0xA5);
  EXPECT_FALSE(readPeFileVersion(view(garbage)).has_value());
}

TEST(CompositeVersion, CombinesFourPartsIn32Bits) {
  struct Case {
    uint16_t major, minor, build, revision;
    uint32_t expected;
  };
  const Case cases[] = {
      {5, 2, 14, 3, 5021403},
      {1, 2, 345, 6, 1054506},
      {0, 0, 0, 7, 7},
      {4294, 96, 72, 95, 4294967295u},
      {4295, 0, 0, 0, 32704},  // 4295000000 wraps past 2^32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compositeVersion(c.major, c.minor, c.build, c.revision), c.expected)
        << c.major << "." << c.minor << "." << c.build << "." << c.revision;
  }
}

}  // namespace
}  // namespace loader
