/*
 * Turns a release-list reply into either a release that may be installed or one refusal text for
 * the user. releaseListBytes cuts the signed text out of the reply; checkRelease has
 * readReleaseList verify and parse it, rejects names that would land on one file, compares the
 * release number and the expiry, and last matches the file list against the signed entries in both
 * directions. The first check that fails ends the run through refused, so their order decides
 * which text the user sees. No state is kept between calls.
 */
#include "update/release_check.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "env/local_file.h"
#include "platform/codepage.h"
#include "platform/release_files.h"

namespace loader {

namespace {

Text decimalText(uint64_t value) { return fromSingleBytes(std::to_string(value)); }

// Leaves `release` unset, which is what marks the check as failed.
ReleaseCheck refused(Text error, bool mismatch = false) {
  ReleaseCheck check;
  check.error = std::move(error);
  check.mismatch = mismatch;
  return check;
}

// A signed entry as the loader reads the file list: each value through the code page the
// decoder of the list applies to attribute values.
struct DecodedEntry {
  Text options;
  Text version;
  Text time;
  Text size;
  // Position in ReleaseList::entries, so the signed file can be found again from a name.
  size_t index = 0;
};

}  // namespace

// The result points into `dataBlock`, which must outlive it. A block of 10 bytes gives the first
// 2, one of 8 or fewer gives an empty view.
BytesView releaseListBytes(std::span<const uint8_t> dataBlock) {
  constexpr size_t trailingCounts = 8;
  if (dataBlock.size() < trailingCounts) return BytesView();
  return BytesView(reinterpret_cast<const char*>(dataBlock.data()),
                   dataBlock.size() - trailingCounts);
}

Text releaseRequestFailure(TextView driverError) {
  return formatText(releaseRequestFailedText, {driverError});
}

ReleaseCheck checkRelease(const RawXmlDocument& fileList, BytesView releaseListBytes,
                          std::span<const ReleaseKey> keys, uint64_t installedRelease,
                          int64_t now) {
  ReleaseListReading reading = readReleaseList(releaseListBytes, keys);
  switch (reading.problem) {
    case ReleaseListProblem::none:
      break;
    case ReleaseListProblem::notSigned:
      return refused(releaseNotSignedText);
    case ReleaseListProblem::badSignature:
      return refused(releaseBadSignatureText);
    case ReleaseListProblem::malformed:
      return refused(releaseMalformedText);
    case ReleaseListProblem::duplicate:
      return refused(formatText(releaseDuplicateText, {platform::fromAnsi(reading.duplicateName)}));
  }
  ReleaseList& list = reading.list;

  // Names that differ in bytes may still open one file here (letter case on Windows).
  std::unordered_map<Text, DecodedEntry> signedByName;
  std::unordered_set<Text> fileKeys;
  std::vector<Text> signedNames;
  signedNames.reserve(list.entries.size());
  for (size_t i = 0; i < list.entries.size(); ++i) {
    const ReleaseEntry& entry = list.entries[i];
    Text name = platform::fromAnsi(entry.fileName);
    // The key is built from the last component alone, so entries in two directories with the same
    // last component are refused as well. The second test catches whole names that become equal
    // once decoded.
    if (!fileKeys.insert(platform::fileNameKey(lastComponent(name))).second ||
        signedByName.count(name) != 0) {
      return refused(formatText(releaseDuplicateText, {name}));
    }
    signedByName.emplace(name, DecodedEntry{platform::fromAnsi(entry.options),
                                            platform::fromAnsi(entry.version),
                                            platform::fromAnsi(entry.time),
                                            platform::fromAnsi(entry.size), i});
    signedNames.push_back(std::move(name));
  }

  // An equal number passes, so the installed release can be checked again.
  if (list.release < installedRelease) {
    return refused(formatText(releaseRollbackText,
                              {decimalText(list.release), decimalText(installedRelease)}));
  }
  // With an expiry of 1000, a clock at 1300 still passes and 1301 is refused.
  if (now > list.expiresAt + releaseClockSkewSeconds) {
    return refused(formatText(releaseExpiredText, {decimalText(list.release),
                                                   utcTimeText(list.expiresAt), utcTimeText(now)}));
  }

  VerifiedRelease release;
  release.nodeFiles.reserve(fileList.nodes().size());
  std::unordered_set<Text> listed;
  for (const ManifestNode& node : fileList.nodes()) {
    const Text name = node.attribute("FileName");
    // The end test must come first, because the later comparisons read through `found`. A name
    // that the file list repeats fails at the insert.
    const auto found = signedByName.find(name);
    if (found == signedByName.end() || !listed.insert(name).second ||
        node.attribute("Options") != found->second.options ||
        node.attribute("Version") != found->second.version ||
        node.attribute("Time") != found->second.time ||
        node.attribute("Size") != found->second.size) {
      return refused(formatText(releaseMismatchText, {name}), true);
    }
    release.nodeFiles.push_back(list.entries[found->second.index].signedFile);
  }
  // The loop above proves that the listed nodes were signed; this one proves that no signed file
  // was left out. Walking the vector reports the first one missing in the list's order.
  for (const Text& name : signedNames) {
    if (listed.count(name) == 0) return refused(formatText(releaseMismatchText, {name}), true);
  }
  // The entries may be moved away only now: the node loop copies signed files out of them.
  release.list = std::move(list);
  ReleaseCheck check;
  check.release = std::move(release);
  return check;
}

}  // namespace loader
