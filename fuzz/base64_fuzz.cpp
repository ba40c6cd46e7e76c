// Base64 of the proxy credentials as stored in the settings file: decoding is lenient and
// never fails, encoded bytes come back unchanged, and characters outside the alphabet, where
// ever they stand, change nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "base/base64.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "memory_cap.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  const Bytes bytes = input.ConsumeRandomLengthString(1200);
  const Bytes noise = input.ConsumeRandomLengthString(64);
  const Text text = fromUtf8(input.ConsumeRemainingBytesAsString());

  // Whatever a file holds decodes to something, within the token's limit.
  (void)base64DecodeBytes(text);
  (void)base64DecodeText(text);

  const Text encoded = base64EncodeBytes(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
  FUZZ_CHECK(base64DecodeBytes(encoded) == bytes);

  // The same text with the noise's characters that are not in the alphabet mixed in.
  Text noisy;
  size_t at = 0;
  for (char16_t c : encoded) {
    if (at < noise.size()) {
      const auto n = static_cast<unsigned char>(noise[at++]);
      const bool inAlphabet = (n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') ||
                              (n >= '0' && n <= '9') || n == '+' || n == '/';
      if (!inAlphabet) noisy.push_back(n);
    }
    noisy.push_back(c);
  }
  FUZZ_CHECK(base64DecodeBytes(noisy) == bytes);

  // The credential token: ASCII user and password text come back as they went in.
  Text ascii;
  for (char c : bytes) {
    if (c > 0 && c < 0x80) ascii.push_back(static_cast<char16_t>(c));
  }
  const Text token = base64EncodeText(ascii);
  FUZZ_CHECK(token.size() <= 1023);
  if (ascii.size() <= base64TokenMaxInputBytes) FUZZ_CHECK(base64DecodeText(token) == ascii);
  else FUZZ_CHECK(token.empty());
  return 0;
}
