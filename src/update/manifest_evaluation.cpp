#include "update/manifest_evaluation.h"

#include "env/local_file.h"
#include "update/file_name_rule.h"

namespace loader {

TextView shellExtension(TextView path) {
  // A blank ends an extension as a backslash does: "a.ini b" has none. A slash does not.
  size_t dot = TextView::npos;
  for (size_t i = 0; i < path.size() && path[i] != u'\0'; ++i) {
    if (path[i] == u'\\' || path[i] == u' ') {
      dot = TextView::npos;
    } else if (path[i] == u'.') {
      dot = i;
    }
  }
  return dot == TextView::npos ? TextView() : untilNul(path.substr(dot));
}

namespace {

bool isOptional(TextView options) { return !options.empty() && options.front() == u'1'; }

bool isIniFile(TextView fileName) { return equalsIgnoreAsciiCase(shellExtension(fileName), u".ini"); }

bool needsDownload(const ManifestNode& node, bool excludeIniFiles,
                   const std::function<Text(TextView)>& localPath) {
  const Text fileName = node.attribute("FileName");
  const bool optional = isOptional(node.attribute("Options"));
  // A name that is never written is never opened either ("NUL" or "COM1" would open a device
  // on Windows): it counts as missing, and its download then reports the refusal.
  if (!fileNameRefusal(fileName).empty()) return !optional;
  const Text path = localPath(fileName);

  LocalFile file;
  if (!file.open(path)) {
    // Optional files are only ever refreshed, never fetched when absent.
    return !optional;
  }
  // The -x switch keeps the user's own settings once they exist.
  const bool keptIni = excludeIniFiles && isIniFile(fileName);
  const uint32_t localVersion = fileVersion(path);
  const auto serverVersion = static_cast<uint32_t>(textToInt32(node.attribute("Version")));
  if (localVersion < serverVersion) {
    return !keptIni;
  }
  return file.isOlderThan(node.attribute("Time")) && !keptIni;
}

}  // namespace

int32_t evaluateManifest(RawXmlDocument& fileList, bool excludeIniFiles,
                         const std::function<Text(TextView)>& localPath) {
  int32_t marked = 0;
  for (ManifestNode& node : fileList.nodes()) {
    if (needsDownload(node, excludeIniFiles, localPath)) {
      node.needsDownload = true;
      ++marked;
    }
  }
  return marked;
}

int32_t evaluateManifest(RawXmlDocument& fileList, bool excludeIniFiles) {
  return evaluateManifest(fileList, excludeIniFiles,
                          [](TextView name) { return pathBesideLoader(name); });
}

}  // namespace loader
