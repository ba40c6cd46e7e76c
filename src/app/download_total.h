#pragma once
#include <cstdint>

#include "update/manifest_document.h"

namespace loader {

// Sum of the "Size" values of the marked entries, each read like the standard wide-text
// to-integer conversion. Summed in 64 bits: the files of one run may exceed 2 GiB together.
int64_t markedSizeTotal(const RawXmlDocument& fileList);

}  // namespace loader
