#pragma once
// The record kept beside a partly downloaded file: how far the reply got, which reply it was
// (its validator) and which list entry it belongs to. Pure: a value in, bytes out, and back.
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "update/download_body.h"

namespace loader {

struct PartialRecord {
  // Where the decoder of the reply stood; its content bytes are in the kept file.
  DownloadBodyState body;
  // The reply's ETag, or its Last-Modified when it had none, as received.
  Bytes validator;
  // The list entry's "FileName", "Size", "Time" and "Version" as the list gave them: a list
  // that says anything else about the file no longer asks for these bytes.
  Text fileName;
  Text size;
  Text time;
  Text version;
  // When the record was written, in seconds since 1970 (UTC).
  int64_t savedAt = 0;
};

// One line per field, values in hexadecimal, closed by a line of its own: a record cut
// short anywhere does not decode.
Bytes encodePartialRecord(const PartialRecord& record);
// None unless the bytes are exactly such a record with a consistent body state.
std::optional<PartialRecord> decodePartialRecord(BytesView bytes);

}  // namespace loader
