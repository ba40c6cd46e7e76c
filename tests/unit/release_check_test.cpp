/*
 * Exercises checkRelease, which weighs a server's file list against a signed release list, the
 * release already installed and the current time. One set of file facts feeds both sides:
 * signedBody writes it as the text to be signed, fileListOf as decoded XML nodes. A test alters
 * one side or the other, and the fixture's check() passes both on with the signer's public key. A
 * refusal is told by its Russian text and by the mismatch flag, which is expected only when the
 * two lists disagree. The last test takes the signed list through the reply encoding and back.
 */
#include "update/release_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/release_signing.h"
#include "base/format.h"
#include "base/manifest_encoder.h"
#include "update/manifest_decoder.h"
#include "platform/codepage.h"

namespace loader {
namespace {

using testing::ReleaseSigner;
using testing::releaseFileLine;
using testing::releaseHeader;

// 2027-01-08T03:00:00Z
constexpr int64_t expiry = 1799377200;
// One hour inside the signed period, so a test that leaves the time at its default cannot fail on
// expiry.
constexpr int64_t beforeExpiry = expiry - 3600;

// The five text values go into both lists. The length and the digest of content go into the signed
// list alone, which is why a passing check has to hand them back for each node.
struct FileFacts {
  Text fileName;
  Text options;
  Text version;
  Text time;
  Text size;
  uint64_t length;
  // Only hashed. The length above is signed as given and need not fit: the second file says 77
  // although its content has 12 bytes.
  Bytes content;
};

// What the server publishes: the attributes in the client's code page, as both lists carry
// them; one name beyond ASCII, and values that need escapes in the signed list.
std::vector<FileFacts> publishedFiles() {
  // Tests address these by position: 0 is a.dll with empty options, 1 is the accented name, 2 is
  // setup.ini. Reordering them changes which file the change functions touch and which name the
  // messages must show.
  return {
      {u"a.dll", u"", u"5021403", u"01.01.2027 03:00:00", u"12", 12, "content of a"},
      {u"bin\\\u00e9t\u00e9.txt", u"100%", u"0", u"02.01.2027 04:05:06", u"77", 77, "content of b"},
      {u"setup.ini", u"1", u"0", u"t", u"3", 3, "ini"},
  };
}

// Both lists take their bytes from this one conversion, so a character the code page cannot hold
// exactly comes out the same on both sides and causes no mismatch.
Bytes bytesOf(TextView text) { return platform::toAnsi(text); }

// Returns the body without a signature; the caller passes it to a signer. The end date written
// here is the same moment as the constant expiry, so the two have to be changed together.
Bytes signedBody(uint64_t release, const std::vector<FileFacts>& files) {
  Bytes body = releaseHeader(release, "2027-01-01T03:00:00Z", "2027-01-08T03:00:00Z");
  for (const FileFacts& f : files) {
    body += releaseFileLine(bytesOf(f.fileName), bytesOf(f.options), bytesOf(f.version),
                            bytesOf(f.time), bytesOf(f.size), f.length, sha256Of(BytesView(f.content)));
  }
  return body;
}

// The file list as the loader decodes it from the same bytes.
RawXmlDocument fileListOf(const std::vector<FileFacts>& files) {
  RawXmlDocument list;
  for (const FileFacts& f : files) {
    // The node gets no length or digest. Each value goes to code page bytes and back, so it holds
    // what a decoded reply would hold, not the original UTF-16 text.
    ManifestNode node;
    node.addAttribute("FileName", platform::fromAnsi(bytesOf(f.fileName)));
    node.addAttribute("Options", platform::fromAnsi(bytesOf(f.options)));
    node.addAttribute("Version", platform::fromAnsi(bytesOf(f.version)));
    node.addAttribute("Time", platform::fromAnsi(bytesOf(f.time)));
    node.addAttribute("Size", platform::fromAnsi(bytesOf(f.size)));
    list.nodes().push_back(std::move(node));
  }
  return list;
}

class ReleaseCheckTest : public ::testing::Test {
 protected:
  // The defaults describe the plain case: 0 for no release installed yet, and a time before the
  // expiry. A test names only what it varies.
  ReleaseCheck check(const RawXmlDocument& fileList, BytesView signedList,
                     uint64_t installed = 0, int64_t now = beforeExpiry) const {
    return checkRelease(fileList, signedList, keys, installed, now);
  }

