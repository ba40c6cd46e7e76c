#include "update/partial_record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>

namespace loader {

namespace {

constexpr BytesView recordHeader = "tarvik-partial 1";
constexpr BytesView recordEnd = "end";
constexpr BytesView patchPrefix = "patch ";
constexpr size_t patchDigestLength = 32;
constexpr BytesView macPrefix = "mac ";
constexpr char hexDigits[] = "0123456789abcdef";

Bytes hexOfBytes(BytesView bytes) {
  Bytes out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(hexDigits[byte >> 4]);
    out.push_back(hexDigits[byte & 0xF]);
  }
  return out;
}

// Text as its UTF-16 units, four digits each, so that it comes back unit for unit.
Bytes hexOfText(TextView text) {
  Bytes out;
  out.reserve(text.size() * 4);
  for (const char16_t unit : text) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hexDigits[(unit >> shift) & 0xF]);
  }
  return out;
}

std::optional<uint64_t> hexValue(BytesView digits) {
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<Bytes> bytesOfHex(BytesView digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const auto byte = hexValue(digits.substr(i, 2));
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

std::optional<Text> textOfHex(BytesView digits) {
  if (digits.size() % 4 != 0) return std::nullopt;
  Text out;
  for (size_t i = 0; i < digits.size(); i += 4) {
    const auto unit = hexValue(digits.substr(i, 4));
    if (!unit) return std::nullopt;
    out.push_back(static_cast<char16_t>(*unit));
  }
  return out;
}

Bytes numberField(uint64_t value) {
  Bytes out;
  do {
    out.insert(out.begin(), hexDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// The fields in the order they are written.
enum Field {
  bodyLengthField,
  contentStartField,
  contentTakenField,
  firstBytesField,
  lastNameField,
  lastValueField,
  validatorField,
  fileNameField,
  sizeField,
  timeField,
  versionField,
  savedAtField,
  fieldCount
};

constexpr std::array<BytesView, fieldCount> fieldNames = {
    "body-length", "content-start", "content-taken", "first-bytes", "last-name", "last-value",
    "validator",   "file-name",     "size",          "time",        "version",   "saved-at"};

}  // namespace

Bytes encodePartialRecord(const PartialRecord& record) {
  std::array<Bytes, fieldCount> values;
  values[bodyLengthField] = numberField(record.body.bodyLength);
  values[contentStartField] = numberField(record.body.contentStart);
  values[contentTakenField] = numberField(record.body.contentTaken);
  values[firstBytesField] = hexOfBytes(
      BytesView(reinterpret_cast<const char*>(record.body.firstBytes), 2));
  values[lastNameField] = hexOfBytes(record.body.lastName);
  values[lastValueField] = hexOfBytes(record.body.lastValue);
  values[validatorField] = hexOfBytes(record.validator);
  values[fileNameField] = hexOfText(record.fileName);
  values[sizeField] = hexOfText(record.size);
  values[timeField] = hexOfText(record.time);
  values[versionField] = hexOfText(record.version);
  values[savedAtField] = numberField(static_cast<uint64_t>(record.savedAt));

  Bytes out(recordHeader);
  out += '\n';
  for (size_t i = 0; i < fieldCount; ++i) {
    out += fieldNames[i];
    out += ' ';
    out += values[i];
    out += '\n';
  }
  if (!record.patch.empty()) {
    out += patchPrefix;
    out += hexOfBytes(record.patch);
    out += '\n';
  }
  out += recordEnd;
  out += '\n';
  return out;
}

std::optional<PartialRecord> decodePartialRecord(BytesView bytes) {
  // Every line in its place, each ended by its line feed, nothing after the last.
  const auto nextLine = [&bytes]() -> std::optional<BytesView> {
    const size_t end = bytes.find('\n');
    if (end == BytesView::npos) return std::nullopt;
    const BytesView line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    return line;
  };
  if (nextLine() != std::optional<BytesView>(recordHeader)) return std::nullopt;
  std::array<BytesView, fieldCount> values;
  for (size_t i = 0; i < fieldCount; ++i) {
    const std::optional<BytesView> line = nextLine();
    const BytesView name = fieldNames[i];
    // An empty value has no digits but keeps the blank after its name.
    if (!line || line->size() <= name.size() || line->substr(0, name.size()) != name ||
        (*line)[name.size()] != ' ') {
      return std::nullopt;
    }
    values[i] = line->substr(name.size() + 1);
  }
  std::optional<BytesView> closing = nextLine();
  std::optional<Bytes> patch = Bytes();
  if (closing && closing->substr(0, patchPrefix.size()) == patchPrefix) {
    patch = bytesOfHex(closing->substr(patchPrefix.size()));
    if (!patch || patch->size() != patchDigestLength) return std::nullopt;
    closing = nextLine();
  }
  if (closing != std::optional<BytesView>(recordEnd) || !bytes.empty()) return std::nullopt;

  PartialRecord record;
  const auto bodyLength = hexValue(values[bodyLengthField]);
  const auto contentStart = hexValue(values[contentStartField]);
  const auto contentTaken = hexValue(values[contentTakenField]);
  const auto savedAt = hexValue(values[savedAtField]);
  const auto firstBytes = bytesOfHex(values[firstBytesField]);
  auto lastName = bytesOfHex(values[lastNameField]);
  auto lastValue = bytesOfHex(values[lastValueField]);
  auto validator = bytesOfHex(values[validatorField]);
  auto fileName = textOfHex(values[fileNameField]);
  auto size = textOfHex(values[sizeField]);
  auto time = textOfHex(values[timeField]);
  auto version = textOfHex(values[versionField]);
  if (!bodyLength || *bodyLength > UINT32_MAX || !contentStart || *contentStart > UINT32_MAX ||
      !contentTaken || !savedAt || !firstBytes || firstBytes->size() != 2 || !lastName ||
      !lastValue || !validator || validator->empty() || !fileName || !size || !time ||
      !version) {
    return std::nullopt;
  }
  record.body.bodyLength = static_cast<uint32_t>(*bodyLength);
  record.body.contentStart = static_cast<uint32_t>(*contentStart);
  record.body.contentTaken = *contentTaken;
  record.body.firstBytes[0] = static_cast<uint8_t>((*firstBytes)[0]);
  record.body.firstBytes[1] = static_cast<uint8_t>((*firstBytes)[1]);
  record.body.lastName = std::move(*lastName);
  record.body.lastValue = std::move(*lastValue);
  record.validator = std::move(*validator);
  record.fileName = std::move(*fileName);
  record.size = std::move(*size);
  record.time = std::move(*time);
  record.version = std::move(*version);
  record.savedAt = static_cast<int64_t>(*savedAt);
  record.patch = std::move(*patch);
  if (!record.body.consistent()) return std::nullopt;
  return record;
}

namespace {

std::optional<std::array<unsigned char, 32>> recordMac(BytesView encoded, BytesView key) {
  std::array<unsigned char, 32> mac{};
  size_t length = 0;
  if (key.size() != partialRecordKeyLength ||
      EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
                mac.data(), mac.size(), &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

}  // namespace

Bytes sealPartialRecord(BytesView encoded, BytesView key) {
  const auto mac = recordMac(encoded, key);
  if (!mac) return Bytes();
  Bytes out(encoded);
  out += macPrefix;
  out += hexOfBytes(BytesView(reinterpret_cast<const char*>(mac->data()), mac->size()));
  out += '\n';
  return out;
}

std::optional<Bytes> openPartialRecord(BytesView sealed, BytesView key) {
  if (sealed.empty() || sealed.back() != '\n') return std::nullopt;
  const size_t lineStart = sealed.rfind('\n', sealed.size() - 2);
  if (lineStart == BytesView::npos) return std::nullopt;
  const BytesView encoded = sealed.substr(0, lineStart + 1);
  const BytesView line = sealed.substr(lineStart + 1, sealed.size() - lineStart - 2);
  if (line.substr(0, macPrefix.size()) != macPrefix) return std::nullopt;
  const std::optional<Bytes> claimed = bytesOfHex(line.substr(macPrefix.size()));
  const auto mac = recordMac(encoded, key);
  if (!claimed || !mac || claimed->size() != mac->size() ||
      CRYPTO_memcmp(claimed->data(), mac->data(), mac->size()) != 0) {
    return std::nullopt;
  }
  return Bytes(encoded);
}

}  // namespace loader
