// The publisher's side of signed releases without a network: the release list's bytes, its
// signature and key id as OpenSSL checks them, and the release store's records and renewals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "release_commands.h"
#include "release_key.h"
#include "release_list_reader.h"
#include "release_list_writer.h"
#include "release_store.h"
#include "reply_body.h"
#include "test_support.h"

namespace loader::server {
namespace {

using loader::testing::TemporaryFolder;

const ReleaseKey& testKey() {
  static const ReleaseKey key = [] {
    std::string error;
    std::optional<ReleaseKey> made = ReleaseKey::generate(error);
    if (!made) throw std::runtime_error(error);
    return *made;
  }();
  return key;
}

Sha256Digest digestOf(std::string_view bytes) { return sha256Of(BytesView(bytes)); }

// What a loader does with the bytes it receives: Ed25519 over everything before the
// signature line, with the raw public key built in.
bool verifies(std::string_view list, const std::array<uint8_t, 32>& publicKey) {
  const size_t line = list.rfind("\nsignature\t");
  if (line == std::string_view::npos) return false;
  const std::string_view body = list.substr(0, line + 1);
  const std::string_view rest = list.substr(line + 1);
  const size_t secondTab = rest.find('\t', 10);
  if (secondTab == std::string_view::npos || rest.back() != '\n') return false;
  const std::string encoded(rest.substr(secondTab + 1, rest.size() - secondTab - 2));
  unsigned char signature[72];
  if (encoded.size() != 88 ||
      EVP_DecodeBlock(signature, reinterpret_cast<const unsigned char*>(encoded.data()), 88) != 66) {
    return false;
  }
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

ReleaseList sampleList() {
  ReleaseList list;
  list.release = 42;
  list.signedAt = 1798772400;  // 2027-01-01T03:00:00Z
  list.expiresAt = list.signedAt + 7 * 86400;
  list.files = {
      {"bin/setup.dll", "0", "5021403", "01.01.2027 02:00:00", "5", 5, digestOf("hello")},
      {"readme 100%.txt", "1", "0", "31.12.2026 23:59:59", "3", 3, digestOf("abc")},
  };
  return list;
}

TEST(ReleaseListWriter, EscapesControlBytesDeleteAndPercentOnly) {
  struct Case {
    const char* label;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "bin/setup.dll", "bin/setup.dll"},
      {"blank, equals, hash, ampersand stay", "a b=c#d&e+f?g", "a b=c#d&e+f?g"},
      {"percent", "100%", "100%25"},
      {"tab", "a\tb", "a%09b"},
      {"line feed and carriage return", "a\nb\rc", "a%0Ab%0Dc"},
      {"zero byte", std::string("a\0b", 3), "a%00b"},
      {"first and last control byte", "\x01\x1F", "%01%1F"},
      {"delete", "\x7F", "%7F"},
      {"bytes of the ANSI code page stay raw", "\x80\xC0\xE9\xFF", "\x80\xC0\xE9\xFF"},
      {"space and tilde, the neighbours of the escaped ranges", " ~", " ~"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(escapeReleaseField(c.value), c.written);
    EXPECT_EQ(unescapeReleaseField(c.written), c.value);
  }
  // One spelling per value: what the writer never makes, the reader refuses.
  for (const char* refused : {"%0a", "%2", "%", "%G0", "%41", "%20", "a\tb", "%80"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(unescapeReleaseField(refused));
  }
}

TEST(ReleaseListWriter, WritesEveryLineAsTheFormatHasItAndSignsTheBytesBeforeTheSignature) {
  const ReleaseList list = sampleList();
  std::string error;
  const std::optional<std::string> written = signedReleaseList(list, testKey(), error);
  ASSERT_TRUE(written) << error;
  const std::string body =
      "tarvik-release-list\t1\n"
      "release\t42\n"
      "signed\t2027-01-01T03:00:00Z\n"
      "expires\t2027-01-08T03:00:00Z\n"
      "file\tbin/setup.dll\t0\t5021403\t01.01.2027 02:00:00\t5\t5\t"
      "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"
      "file\treadme 100%25.txt\t1\t0\t31.12.2026 23:59:59\t3\t3\t"
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";
  ASSERT_EQ(written->substr(0, body.size()), body);
  const std::array<uint8_t, 32> publicKey = testKey().publicKey();
  // The key id: the first 16 hex digits of the SHA-256 of the raw key.
  const Sha256Digest keyDigest = sha256Of(std::span<const uint8_t>(publicKey));
  const std::string keyId = hexText(std::span<const uint8_t>(keyDigest)).substr(0, 16);
  const std::string signature = written->substr(body.size());
  ASSERT_EQ(signature.substr(0, 10 + 17), "signature\t" + keyId + "\t");
  EXPECT_EQ(signature.size(), 10 + 17 + 88 + 1);
  EXPECT_EQ(signature.back(), '\n');
  EXPECT_EQ(signature.find('\n'), signature.size() - 1);
  EXPECT_TRUE(verifies(*written, publicKey));

  // Over exactly those bytes: any change before the signature line breaks it.
  std::string changed = *written;
  changed[changed.find("\t5\t5\t") + 3] = '6';
  EXPECT_FALSE(verifies(changed, publicKey));
  std::string another = *written;
  another.insert(body.size(), "patch\tx\n");
  EXPECT_FALSE(verifies(another, publicKey));
  // And by this key alone.
  std::string makeError;
  const std::optional<ReleaseKey> other = ReleaseKey::generate(makeError);
  ASSERT_TRUE(other);
  EXPECT_FALSE(verifies(*written, other->publicKey()));
  EXPECT_EQ(releaseKeyId(publicKey), keyId);
}

TEST(ReleaseListWriter, RefusesAListNoLoaderWouldTake) {
  struct Case {
    const char* label;
    void (*change)(ReleaseList&);
    const char* reason;
  };
  const Case cases[] = {
      {"release 0", [](ReleaseList& l) { l.release = 0; }, "release number"},
      {"expiry at the signing", [](ReleaseList& l) { l.expiresAt = l.signedAt; }, "later"},
      {"files out of order", [](ReleaseList& l) { std::swap(l.files[0], l.files[1]); },
       "name order"},
      {"a file twice", [](ReleaseList& l) { l.files[1] = l.files[0]; }, "named twice"},
      {"one last component in two folders",
       [](ReleaseList& l) { l.files[1].fileName = "lib/setup.dll"; }, "one place"},
      {"one name in two letter cases",
       [](ReleaseList& l) { l.files[1].fileName = "bin/SETUP.DLL2"; l.files[0].fileName = "a/Setup.Dll2"; },
       "one place"},
      {"an empty file", [](ReleaseList& l) { l.files[0].length = 0; }, "cannot be sent"},
      {"longer than a reply can carry",
       [](ReleaseList& l) { l.files[0].length = largestReleaseFileLength + 1; }, "cannot be sent"},
      {"a time past the year 9999",
       [](ReleaseList& l) { l.expiresAt = 253402300800; }, "0000-9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReleaseList list = sampleList();
    c.change(list);
    std::string error;
    EXPECT_FALSE(signedReleaseList(list, testKey(), error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  ReleaseList longest = sampleList();
  longest.files[0].length = largestReleaseFileLength;
  longest.release = UINT64_MAX;
  EXPECT_EQ(unwritableReason(longest), "");
  EXPECT_NE(releaseListBody(longest).find("release\t18446744073709551615\n"), std::string::npos);
}

TEST(ReleaseListWriter, UtcTimesBothWays) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1798772400, "2027-01-01T03:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utcTimeText(c.seconds), c.text);
    EXPECT_EQ(parseUtcTime(c.text), c.seconds);
  }
  for (const char* refused :
       {"2023-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-01T24:00:00Z",
        "2027-01-01 03:00:00Z", "2027-01-01T03:00:00", "2027-1-01T03:00:00Z",
        "2027-04-31T00:00:00Z", "2027-01-01T03:00:60Z", "+027-01-01T03:00:00Z"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parseUtcTime(refused));
  }
}

TEST(ReleaseListReader, ReadsWhatTheWriterWroteAndPassesOverLinesOfLaterKinds) {
  std::string error;
  const std::optional<std::string> written = signedReleaseList(sampleList(), testKey(), error);
  ASSERT_TRUE(written) << error;
  std::string withPatch = *written;
  withPatch.insert(withPatch.find("file\treadme"), "patch\tfrom-41\tx\n");
  for (const std::string& bytes : {*written, withPatch}) {
    const std::optional<ReleaseList> read = readReleaseList(bytes, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->release, 42u);
    EXPECT_EQ(read->expiresAt, sampleList().expiresAt);
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[1].fileName, "readme 100%.txt");
    EXPECT_EQ(read->files[1].sha256, digestOf("abc"));
    EXPECT_EQ(releaseListBody(*read), releaseListBody(sampleList()));
  }
  struct Case {
    const char* label;
    std::string from, to;
  };
  const Case damaged[] = {
      {"second header line", "release\t42\n", "release\t42\nrelease\t43\n"},
      {"a line with no kind", "file\treadme", "nokind\nfile\treadme"},
      {"a file line short of a field", "\t3\t3\t", "\t3\t"},
      {"a leading zero", "release\t42", "release\t042"},
      {"an uppercase digest", "2cf24dba", "2CF24DBA"},
      {"text after the signature line", "==\n", "==\nmore\n"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.label);
    std::string bytes = *written;
    const size_t at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(readReleaseList(bytes, error));
  }
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    root = folder.path() + "/client";
    store = folder.path() + "/store";
    folder.write("client/tarvik.exe", "the client");
    folder.write("client/data/big.bin", std::string(100000, 'b'));
    folder.write("client/readme.txt", "read me");
  }

  RecordResult record(std::optional<uint64_t> release = std::nullopt, int64_t now = 1798772400) {
    RecordOptions options;
    options.store = store;
    options.root = root;
    options.release = release;
    options.now = now;
    RecordResult result;
    std::string error;
    EXPECT_TRUE(recordRelease(options, testKey(), result, error)) << error;
    return result;
  }

  std::vector<std::string> names(const std::string& sub) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(store + "/" + sub)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TemporaryFolder folder;
  std::string root;
  std::string store;
};

TEST_F(Store, KeepsEachContentOnceReadOnlyAndASecondReleaseStoresOnlyWhatChanged) {
  EXPECT_EQ(record().storedObjects, 3u);
  const std::vector<std::string> first = names("objects");
  ASSERT_EQ(first.size(), 3u);
  for (const std::string& name : first) {
    EXPECT_EQ(name, hexText(std::span<const uint8_t>(
                        digestOf(readFile(store + "/objects/" + name)))));
    struct stat facts {};
    ASSERT_EQ(stat((store + "/objects/" + name).c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0444u) << name;
  }
  struct stat before {};
  ASSERT_EQ(stat((store + "/objects/" + first[0]).c_str(), &before), 0);

  folder.write("client/readme.txt", "read me, changed");
  folder.write("client/copy-of-client.exe", "the client");  // a content the store has
  const RecordResult second = record();
  EXPECT_EQ(second.release, 2u);
  EXPECT_EQ(second.files, 4u);
  EXPECT_EQ(second.storedObjects, 1u);
  EXPECT_EQ(names("objects").size(), 4u);
  EXPECT_EQ(names("releases"), (std::vector<std::string>{"1", "2"}));
  // An object already there is never written again: its validators stay, and with them the
  // downloads clients resume.
  struct stat after {};
  ASSERT_EQ(stat((store + "/objects/" + first[0]).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ReleaseStore opened(store);
  std::string error;
  ASSERT_TRUE(opened.open(error)) << error;
  const std::shared_ptr<const StoredRelease> newest = opened.newest(error);
  ASSERT_TRUE(newest) << error;
  EXPECT_EQ(newest->list.release, 2u);
  const ReleaseFile* readme = newest->find("readme.txt");
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->sha256, digestOf("read me, changed"));
  EXPECT_EQ(readme->size, "16");
  EXPECT_TRUE(verifies(newest->listBytes, testKey().publicKey()));
  std::optional<OpenedFile> object = opened.openObject(*readme, error);
  ASSERT_TRUE(object) << error;
  EXPECT_EQ(object->size, 16u);
}

TEST_F(Store, TheFileListOfARecordedReleaseIsTheFolderServedAsItIs) {
  // One moment for every file, so that both lists show the same times.
  for (const char* name : {"tarvik.exe", "data/big.bin", "readme.txt"}) {
    const utimbuf times{1700000000, 1700000000};
    ASSERT_EQ(utime((root + "/" + name).c_str(), &times), 0);
  }
  record();
  ReleaseStore opened(store);
  std::string error;
  ASSERT_TRUE(opened.open(error));
  const std::shared_ptr<const StoredRelease> newest = opened.newest(error);
  ASSERT_TRUE(newest) << error;
  FileCatalog catalog(root, {});
  ASSERT_TRUE(catalog.open(error));
  EXPECT_EQ(fileListBody(newest->list.files), fileListBody(catalog.list()));
}

TEST_F(Store, RefusesAReleaseNumberNotAboveTheNewestAndWritesNothing) {
  record(5);
  for (const uint64_t number : {5u, 4u, 1u}) {
    SCOPED_TRACE(number);
    folder.write("client/readme.txt", "another " + std::to_string(number));
    RecordOptions options;
    options.store = store;
    options.root = root;
    options.release = number;
    options.now = 1798772400;
    RecordResult result;
    std::string error;
    EXPECT_FALSE(recordRelease(options, testKey(), result, error));
    EXPECT_NE(error.find("not above the newest release 5"), std::string::npos) << error;
    EXPECT_EQ(names("releases"), std::vector<std::string>{"5"});
    EXPECT_EQ(names("objects").size(), 3u);
  }
  EXPECT_EQ(record().release, 6u);
}

TEST_F(Store, RenewKeepsTheFilesAndTheNumberMovesTheTimesAndIsServedAtOnce) {
  record(std::nullopt, 1798772400);
  ReleaseStore opened(store);
  std::string error;
  ASSERT_TRUE(opened.open(error));
  const std::shared_ptr<const StoredRelease> before = opened.newest(error);
  ASSERT_TRUE(before) << error;
  EXPECT_EQ(before->list.expiresAt, 1798772400 + 7 * 86400);

  RenewOptions options;
  options.store = store;
  options.now = 1798772400 + 86400;
  options.expiresInDays = 30;
  uint64_t renewed = 0;
  ASSERT_TRUE(renewRelease(options, testKey(), renewed, error)) << error;
  EXPECT_EQ(renewed, 1u);
  const std::shared_ptr<const StoredRelease> after = opened.newest(error);
  ASSERT_TRUE(after) << error;
  EXPECT_EQ(after->list.release, 1u);
  EXPECT_EQ(after->list.signedAt, options.now);
  EXPECT_EQ(after->list.expiresAt, options.now + 30 * 86400);
  ASSERT_EQ(after->list.files.size(), before->list.files.size());
  for (size_t i = 0; i < after->list.files.size(); ++i) {
    EXPECT_EQ(after->list.files[i].fileName, before->list.files[i].fileName);
    EXPECT_EQ(after->list.files[i].sha256, before->list.files[i].sha256);
    EXPECT_EQ(after->list.files[i].time, before->list.files[i].time);
  }
  EXPECT_TRUE(verifies(after->listBytes, testKey().publicKey()));
  EXPECT_NE(after->listBytes, before->listBytes);
  EXPECT_EQ(readFile(store + "/releases/1/release.list"), after->listBytes);
  EXPECT_EQ(names("releases/1"), std::vector<std::string>{"release.list"});

  // A store without a release has nothing to renew.
  RenewOptions empty = options;
  empty.store = folder.path() + "/empty";
  std::filesystem::create_directories(empty.store + "/releases");
  EXPECT_FALSE(renewRelease(empty, testKey(), renewed, error));
  EXPECT_NE(error.find("no release"), std::string::npos) << error;
}

TEST(KeyPlacement, RefusesAKeyInsideAServedFolderHoweverItIsSpelled) {
  TemporaryFolder folder;
  const std::string store = folder.path() + "/store";
  const std::string published = folder.path() + "/client";
  std::filesystem::create_directories(store + "/objects");
  std::filesystem::create_directories(store + "/releases");
  std::filesystem::create_directories(published + "/sub");
  std::filesystem::create_directories(folder.path() + "/keys");
  std::filesystem::create_directory_symlink(published + "/sub", folder.path() + "/link");
  folder.write("export/ClientFiles", "x");
  folder.write("export/nginx.conf", "x");
  struct Case {
    const char* label;
    std::string key;
    bool refused;
  };
  const Case cases[] = {
      {"beside the folders", folder.path() + "/keys/release.key", false},
      {"inside the published folder", published + "/release.key", true},
      {"inside it through \"..\"", folder.path() + "/keys/../client/sub/release.key", true},
      {"inside it through a link", folder.path() + "/link/release.key", true},
      {"inside a store that was not named", store + "/objects/release.key", true},
      {"inside an export that was not named", folder.path() + "/export/release.key", true},
      {"a name that only begins like the folder", published + "-keys/release.key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(keyPlacementProblem(c.key, {published}).empty(), !c.refused);
  }
}

}  // namespace
}  // namespace loader::server
