// The "FileName" of a file-list entry decides where a downloaded file is written. Whatever
// the server sends, the path must name a file directly inside the loader's directory, or be
// empty: never the directory itself, in whose parent a staged file would be created.
#include <cstdint>

#include "base/text.h"
#include "env/local_file.h"
#include "fuzz_check.h"
#include "memory_cap.h"

using namespace loader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryCap cap;
  Text name;
  for (size_t i = 0; i + 1 < size; i += 2) name.push_back(char16_t(data[i] | data[i + 1] << 8));

  const TextView directory = u"/srv/tarvik";
  const Text path = pathBeside(u"/srv/tarvik/setup", name);
  if (path.empty()) return 0;
  FUZZ_CHECK(path.size() > directory.size() + 1);
  FUZZ_CHECK(path.compare(0, directory.size(), directory) == 0 && path[directory.size()] == u'/');
  const TextView component = TextView(path).substr(directory.size() + 1);
  FUZZ_CHECK(component.find(u'/') == TextView::npos);
  FUZZ_CHECK(component != u"." && component != u"..");
  return 0;
}