  ReleaseSigner signer;
  // Must stay below signer: members are initialized in order of declaration, and this initializer
  // calls signer.publicKey().
  std::vector<ReleaseKey> keys = {signer.publicKey()};
};

TEST_F(ReleaseCheckTest, PassesTheSignedListAndGivesEachNodeItsSignedFile) {
  std::vector<FileFacts> files = publishedFiles();
  // Signed before the swap, so the signed order is a.dll, accented name, setup.ini while the nodes
  // run the other way. nodeFiles[0] must then have length 3; results left in signed order would
  // give 12.
  const Bytes signedList = signer.sign(signedBody(42, files));
  // The file list may come in any order; each node gets its own file's facts.
  std::swap(files[0], files[2]);
  const ReleaseCheck result = check(fileListOf(files), signedList);
  // Has to be an ASSERT: the lines below dereference release, which is empty after a refusal.
  ASSERT_TRUE(result.release) << toUtf8(result.error);
  EXPECT_TRUE(result.error.empty());
  EXPECT_EQ(result.release->list.release, 42u);
  ASSERT_EQ(result.release->nodeFiles.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(result.release->nodeFiles[i].length, files[i].length) << i;
    EXPECT_EQ(result.release->nodeFiles[i].sha256, sha256Of(BytesView(files[i].content))) << i;
  }
}

// One valid list of release 42 is judged against different installed releases and clocks, so each
// refusal comes from those two numbers alone.
TEST_F(ReleaseCheckTest, RollbackAndExpiry) {
  const Bytes signedList = signer.sign(signedBody(42, publishedFiles()));
  const RawXmlDocument fileList = fileListOf(publishedFiles());
  struct Case {
    const char* label;
    uint64_t installed;
    int64_t now;
    const char16_t* expected;  // empty: passes
  };
  // Installed 42 still passes and 43 does not. The clock may run 300 seconds past the expiry, so
  // expiry + 301 is the first refused second and shows as 03:05:01. The installed number is
  // printed unsigned up to the 64-bit maximum. With both faults present, the rollback text wins.
  const Case cases[] = {
      {"first release in this folder", 0, beforeExpiry, u""},
      {"an older release installed", 41, beforeExpiry, u""},
      {"the same release again", 42, beforeExpiry, u""},
      {"a newer release installed", 43, beforeExpiry,
       u"Сервер обновлений предлагает выпуск 42, а здесь уже установлен более новый выпуск 43."},
      {"far newer installed", 18446744073709551615u, beforeExpiry,
       u"Сервер обновлений предлагает выпуск 42, а здесь уже установлен более новый выпуск "
       u"18446744073709551615."},
      {"at the expiry", 0, expiry, u""},
      {"the whole clock skew past expiry", 0, expiry + 300, u""},
      {"one second beyond the skew", 0, expiry + 301,
       u"Срок подписи списка выпуска 42 истёк 08.01.2027 03:00:00 (UTC), а часы этого компьютера "
       u"показывают 08.01.2027 03:05:01 (UTC). Если часы неверны, исправьте их."},
      {"a clock a year ahead", 0, expiry + 365 * 86400,
       u"Срок подписи списка выпуска 42 истёк 08.01.2027 03:00:00 (UTC), а часы этого компьютера "
       u"показывают 08.01.2028 03:00:00 (UTC). Если часы неверны, исправьте их."},
      {"rollback is judged before expiry", 43, expiry + 301,
       u"Сервер обновлений предлагает выпуск 42, а здесь уже установлен более новый выпуск 43."},
  };
  for (const Case& c : cases) {
    const ReleaseCheck result = check(fileList, signedList, c.installed, c.now);
    EXPECT_EQ(result.error, c.expected) << c.label;
    // A release is handed out exactly when there is no error text; callers may test either one.
    EXPECT_EQ(result.release.has_value(), Text(c.expected).empty()) << c.label;
    EXPECT_FALSE(result.mismatch) << c.label;
  }
}

// The signed list stays untouched while the file list is altered in one respect per case.
// Comparison is exact, down to letter case in the file name.
TEST_F(ReleaseCheckTest, AFileListThatIsNotTheSignedOne) {
  const Bytes signedList = signer.sign(signedBody(7, publishedFiles()));
  struct Case {
    const char* label;
    // Gets the whole vector, so a case can edit a value, drop a file or add one.
    std::function<void(std::vector<FileFacts>&)> change;
    // As written; shown as the code page reads it back.
    Text shownName;
  };
  // The message names the file as the file list has it when a node there does not fit, even if the
  // name itself was changed. When a signed file has no node, the signed name is shown; for an
  // empty file list that is the first one, a.dll.
  const std::vector<Case> cases = {
      {"FileName", [](auto& f) { f[1].fileName = u"bin\\other.txt"; }, u"bin\\other.txt"},
      {"FileName in another letter case", [](auto& f) { f[0].fileName = u"A.dll"; }, u"A.dll"},
      {"Options", [](auto& f) { f[1].options = u"101%"; }, u"bin\\\u00e9t\u00e9.txt"},
      {"Version", [](auto& f) { f[0].version = u"5021404"; }, u"a.dll"},
      {"Time", [](auto& f) { f[2].time = u"u"; }, u"setup.ini"},
      {"Size", [](auto& f) { f[0].size = u"13"; }, u"a.dll"},
      {"a file missing", [](auto& f) { f.erase(f.begin() + 1); }, u"bin\\\u00e9t\u00e9.txt"},
      {"a file extra",
       [](auto& f) { f.push_back({u"new.dll", u"", u"1", u"t", u"1", 1, "n"}); }, u"new.dll"},
      {"a file listed twice", [](auto& f) { f.push_back(f[2]); }, u"setup.ini"},
      {"an empty file list", [](auto& f) { f.clear(); }, u"a.dll"},
  };
  for (const Case& c : cases) {
    std::vector<FileFacts> files = publishedFiles();
    c.change(files);
    const ReleaseCheck result = check(fileListOf(files), signedList);
    EXPECT_FALSE(result.release) << c.label;
    EXPECT_TRUE(result.mismatch) << c.label;
    EXPECT_EQ(result.error,
              u"Список файлов сервера обновлений не совпадает с подписанным списком выпуска (файл " +
                  platform::fromAnsi(bytesOf(c.shownName)) + u").")
        << c.label;
  }

  // A node without a value reads as an empty one, not as a mismatch.
  std::vector<FileFacts> files = publishedFiles();
  RawXmlDocument fileList = fileListOf(files);
  RawXmlDocument withoutOptions;
  for (const ManifestNode& node : fileList.nodes()) {
    ManifestNode copy;
    for (const auto& [name, value] : node.attributes()) {
      // Drops the attribute only where it is empty, which is a.dll's node; the other two keep
      // "100%" and "1".
      if (name != "Options" || !value.empty()) copy.addAttribute(name, value);
    }
    withoutOptions.nodes().push_back(std::move(copy));
  }
  EXPECT_TRUE(check(withoutOptions, signedList).release);
}

// Here the file list is good and the signed list is at fault, so mismatch stays false and the text
// speaks of the release list.
TEST_F(ReleaseCheckTest, RefusalTextsOfTheListItself) {
  const RawXmlDocument fileList = fileListOf(publishedFiles());
  const Bytes body = signedBody(7, publishedFiles());
  const ReleaseSigner other;
  std::vector<FileFacts> twice = publishedFiles();
  twice.push_back(twice[0]);
  std::vector<FileFacts> byCase = publishedFiles();
  // Shares only its last component with a.dll, and that in other letter case, so it counts as the
  // same file where case is ignored.
  byCase.push_back({u"lib/A.DLL", u"", u"1", u"t", u"1", 1, "x"});
  struct Case {
    const char* label;
    Bytes bytes;
    Text expected;
  };
  // The faulty bodies are signed after the fault is put in. Their signatures therefore hold, and
  // the refusal has to come from reading the body.
  const std::vector<Case> cases = {
      {"not signed", body, u"Список выпуска на сервере обновлений не подписан."},
      {"no reply body", "", u"Список выпуска на сервере обновлений не подписан."},
      {"another publisher", other.sign(body),
       u"Подпись списка выпуска неверна: список подписан не издателем этой программы установки "
       u"или изменён после подписи."},
      {"malformed", signer.sign(body + "File\tx\n"),
       u"Список выпуска на сервере обновлений повреждён."},
      {"two lines for one file", signer.sign(signedBody(7, twice)),
       u"В списке выпуска файл a.dll указан дважды."},
#ifdef _WIN32
      {"one file in two letter cases", signer.sign(signedBody(7, byCase)),
       u"В списке выпуска файл lib/A.DLL указан дважды."},
#endif
  };
  for (const Case& c : cases) {
    const ReleaseCheck result = check(fileList, c.bytes);
    EXPECT_FALSE(result.release) << c.label;
    EXPECT_FALSE(result.mismatch) << c.label;
    EXPECT_EQ(result.error, c.expected) << c.label;
  }
#ifndef _WIN32
  // Letter case makes two files here.
  std::vector<FileFacts> both = publishedFiles();
  // Added to both lists, so that a mismatch cannot be what decides the result.
  both.push_back({u"A.DLL", u"", u"1", u"t", u"1", 1, "x"});
  EXPECT_TRUE(check(fileListOf(both), signer.sign(signedBody(7, both))).release);
#endif
  EXPECT_EQ(releaseRequestFailure(u"No signed release on this server"),
            u"Не удалось получить подписанный список выпуска: No signed release on this server");
}

TEST_F(ReleaseCheckTest, TheListIsTheReplysContentWithoutItsTrailingCounts) {
  const Bytes signedList = signer.sign(signedBody(7, publishedFiles()));
  // Wraps the signed bytes as file content of a reply; decoding that and taking the data block
  // must give back the same bytes, since one byte more or less would spoil the signature line.
  const ManifestBody body = encodeFileContent(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(signedList.data()), signedList.size()));
  const RawXmlDocument reply = decodeManifest(std::span<const uint8_t>(body));
  EXPECT_EQ(releaseListBytes(reply.dataBlock()), signedList);
  EXPECT_TRUE(check(fileListOf(publishedFiles()), releaseListBytes(reply.dataBlock())).release);
  const std::vector<uint8_t> tooShort(7, 0);
  // A block too short yields empty bytes, as does a reply without a block. Empty bytes are then
  // refused as not signed, as the "no reply body" case above shows.
  EXPECT_TRUE(releaseListBytes(tooShort).empty());
  EXPECT_TRUE(releaseListBytes(RawXmlDocument().dataBlock()).empty());
}

}  // namespace
}  // namespace loader
