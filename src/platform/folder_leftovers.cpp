#include "platform/files.h"

#include <algorithm>

namespace loader::platform {

bool FolderLeftovers::hasPartialContent(TextView targetName) const {
  return std::find(partialContents.begin(), partialContents.end(), targetName) !=
         partialContents.end();
}

bool FolderLeftovers::hasPartialRecord(TextView targetName) const {
  return std::find(partialRecords.begin(), partialRecords.end(), targetName) !=
         partialRecords.end();
}

std::vector<Text> FolderLeftovers::partialTargetNames() const {
  std::vector<Text> names = partialContents;
  for (const Text& name : partialRecords) {
    if (!hasPartialContent(name)) names.push_back(name);
  }
  return names;
}

}  // namespace loader::platform
