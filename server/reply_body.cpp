#include "reply_body.h"

#include "base/manifest_encoder.h"

namespace loader::server {

namespace {

std::string asString(const ManifestBody& body) { return std::string(body.begin(), body.end()); }

}  // namespace

std::string fileListBody(const std::vector<CatalogEntry>& entries) {
  std::vector<FileListEntry> listed;
  listed.reserve(entries.size());
  for (const CatalogEntry& entry : entries) {
    listed.push_back(FileListEntry{entry.fileName, entry.options, std::to_string(entry.version),
                                   entry.time, std::to_string(entry.size)});
  }
  return asString(encodeFileList(listed));
}

std::string fileListBody(const std::vector<ReleaseFile>& files) {
  std::vector<FileListEntry> listed;
  listed.reserve(files.size());
  for (const ReleaseFile& file : files) {
    listed.push_back(FileListEntry{file.fileName, file.options, file.version, file.time, file.size});
  }
  return asString(encodeFileList(listed));
}

std::string releaseListReply(std::string_view listBytes) {
  const DataFraming framing = dataFraming(static_cast<uint32_t>(listBytes.size()));
  return framing.before + std::string(listBytes) + framing.after;
}

std::string errorBody(std::string_view message) { return asString(encodeError(message)); }

std::string unsendableReason(std::string_view fileName, uint64_t size) {
  // The largest reply the loader accepts is a little under 2 GiB (head included).
  constexpr uint64_t maximumContentLength = 0x7FFFFFFFu - 4096;
  if (size == 0) return "The file is empty and cannot be sent: " + std::string(fileName);
  if (size > maximumContentLength) {
    return "The file is too large to be sent: " + std::string(fileName);
  }
  return std::string();
}

DataFraming dataFraming(uint32_t contentSize) {
  // The fields of a nameless root data node up to its data length, and the two empty counts
  // after the data; the tests hold this against the encoder's own download reply.
  ManifestWriter before;
  before.writeZeros(4);
  before.writeString(BytesView());
  before.writeString(BytesView());
  before.writeZeros(12);
  before.writeUint32(contentSize);
  ManifestWriter after;
  after.writeCount(0);
  after.writeCount(0);
  return DataFraming{asString(before.take()), asString(after.take())};
}

}  // namespace loader::server
