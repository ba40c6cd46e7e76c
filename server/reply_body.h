#pragma once
// The bodies the server answers with, in the loader's binary reply format.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file_catalog.h"
#include "release_list_writer.h"

namespace loader::server {

// The file list: one node with attributes per entry.
std::string fileListBody(const std::vector<CatalogEntry>& entries);

// The file list of a release: the five attributes of each file exactly as it signed them,
// and nothing else, so that a loader that knows nothing of signed releases reads what it
// always read.
std::string fileListBody(const std::vector<ReleaseFile>& files);

// The release-list reply: the signed list's bytes as the data of a download reply.
std::string releaseListReply(std::string_view listBytes);

// An error reply the loader shows with `message` as its text.
std::string errorBody(std::string_view message);

// Why a file of `size` bytes cannot be sent as the reply for `fileName`, empty when it can:
// the format carries neither an empty data block nor one of 2 GiB or more.
std::string unsendableReason(std::string_view fileName, uint64_t size);

// The bytes around a file's content in a download reply, so that the content itself can be
// sent straight from the file.
struct DataFraming {
  std::string before;
  std::string after;
};
DataFraming dataFraming(uint32_t contentSize);

}  // namespace loader::server
