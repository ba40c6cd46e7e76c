// A settings file as a user or another program may have left it. Reading never fails, a
// value written is read back as the profile functions would give it, and every other key
// keeps its value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "env/ini_file.h"
#include "fuzz_check.h"
#include "memory_cap.h"

using namespace loader;

namespace {

constexpr TextView missing = u"\x1b<missing>";

// The profile functions take their texts NUL-terminated: no name or value holds a NUL.
Text withoutNul(const Bytes& bytes) {
  Text text = fromUtf8(bytes);
  std::erase(text, u'\0');
  return text;
}

// Names and values lose the blanks around them.
TextView trimmed(TextView text) {
  constexpr TextView blanks = u" \t\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == TextView::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// What the profile functions give back for a value written: a pair of quotes around it is
// dropped too.
Text readBack(TextView value) {
  value = trimmed(value);
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return Text(value);
}

Text read(BytesView file, TextView section, TextView key) {
  return readIniValue(file, section, key, missing, iniWholeValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  FuzzedDataProvider input(data, size);
  const Text section = withoutNul(input.ConsumeRandomLengthString(24));
  const Text key = withoutNul(input.ConsumeRandomLengthString(24));
  const Text value = withoutNul(input.ConsumeRandomLengthString(64));
  const Text otherSection = withoutNul(input.ConsumeRandomLengthString(24));
  const Text otherKey = withoutNul(input.ConsumeRandomLengthString(24));
  const size_t maxLength = input.ConsumeIntegralInRange<size_t>(0, 300);
  const Bytes file = input.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(readIniValue(file, section, key, u"", maxLength).size() <= maxLength);
  const Text otherBefore = read(file, otherSection, otherKey);

  const std::optional<Bytes> written = writeIniValue(file, section, key, value);
  if (!written) return 0;
  FUZZ_CHECK(read(*written, section, key) == readBack(value));
  const bool sameKey =
      equalsIgnoreAsciiCase(trimmed(section), trimmed(otherSection)) &&
      equalsIgnoreAsciiCase(trimmed(key), trimmed(otherKey));
  if (!sameKey) FUZZ_CHECK(read(*written, otherSection, otherKey) == otherBefore);
  return 0;
}
