#include "platform/folder_commit.h"

namespace loader::platform {

// Windows has no sync of a folder: a rename is committed by flushing the renamed file, whose
// metadata (its name included) the file system writes through its own log.
int32_t commitFolderOf(TextView) { return 0; }

}  // namespace loader::platform
