/*
 * Plays back bytes from memory as a scripted peer, each call resuming where the last one stopped,
 * inside a block if need be.
 */
#include "http/block_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace loader {

BlockSource::BlockSource(Bytes data, std::vector<uint32_t> blockSizes)
    : data_(std::move(data)), blockSizes_(std::move(blockSizes)) {}

int32_t BlockSource::receiveSome(uint8_t* destination, uint32_t maximum) {
  // Recorded before the early return, so calls that yield 0 are listed too.
  offered_.push_back(maximum);
  const size_t left = data_.size() - delivered_;
  if (left == 0 || maximum == 0) return 0;
  while (leftInBlock_ == 0 && nextBlock_ < blockSizes_.size()) {
    leftInBlock_ = blockSizes_[nextBlock_++];
  }
  // Eight bytes, sizes {5} and room 3 give 3, 2, 3, then 0.
  uint64_t size = leftInBlock_ != 0 ? leftInBlock_ : left;
  // The last bound keeps the returned int32_t from turning negative.
  size = std::min<uint64_t>({size, left, maximum, 0x7FFFFFFF});
  std::memcpy(destination, data_.data() + delivered_, static_cast<size_t>(size));
  delivered_ += static_cast<size_t>(size);
  if (leftInBlock_ != 0) leftInBlock_ -= size;
  return static_cast<int32_t>(size);
}

}  // namespace loader
