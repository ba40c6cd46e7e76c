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
  // For a patch's reply, the SHA-256 the signed list gives that patch (32 bytes): the kept
  // bytes are the patch's, not the file's. Empty for the file's own reply.
  Bytes patch;
};

// One line per field, values in hexadecimal, closed by a line of its own: a record cut
// short anywhere does not decode. The line of `patch` comes only in a patch's record, so a
// file's record reads as it always did.
Bytes encodePartialRecord(const PartialRecord& record);
// None unless the bytes are exactly such a record with a consistent body state.
std::optional<PartialRecord> decodePartialRecord(BytesView bytes);

// The length of the keys below: that of the MAC's hash.
inline constexpr size_t partialRecordKeyLength = 32;

// A record as it lies beside the partial: the encoded record, then a line "mac <hex>" with
// the HMAC-SHA256 of everything before that line under `key`. Anybody can write a file under
// a record's name (a list entry could, before names were checked; another user can in a
// shared folder), but only a loader that holds the folder's key writes one that opens.
Bytes sealPartialRecord(BytesView encoded, BytesView key);
// The encoded record `sealed` holds when its MAC is the one `key` gives; none otherwise,
// and always none for a key that is not partialRecordKeyLength bytes.
std::optional<Bytes> openPartialRecord(BytesView sealed, BytesView key);

}  // namespace loader
