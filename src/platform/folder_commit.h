#pragma once
// Making the entries of a folder durable (a rename, a new or removed name) with one sync of
// the folder shared by every change made there before it started.
#include <cstdint>

#include "base/text.h"

namespace loader::platform {

// Call after changing the entry of `path` in its folder. Returns once a sync of that folder
// that started after the call has ended: 0, or that sync's error code. Threads that change
// the same folder at once share the syncs, so a crowd of downloads costs a few folder syncs,
// not one each. On Windows, which has no folder sync, an entry is committed with the file it
// names (see StagedFile::replaceTarget()), and this returns 0 at once.
int32_t commitFolderOf(TextView path);

}  // namespace loader::platform
