#include "app/download_total.h"

namespace loader {

int64_t markedSizeTotal(const RawXmlDocument& fileList) {
  int64_t total = 0;
  for (const ManifestNode& node : fileList.nodes()) {
    if (node.needsDownload) total += textToInt32(node.attribute("Size"));
  }
  return total;
}

}  // namespace loader
