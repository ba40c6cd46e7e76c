#pragma once
// A fresh folder for one test, removed with everything in it when the test ends, and whole
// files read and written by path. The same on Linux and Windows.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"

namespace loader::testing {

// The whole content of a file; empty when it cannot be read.
inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content; false when it could not be written entirely.
inline bool writeFile(const std::filesystem::path& path, BytesView content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

class TemporaryFolder {
 public:
  // Throws when no folder can be made: a test cannot go on without it.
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
    if (path_.empty()) throw std::runtime_error("no temporary folder: " + error.message());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // The folder itself.
  std::string path() const { return path_.string(); }
  // Where `name` (a relative path, "/" between folders) lies in the folder.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  Text text(const std::string& name) const { return (path_ / name).u16string(); }

  // The names directly in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  Bytes contents(const std::string& name) const { return readFile(path_ / name); }
  // Writes `content` to `name`, making the folders on its way; its full path. Throws when it
  // cannot be written.
  std::string write(const std::string& name, BytesView content) const {
    const std::filesystem::path full = path_ / name;
    std::filesystem::create_directories(full.parent_path());
    if (!writeFile(full, content)) throw std::runtime_error("cannot write " + full.string());
    return full.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace loader::testing
