#include "update/kept_download.h"

#include "env/local_file.h"
#include "http/request_text.h"
#include "platform/files.h"

namespace loader {

namespace {

// The folder's key of the records, fetched once per run: every download of it uses the same
// folder, and a key made anew halfway would orphan the records written before.
const std::optional<Bytes>& recordKey() {
  static const std::optional<Bytes> key =
      platform::folderSecret(loaderDirectory(), partialRecordKeyLength);
  return key;
}

}  // namespace

std::optional<PartialRecord> usablePartialRecord(TextView targetPath, const ManifestNode& node,
                                                 int64_t now) {
  // Only what a loader of this user wrote in this folder is read at all.
  const std::optional<Bytes>& key = recordKey();
  Bytes bytes;
  if (!key || !platform::readWholeFile(platform::partialRecordPath(targetPath), bytes)) {
    return std::nullopt;
  }
  const std::optional<Bytes> encoded = openPartialRecord(bytes, *key);
  if (!encoded) return std::nullopt;
  std::optional<PartialRecord> record = decodePartialRecord(*encoded);
  if (!record) return std::nullopt;
  // The same list entry, or bytes of another version would be continued with this one's.
  if (record->fileName != node.attribute("FileName") || record->size != node.attribute("Size") ||
      record->time != node.attribute("Time") || record->version != node.attribute("Version")) {
    return std::nullopt;
  }
  // A clock set back makes a record from the future: its age cannot be told.
  if (record->savedAt > now || now - record->savedAt > partialLifetimeSeconds) {
    return std::nullopt;
  }
  if (!isSendableValidator(record->validator)) return std::nullopt;
  return record;
}

bool savePartialRecord(TextView targetPath, const PartialRecord& record) {
  const std::optional<Bytes>& key = recordKey();
  if (!key) return false;
  const Bytes bytes = sealPartialRecord(encodePartialRecord(record), *key);
  if (bytes.empty()) return false;
  return platform::writeWholeFile(platform::partialRecordPath(targetPath),
                                  reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int64_t>(bytes.size()));
}

void removeUnwantedPartials(const RawXmlDocument& fileList) {
  for (const Text& name : platform::partialTargetNames(loaderDirectory())) {
    bool wanted = false;
    for (const ManifestNode& node : fileList.nodes()) {
      wanted = wanted || (node.needsDownload && lastComponent(node.attribute("FileName")) == name);
    }
    if (!wanted) platform::removePartial(pathBesideLoader(name));
  }
}

}  // namespace loader
