// The "Time" of a file-list entry, which decides together with the version whether a client
// file is downloaded again. The text is read as "%2hu.%2hu.%4hu %2hu:%2hu:%2hu" reads it; for
// texts the C library reads the same way (ASCII without signs) the C library is the reference.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/text.h"
#include "env/local_file.h"
#include "fuzz_check.h"
#include "memory_cap.h"

using namespace loader;

namespace {

bool leapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool validDate(unsigned short f[6]) {
  static constexpr unsigned daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned day = f[0], month = f[1], year = f[2];
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const unsigned last = daysIn[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  return day <= last && f[3] < 24 && f[4] < 60 && f[5] < 60;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  // Two bytes per UTF-16 unit, so that texts beyond ASCII are read too.
  Text text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  const std::optional<platform::CalendarTime> time = parseServerTime(text);
  if (time) {
    unsigned short f[6] = {time->day, time->month, time->year, time->hour, time->minute, time->second};
    FUZZ_CHECK(validDate(f));
    (void)calendarSeconds(*time);
  }

  bool plain = true;
  for (char16_t c : text) plain = plain && c > 0 && c < 0x80 && c != '+' && c != '-';
  if (!plain) return 0;
  const std::string narrow(text.begin(), text.end());
  unsigned short f[6] = {};
  std::sscanf(narrow.c_str(), "%2hu.%2hu.%4hu %2hu:%2hu:%2hu", &f[0], &f[1], &f[2], &f[3], &f[4],
              &f[5]);
  FUZZ_CHECK(time.has_value() == validDate(f));
  if (time) {
    FUZZ_CHECK(time->day == f[0] && time->month == f[1] && time->year == f[2] &&
               time->hour == f[3] && time->minute == f[4] && time->second == f[5]);
  }
  return 0;
}
