#pragma once
// A fresh folder for one test, removed with everything in it when the test ends.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/text.h"

namespace loader {

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::random_device entropy;
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    // create_directory is false for a folder that exists, so a name taken by a test running
    // at the same time is never shared.
    for (int attempt = 0; attempt < 100 && path_.empty() && !error; ++attempt) {
      const std::filesystem::path candidate = base / ("loader-test-" + std::to_string(entropy()));
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
    }
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  Text text(const std::string& name) const { return (path_ / name).u16string(); }

  Bytes contents(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, BytesView bytes) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace loader
