#pragma once
#include <cstdint>

namespace loader {

// Told the size of every block the reply reader receives; answers whether reading must stop.
class ReceiveProgress {
 public:
  virtual bool onReceived(int32_t bytes) = 0;
  virtual ~ReceiveProgress() = default;
};

}  // namespace loader
