#pragma once
// What a loader built with the publisher's keys demands of a file list before it evaluates
// it: the signed release list verified, no older release than the one installed here, a
// signature not expired, and a file list that is exactly the signed one.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "update/manifest_document.h"
#include "update/release_list.h"
#include "update/signed_file.h"

namespace loader {

// How far the computer's clock may lag behind the signer's before a list counts as expired.
inline constexpr int64_t releaseClockSkewSeconds = 300;

inline constexpr char16_t releaseRequestFailedText[] =
    u"Не удалось получить подписанный список выпуска: %s";
inline constexpr char16_t releaseNotSignedText[] =
    u"Список выпуска на сервере обновлений не подписан.";
inline constexpr char16_t releaseBadSignatureText[] =
    u"Подпись списка выпуска неверна: список подписан не издателем этой программы установки "
    u"или изменён после подписи.";
inline constexpr char16_t releaseMalformedText[] =
    u"Список выпуска на сервере обновлений повреждён.";
inline constexpr char16_t releaseDuplicateText[] = u"В списке выпуска файл %s указан дважды.";
inline constexpr char16_t releaseRollbackText[] =
    u"Сервер обновлений предлагает выпуск %s, а здесь уже установлен более новый выпуск %s.";
inline constexpr char16_t releaseExpiredText[] =
    u"Срок подписи списка выпуска %s истёк %s (UTC), а часы этого компьютера показывают %s "
    u"(UTC). Если часы неверны, исправьте их.";
inline constexpr char16_t releaseMismatchText[] =
    u"Список файлов сервера обновлений не совпадает с подписанным списком выпуска (файл %s).";

// A release the loader may install: the verified list, and for each node of the file list
// it was checked against (in the list's order) what was signed of that node's file.
struct VerifiedRelease {
  ReleaseList list;
  std::vector<SignedFile> nodeFiles;
};

struct ReleaseCheck {
  // Set when every check passed.
  std::optional<VerifiedRelease> release;
  // The user's text when a check refused.
  Text error;
  // Refused only because the file list and the signed list differ: a server switching
  // releases between the two requests looks like this, so both are worth asking once more.
  bool mismatch = false;
};

// Judges `releaseListBytes` (the data block of the release-list reply) and `fileList` with the
// built-in `keys`, the release installed here and the computer's clock (`now`, seconds since
// 1970 UTC).
ReleaseCheck checkRelease(const RawXmlDocument& fileList, BytesView releaseListBytes,
                          std::span<const ReleaseKey> keys, uint64_t installedRelease,
                          int64_t now);

// The signed list a release-list reply carries: its data block less the two trailing counts
// that close every download reply (empty when the block is too short to hold them).
BytesView releaseListBytes(std::span<const uint8_t> dataBlock);

// The refusal when the release-list request itself failed (`driverError`: why).
Text releaseRequestFailure(TextView driverError);

}  // namespace loader
