#include "platform/file_mapping.h"

#include <utility>

namespace loader::platform {

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, -1)),
      error_(other.error_) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, -1);
    error_ = other.error_;
  }
  return *this;
}

MapOutcome FileMapping::fail(MapOutcome outcome, int32_t code) {
  reset();
  error_ = code;
  return outcome;
}

}  // namespace loader::platform
