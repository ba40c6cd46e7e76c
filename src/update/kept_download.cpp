#include "update/kept_download.h"

#include "env/local_file.h"
#include "http/request_text.h"
#include "platform/files.h"

namespace loader {

namespace {

// The folder's key of the records, read anew each time: a second loader may have made it or
// removed it since.
std::optional<Bytes> recordKey(bool create) {
  return platform::folderSecret(loaderDirectory(), partialRecordKeyLength, create);
}

}  // namespace

std::optional<PartialRecord> usablePartialRecord(TextView targetPath, const ManifestNode& node,
                                                 int64_t now) {
  // Only what a loader of this user wrote in this folder is read at all.
  Bytes bytes;
  if (!platform::readWholeFile(platform::partialRecordPath(targetPath), bytes)) {
    return std::nullopt;
  }
  const std::optional<Bytes> key = recordKey(false);
  if (!key) return std::nullopt;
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
  const std::optional<Bytes> key = recordKey(true);
  if (!key) return false;
  const Bytes bytes = sealPartialRecord(encodePartialRecord(record), *key);
  if (bytes.empty()) return false;
  return platform::writeWholeFile(platform::partialRecordPath(targetPath),
                                  reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int64_t>(bytes.size()));
}

void removeUnwantedPartials(const RawXmlDocument& fileList,
                            const platform::FolderLeftovers& leftovers) {
  for (const Text& name : leftovers.partialTargetNames()) {
    bool wanted = false;
    for (const ManifestNode& node : fileList.nodes()) {
      wanted = wanted || (node.needsDownload && lastComponent(node.attribute("FileName")) == name);
    }
    if (!wanted) platform::removePartial(pathBesideLoader(name));
  }
  removeRecordKeyWhenUnused();
}

void removeRecordKeyWhenUnused() {
  // A loader beside us that is about to keep a partial makes the key again when it is gone.
  if (platform::partialTargetNames(loaderDirectory()).empty()) {
    platform::removeFolderSecret(loaderDirectory());
  }
}

}  // namespace loader
