#include "env/request_identifier.h"

#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "platform/guid.h"

namespace loader {

Text identifierFromGuid(const platform::Guid& guid) {
  const uint8_t* b = guid.data4;
  return formatText(u"Vantrel-%.8X%.4X%.4X%.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X",
                    {guid.data1, guid.data2, guid.data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                     b[7]});
}

namespace {

// Entries are added and never removed: a thread that ends leaves its identifier behind, and a
// later thread given the same id by the system inherits it.
struct IdentifierTable {
  std::mutex lock;
  std::unordered_map<uint32_t, Text> identifierByThread;
};

IdentifierTable& identifierTable() {
  static IdentifierTable table;
  return table;
}

}  // namespace

Text requestIdentifier() {
  IdentifierTable& table = identifierTable();
  const uint32_t threadId = platform::currentThreadId();
  const std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.identifierByThread.find(threadId);
  if (found == table.identifierByThread.end()) {
    // Without a random source the GUID stays all zero; the request still goes out, as it
    // would with a failed GUID creation on Windows.
    platform::Guid guid;
    platform::createGuid(guid);
    found = table.identifierByThread.emplace(threadId, identifierFromGuid(guid)).first;
  }
  return found->second;
}

}  // namespace loader
