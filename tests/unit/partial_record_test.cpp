#include "update/partial_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/manifest_encoder.h"
#include "update/download_body.h"

namespace loader {
namespace {

class KeepingTarget final : public ContentTarget {
 public:
  bool beginContent(uint64_t) override {
    ++begins;
    return true;
  }
  bool writeContent(const uint8_t* bytes, size_t length) override {
    content.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  int begins = 0;
  Bytes content;
};

Bytes downloadBody(Bytes name, Bytes value, Bytes data) {
  const ManifestBody body =
      encodeManifest(ManifestTree{std::move(name), std::move(value), std::move(data), {}, {}});
  return Bytes(body.begin(), body.end());
}

bool take(DownloadBodyDecoder& decoder, BytesView bytes) {
  return decoder.take(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

PartialRecord sampleRecord(const DownloadBodyState& state) {
  PartialRecord record;
  record.body = state;
  record.validator = "\"5f-1a2b\"";
  record.fileName = u"bin\\tarvik.exe";
  record.size = u"5";
  record.time = u"01.02.2023 10:20:30";
  record.version = u"1020304";
  record.savedAt = 1700000000;
  return record;
}

// A body that stops anywhere in its content, goes through the record a run leaves behind,
// and goes on in a new decoder from where the record says, gives the file and the document
// of the whole body: no byte lost, doubled or shifted, and the image test still sees "MZ"
// when only its first byte had arrived.
TEST(PartialRecord, ABodyContinuedFromItsRecordGivesTheWholeFile) {
  Bytes image = "MZ";
  for (int i = 0; i < 300; ++i) image.push_back(static_cast<char>(i * 7 + 3));
  const struct {
    const char* label;
    Bytes body;
  } bodies[] = {
      {"nameless image", downloadBody("", "", image)},
      {"named text", downloadBody("file", "value", "plain text that is not an image")},
  };
  for (const auto& b : bodies) {
    const Bytes& body = b.body;
    KeepingTarget whole;
    DownloadBodyDecoder reference(static_cast<uint32_t>(body.size()), whole);
    ASSERT_TRUE(take(reference, body)) << b.label;
    RawXmlDocument expected;
    reference.finish(expected);
    const size_t contentStart = body.size() - 8 - whole.content.size();

    for (size_t stop = contentStart + 1; stop < body.size(); ++stop) {
      SCOPED_TRACE(std::string(b.label) + ", stopped at " + std::to_string(stop));
      KeepingTarget target;
      DownloadBodyDecoder first(static_cast<uint32_t>(body.size()), target);
      ASSERT_TRUE(take(first, BytesView(body).substr(0, stop)));
      const std::optional<DownloadBodyState> state = first.state();
      ASSERT_TRUE(state.has_value());
      // What reaches the file is all that is claimed; the trailing counts never are.
      EXPECT_EQ(state->contentTaken, target.content.size());
      EXPECT_EQ(state->bodyTaken(), std::min(stop, body.size() - 8));

      const std::optional<PartialRecord> record =
          decodePartialRecord(encodePartialRecord(sampleRecord(*state)));
      ASSERT_TRUE(record.has_value());
      DownloadBodyDecoder second(record->body, target);
      ASSERT_TRUE(take(second, BytesView(body).substr(record->body.bodyTaken())));
      RawXmlDocument continued;
      second.finish(continued);
      EXPECT_EQ(target.content, whole.content);
      EXPECT_EQ(target.begins, 1);
      EXPECT_TRUE(second.streamed());
      EXPECT_EQ(std::memcmp(second.state()->firstBytes, reference.state()->firstBytes, 2), 0);
      EXPECT_EQ(continued.lastName(), expected.lastName());
      EXPECT_EQ(continued.lastValue(), expected.lastValue());
      EXPECT_EQ(continued.hasContent(), expected.hasContent());
    }
  }
}

TEST(PartialRecord, RoundTripKeepsEveryField) {
  DownloadBodyState state;
  state.bodyLength = 4000000000u;
  state.contentStart = 28;
  state.contentTaken = 3999999000u;
  state.lastName = Bytes("n\0\n", 3);
  state.lastValue = "v";
  state.firstBytes[0] = 'M';
  state.firstBytes[1] = 0xFF;
  PartialRecord record = sampleRecord(state);
  record.fileName = u"\u043f\u0430\u043a\u0435\u0442 1.pkg";  // non-ASCII survives unit for unit
  record.time = u"";
  // A file's record has no line for a patch; a patch's names it by its digest.
  EXPECT_EQ(encodePartialRecord(record).find("\npatch "), Bytes::npos);
  EXPECT_EQ(decodePartialRecord(encodePartialRecord(record))->patch, Bytes());
  for (int i = 0; i < 32; ++i) record.patch.push_back(static_cast<char>(0xF0 - i));
  const std::optional<PartialRecord> back = decodePartialRecord(encodePartialRecord(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->patch, record.patch);
  EXPECT_EQ(back->body.bodyLength, state.bodyLength);
  EXPECT_EQ(back->body.contentStart, state.contentStart);
  EXPECT_EQ(back->body.contentTaken, state.contentTaken);
  EXPECT_EQ(back->body.lastName, state.lastName);
  EXPECT_EQ(back->body.lastValue, state.lastValue);
  EXPECT_EQ(back->body.firstBytes[0], 'M');
  EXPECT_EQ(back->body.firstBytes[1], 0xFF);
  EXPECT_EQ(back->validator, record.validator);
  EXPECT_EQ(back->fileName, record.fileName);
  EXPECT_EQ(back->size, record.size);
  EXPECT_EQ(back->time, record.time);
  EXPECT_EQ(back->version, record.version);
  EXPECT_EQ(back->savedAt, record.savedAt);
}

// A record is continued only when it is exactly what a run wrote: cut anywhere (a torn
// write), changed, or claiming what no decoder could have taken, it is nothing.
TEST(PartialRecord, AnythingButAWholeConsistentRecordIsRefused) {
  DownloadBodyState state;
  state.bodyLength = 1000;
  state.contentStart = 28;
  state.contentTaken = 500;
  PartialRecord ofPatch = sampleRecord(state);
  ofPatch.patch = Bytes(32, '\x11');
  const Bytes good = encodePartialRecord(ofPatch);
  ASSERT_TRUE(decodePartialRecord(good).has_value());
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decodePartialRecord(BytesView(good).substr(0, cut)).has_value()) << cut;
  }
  const auto replaced = [&good](const Bytes& from, const Bytes& to) {
    Bytes changed = good;
    const size_t at = changed.find(from);
    EXPECT_NE(at, Bytes::npos) << from;
    return changed.replace(at, from.size(), to);
  };
  PartialRecord withoutValidator = sampleRecord(state);
  withoutValidator.validator.clear();
  const Bytes emptyValidator = encodePartialRecord(withoutValidator);
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"more taken than the content holds", replaced("content-taken 1f4", "content-taken 3c5")},
      {"content that would start past the body", replaced("content-start 1c", "content-start 3e8")},
      {"no room for content", replaced("body-length 3e8", "body-length 24")},
      {"empty validator", emptyValidator},
      {"odd hex digits", replaced("validator 22", "validator 2")},
      {"not hex", replaced("content-taken 1f4", "content-taken 1g4")},
      {"another version of the format", replaced("tarvik-partial 1", "tarvik-partial 2")},
      {"bytes after the end", good + "x"},
      {"fields out of order", replaced("size ", "siZe ")},
      {"carriage returns", replaced("\nend", "\r\nend")},
      {"a patch digest cut short", replaced("patch 1111", "patch 11")},
      {"a patch line after the end", replaced("patch " + Bytes(64, '1') + "\nend\n",
                                              "end\npatch " + Bytes(64, '1') + "\n")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodePartialRecord(c.bytes).has_value()) << c.label;
  }
}

// A record lies where others can write (a list entry could name it, before names were
// checked; another user can in a shared folder): only one sealed under the folder's key opens,
// and only with that key, whatever else changed.
TEST(PartialRecord, OnlyARecordSealedUnderTheKeyOpens) {
  DownloadBodyState state;
  state.bodyLength = 1000;
  state.contentStart = 28;
  state.contentTaken = 500;
  state.firstBytes[0] = 'M';
  state.firstBytes[1] = 'Z';
  const Bytes encoded = encodePartialRecord(sampleRecord(state));
  const Bytes key(partialRecordKeyLength, '\x5a');
  Bytes otherKey = key;
  otherKey[31] = '\x5b';
  const Bytes sealed = sealPartialRecord(encoded, key);
  ASSERT_EQ(openPartialRecord(sealed, key), std::optional<Bytes>(encoded));
  ASSERT_EQ(sealed.substr(0, encoded.size()), encoded);

  const auto replaced = [&sealed](const Bytes& from, const Bytes& to) {
    Bytes changed = sealed;
    const size_t at = changed.find(from);
    EXPECT_NE(at, Bytes::npos) << from;
    return changed.replace(at, from.size(), to);
  };
  const size_t macAt = sealed.rfind("mac ");
  Bytes flippedMac = sealed;
  flippedMac[macAt + 4] = flippedMac[macAt + 4] == '0' ? '1' : '0';
  const struct {
    const char* label;
    Bytes bytes;
    Bytes key;
  } cases[] = {
      {"the first bytes changed", replaced("first-bytes 4d5a", "first-bytes 0000"), key},
      {"the claim changed", replaced("content-taken 1f4", "content-taken 1f5"), key},
      {"a bit of the MAC flipped", flippedMac, key},
      {"no MAC", encoded, key},
      {"the MAC cut short", sealed.substr(0, sealed.size() - 3) + "\n", key},
      {"bytes after the MAC", sealed + "x", key},
      {"no line break at the end", sealed.substr(0, sealed.size() - 1), key},
      {"another folder's key", sealed, otherKey},
      {"a key too short", sealPartialRecord(encoded, key.substr(1)), key.substr(1)},
      {"an empty key", sealed, Bytes()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(openPartialRecord(c.bytes, c.key).has_value()) << c.label;
  }
  EXPECT_EQ(sealPartialRecord(encoded, Bytes()), Bytes());
}

}  // namespace
}  // namespace loader
