// Stands in for a module that a configuration file planted by someone else names (an OpenSSL
// provider, for example): loading it into a process leaves a mark in the file that the
// environment variable PLANTED_MODULE_MARK names, so a test can tell that it was loaded.
#include <cstdio>
#include <cstdlib>

namespace {

struct MarkOnLoad {
  MarkOnLoad() {
    const char* path = std::getenv("PLANTED_MODULE_MARK");
    if (path == nullptr) return;
    if (std::FILE* mark = std::fopen(path, "w")) {
      std::fputs("loaded\n", mark);
      std::fclose(mark);
    }
  }
};
const MarkOnLoad markOnLoad;

}  // namespace
