#pragma once
// Which of the listed client files must be downloaded: by presence, version, time, the
// "Options" flag and the -x switch.
#include <cstdint>
#include <functional>

#include "base/text.h"
#include "update/manifest_document.h"

namespace loader {

// Marks (needsDownload) every entry of `fileList` whose local copy is missing, older by
// version, or older by time, and returns how many it marked; with `excludeIniFiles` (the -x
// switch) a local ".ini" file that exists is kept. `localPath` maps an entry's "FileName" to
// the local file compared with it.
int32_t evaluateManifest(RawXmlDocument& fileList, bool excludeIniFiles,
                         const std::function<Text(TextView)>& localPath);
// Compares with the files beside the loader (pathBesideLoader).
int32_t evaluateManifest(RawXmlDocument& fileList, bool excludeIniFiles);

// The extension of a path as the Windows shell finds it: from the last "." after the last
// backslash or blank, or empty.
TextView shellExtension(TextView path);

}  // namespace loader
