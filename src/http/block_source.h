#pragma once
// A ByteSource over bytes held in memory, handed out in blocks of chosen sizes, so that the
// reply reader can be driven through every way a peer may split a reply (tests, fuzzers).
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "http/reply_reader.h"

namespace loader {

class BlockSource final : public ByteSource {
 public:
  // The data comes in blocks of `blockSizes` (zero sizes are skipped); what is left after
  // the listed sizes comes in blocks as large as the reader asks for. A block larger than
  // the room offered is split, as a socket would. Past the data the peer has closed.
  BlockSource(Bytes data, std::vector<uint32_t> blockSizes = {});

  int32_t receiveSome(uint8_t* destination, uint32_t maximum) override;

  // The room the reader offered on each call, oldest first.
  const std::vector<uint32_t>& offered() const { return offered_; }
  // Bytes handed out so far.
  size_t delivered() const { return delivered_; }

 private:
  Bytes data_;
  std::vector<uint32_t> blockSizes_;
  size_t nextBlock_ = 0;
  uint64_t leftInBlock_ = 0;
  size_t delivered_ = 0;
  std::vector<uint32_t> offered_;
};

}  // namespace loader
