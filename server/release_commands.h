#pragma once
// The publisher's commands of update-server: keygen, record and renew. Each takes the
// arguments after its name and returns the process's exit status (0 done, 1 failed, 2 a
// wrong command line), writing its messages to standard error.
#include <string>
#include <vector>

namespace loader::server {

int keygenCommand(const std::vector<std::string>& arguments);
int recordCommand(const std::vector<std::string>& arguments);
int renewCommand(const std::vector<std::string>& arguments);

// Why the private key at `keyPath` must not be used or written there, empty when it may:
// inside any of `servedFolders` (a store, a published folder, an export), or inside what
// looks like a store or an export although none was named. Paths are compared resolved,
// links and "..", so no spelling of a path gets around it.
std::string keyPlacementProblem(const std::string& keyPath,
                                const std::vector<std::string>& servedFolders);

}  // namespace loader::server
