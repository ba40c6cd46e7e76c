#pragma once
// The downloads kept beside their targets for a later run to continue: their records read,
// judged against the file list and written, and the clean-up of those no list asks for.
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "platform/files.h"
#include "update/manifest_document.h"
#include "update/partial_record.h"

namespace loader {

// A partial older than this is not continued: a server seldom keeps a release that long,
// and a user who comes back after a holiday wants the new one.
inline constexpr int64_t partialLifetimeSeconds = 7 * 24 * 3600;

// The record of `targetPath`'s partial when it belongs to `node` (same "FileName", "Size",
// "Time" and "Version"), is younger than partialLifetimeSeconds at `now` and can be
// continued; none otherwise. Only reads.
std::optional<PartialRecord> usablePartialRecord(TextView targetPath, const ManifestNode& node,
                                                 int64_t now);

// The record of what the partial of `targetPath` holds, for the node it belongs to. Durable
// when it returns true: the content it claims must be durable before.
bool savePartialRecord(TextView targetPath, const PartialRecord& record);

// Removes every partial of `leftovers` (the loader's folder as listed at the start) that no
// entry of `fileList` marked for download can continue (an entry that changed is judged by
// its download). Partials that another loader is writing stay.
void removeUnwantedPartials(const RawXmlDocument& fileList,
                            const platform::FolderLeftovers& leftovers);

// Removes the folder's key of the records once no partial is left beside the loader, so that
// a folder whose downloads all ended holds only the client's files.
void removeRecordKeyWhenUnused();

}  // namespace loader
