// The publisher's side of signed releases without a network: the release list's bytes, its
// signature and key id as OpenSSL checks them, and the release store's records and renewals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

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

// One key pair for the whole test process: the static is made on the first call and handed out by
// reference afterwards, so a list signed in one helper verifies against the public key taken in
// another. A test that needs a key that must not match makes its own with ReleaseKey::generate.
const ReleaseKey& testKey() {
  static const ReleaseKey key = [] {
    std::string error;
    std::optional<ReleaseKey> made = ReleaseKey::generate(error);
    // Throwing leaves the static uninitialised, so the next caller tries again, and the test at
    // hand fails with the error text instead of going on without a key.
    if (!made) throw std::runtime_error(error);
    return *made;
  }();
  return key;
}

Sha256Digest digestOf(std::string_view bytes) { return sha256Of(BytesView(bytes)); }

// What a loader does with the bytes it receives: Ed25519 over everything before the
// signature line, with the raw public key built in.
bool verifies(std::string_view list, const std::array<uint8_t, 32>& publicKey) {
  // Searching from the end finds the last signature line. The line feed in front of it closes the
  // signed text, which is why the body below is cut at line + 1 and keeps it.
  const size_t line = list.rfind("\nsignature\t");
  if (line == std::string_view::npos) return false;
  const std::string_view body = list.substr(0, line + 1);
  const std::string_view rest = list.substr(line + 1);
  // "signature" and its tab take 10 characters, so the search starts at the key id and stops at
  // the tab behind it. The key id is skipped here, not compared.
  const size_t secondTab = rest.find('\t', 10);
  if (secondTab == std::string_view::npos || rest.back() != '\n') return false;
  // Drops the tab in front of the encoded signature and the line feed behind it. With a 16-digit
  // key id the tab is at 26 and the line has 116 characters, so 116 - 26 - 2 = 88 remain.
  const std::string encoded(rest.substr(secondTab + 1, rest.size() - secondTab - 2));
  unsigned char signature[72];
  // EVP_DecodeBlock turns each 4 characters into 3 bytes and counts padding as zero bytes, so 88
  // characters give 66 bytes although an Ed25519 signature has 64. The buffer must hold all 66,
  // and the call below passes on the first 64. Characters outside the alphabet give -1 and end
  // here as well.
  if (encoded.size() != 88 ||
      EVP_DecodeBlock(signature, reinterpret_cast<const unsigned char*>(encoded.data()), 88) != 66) {
    return false;
  }
  // A key OpenSSL does not accept comes back null. The unique_ptr then frees nothing, and the
  // check in the return statement turns it into a plain false.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL offers it only as this
  // one-shot call, not in update steps. The results are compared with 1 because a wrong signature
  // gives 0 and other errors may be negative, which would count as true.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

// A small list that the writer accepts as it stands: names in order, distinct last components,
// lengths above zero. Tests of refusals change one thing in a fresh copy, so a refusal can be
// traced to that change. The second name holds a percent sign, so each list written from it also
// goes through the escaping.
ReleaseList sampleList() {
  ReleaseList list;
  list.release = 42;
  list.signedAt = 1798772400;  // 2027-01-01T03:00:00Z
  // Seven days are 604800 seconds, which gives 2027-01-08T03:00:00Z in the written list.
  list.expiresAt = list.signedAt + 7 * 86400;
  list.files = {
      {"bin/setup.dll", "0", "5021403", "01.01.2027 02:00:00", "5", 5, digestOf("hello"), {}},
      {"readme 100%.txt", "1", "0", "31.12.2026 23:59:59", "3", 3, digestOf("abc"), {}},
  };
  return list;
}

TEST(ReleaseListWriter, EscapesControlBytesDeleteAndPercentOnly) {
  struct Case {
    const char* label;
    std::string value;
    std::string written;
  };
  // The zero byte case needs the explicit length of 3, since a string built from the literal alone
  // would end at the zero and test just "a". The neighbours of the escaped ranges, space (0x20)
  // and tilde (0x7E), catch a bound that is off by one.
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
  // Each pair is checked in both directions, so the escaping must lose nothing and the reader must
  // accept each spelling the writer makes.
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
  // Spelled out by hand instead of built with the writer's helpers, so a change of the format
  // shows up here. The two digests are the well-known SHA-256 values of "hello" and "abc".
  const std::string body =
      "tarvik-release-list\t1\n"
      "release\t42\n"
      "signed\t2027-01-01T03:00:00Z\n"
      "expires\t2027-01-08T03:00:00Z\n"
      "file\tbin/setup.dll\t0\t5021403\t01.01.2027 02:00:00\t5\t5\t"
      "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"
      "file\treadme 100%25.txt\t1\t0\t31.12.2026 23:59:59\t3\t3\t"
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";
  // Must stop the test on a mismatch: what follows cuts the text at body.size() and would
  // otherwise compare parts of the wrong lines.
  ASSERT_EQ(written->substr(0, body.size()), body);
  const std::array<uint8_t, 32> publicKey = testKey().publicKey();
  // The key id: the first 16 hex digits of the SHA-256 of the raw key.
  const Sha256Digest keyDigest = sha256Of(std::span<const uint8_t>(publicKey));
  const std::string keyId = hexText(std::span<const uint8_t>(keyDigest)).substr(0, 16);
  const std::string signature = written->substr(body.size());
  // 10 characters for "signature" and its tab, then 17 for the 16 digits of the key id and the tab
  // after them.
  ASSERT_EQ(signature.substr(0, 10 + 17), "signature\t" + keyId + "\t");
  // 64 signature bytes in base64 take 22 groups of 4 characters, so 88, and the last 1 is the line
  // feed: 116 in all. The two checks after this one make sure that it is a single line and the
  // last one.
  EXPECT_EQ(signature.size(), 10 + 17 + 88 + 1);
  EXPECT_EQ(signature.back(), '\n');
  EXPECT_EQ(signature.find('\n'), signature.size() - 1);
  EXPECT_TRUE(verifies(*written, publicKey));

  // Over exactly those bytes: any change before the signature line breaks it.
  std::string changed = *written;
  // The match starts at a tab, so offset 3 is the second 5, the file's length. The list still has
  // its shape and its number of bytes, and the signature alone gives the change away.
  changed[changed.find("\t5\t5\t") + 3] = '6';
  EXPECT_FALSE(verifies(changed, publicKey));
  std::string another = *written;
  // Adds a whole line between the body and the signature line. Since verifies takes all that
  // stands before the signature line as the signed text, the added line is part of what it checks
  // and the result must be false.
  another.insert(body.size(), "patch\tx\n");
  EXPECT_FALSE(verifies(another, publicKey));
  // And by this key alone.
  std::string makeError;
  const std::optional<ReleaseKey> other = ReleaseKey::generate(makeError);
  ASSERT_TRUE(other);
  EXPECT_FALSE(verifies(*written, other->publicKey()));
  // The id computed step by step above must be what releaseKeyId returns.
  EXPECT_EQ(releaseKeyId(publicKey), keyId);
}

TEST(ReleaseListWriter, RefusesAListNoLoaderWouldTake) {
  struct Case {
    const char* label;
    void (*change)(ReleaseList&);
    const char* reason;
  };
  // Each change breaks one rule and keeps the others, so that the expected reason is the one
  // reported. For the two letter cases, for example, the names become "a/Setup.Dll2" and
  // "bin/SETUP.DLL2", which are still in name order and differ in folder, so just the comparison
  // of the last component without regard to case can refuse them. The last entry, 253402300800, is
  // one second past 9999-12-31T23:59:59Z.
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
    // The reason is looked for as a part of the message, so the wording around it may change, but
    // a refusal for another cause still fails the test.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // The other side of the bounds: exactly the largest length is still accepted, and a release
  // number that fills 64 bits is written in full, without turning negative or wrapping.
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
  // Chosen for the edges of the calendar: 2000 is a leap year although it is divisible by 100, and
  // -1 must be rounded down to the day before 1970 (second 86399 of day -1), where a division that
  // truncates towards zero would stay on day 0. The last entry is the latest second a four-digit
  // year can show.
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
  // These are near misses: days that do not exist in their month, month 13, hour 24, second 60, a
  // blank for the T, no Z, a month of one digit. "+027" has the right width, but a general number
  // parser might take the sign, so each position must be checked for a digit.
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
  std::string withLater = *written;
  // Puts a line of an unknown kind between the two file lines. That leaves the signature stale,
  // and the list is still expected to be read: readReleaseList takes the text apart and does not
  // check the signature, so whoever needs that must do it separately.
  withLater.insert(withLater.find("file\treadme"), "delta-index\tfrom-41\tx\n");
  for (const std::string& bytes : {*written, withLater}) {
    const std::optional<ReleaseList> read = readReleaseList(bytes, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->release, 42u);
    EXPECT_EQ(read->expiresAt, sampleList().expiresAt);
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[1].fileName, "readme 100%.txt");
    EXPECT_EQ(read->files[1].sha256, digestOf("abc"));
    // Writing both lists out again compares all the fields of the body at once, including those
    // not named above.
    EXPECT_EQ(releaseListBody(*read), releaseListBody(sampleList()));
  }
  struct Case {
    const char* label;
    std::string from, to;
  };
  // Each entry replaces one piece of a good list. "nokind" has no tab at all, which sets it apart
  // from the unknown but well-formed line accepted above. The last entry relies on the "=="
  // padding that ends the base64 of 64 bytes, and puts text behind the signature line.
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
    // Without a match nothing would be damaged and the refusal below would say nothing about the
    // reader, so a change of the format must stop the test here.
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(readReleaseList(bytes, error));
  }
}

// A list whose first file offers a patch from an earlier content and one from nothing.
ReleaseList listWithPatches() {
  // Each patch holds the length and digest of its base, then the length and digest of the patch
  // itself. The base from nothing has length 0 and the digest of no bytes, and these two must go
  // together. No patch bytes exist behind these entries; the tests that use the list look at its
  // lines alone.
  ReleaseList list = sampleList();
  list.files[0].patches = {{4, digestOf("hell"), 17, digestOf("patch from hell")},
                           {0, emptySha256(), 14, digestOf("patch of hello")}};
  return list;
}

TEST(ReleaseListWriter, ListsEachPatchAfterItsFileAndTheReaderTakesThemBack) {
  std::string error;
  const std::optional<std::string> written = signedReleaseList(listWithPatches(), testKey(), error);
  ASSERT_TRUE(written) << error;
  // The expected text runs from the first file line into the start of the next one, which proves
  // that both patch lines stand directly between them, in the order of the vector.
  const std::string lines =
      "file\tbin/setup.dll\t0\t5021403\t01.01.2027 02:00:00\t5\t5\t"
      "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n"
      "patch\tbin/setup.dll\t4\t" + hexText(std::span<const uint8_t>(digestOf("hell"))) + "\t17\t" +
      hexText(std::span<const uint8_t>(digestOf("patch from hell"))) + "\n"
      "patch\tbin/setup.dll\t0\t"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\t14\t" +
      hexText(std::span<const uint8_t>(digestOf("patch of hello"))) + "\n"
      "file\treadme 100%25.txt\t";
  EXPECT_NE(written->find(lines), std::string::npos) << *written;
  EXPECT_TRUE(verifies(*written, testKey().publicKey()));
  const std::optional<ReleaseList> read = readReleaseList(*written, error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->files[0].patches, listWithPatches().files[0].patches);
  EXPECT_TRUE(read->files[1].patches.empty());

  // The field that names a file is escaped as in the file line.
  ReleaseList escaped = listWithPatches();
  // Moves the patches to the file whose name needs escaping, so its patch lines must carry
  // "100%25" too.
  std::swap(escaped.files[0].patches, escaped.files[1].patches);
  const std::optional<std::string> second = signedReleaseList(escaped, testKey(), error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(second->find("\npatch\treadme 100%25.txt\t4\t"), std::string::npos);
  ASSERT_TRUE(readReleaseList(*second, error)) << error;

  struct Case {
    const char* label;
    void (*change)(ReleaseList&);
  };
  // Covers the rules on a patch: it has bytes, but no more than the largest length; a base appears
  // once per file; a base length of 0 and the digest of no bytes come together or not at all; and
  // the base differs from the file's own content, here 5 bytes of "hello".
  const Case refused[] = {
      {"a patch of no bytes", [](ReleaseList& l) { l.files[0].patches[0].patchLength = 0; }},
      {"two patches for one base",
       [](ReleaseList& l) { l.files[0].patches[1] = l.files[0].patches[0]; }},
      {"a base of no bytes with another digest",
       [](ReleaseList& l) { l.files[0].patches[0].baseLength = 0; }},
      {"a base of bytes with the digest of none",
       [](ReleaseList& l) { l.files[0].patches[1].baseLength = 3; }},
      {"a base that is the file itself",
       [](ReleaseList& l) { l.files[0].patches[0] = {5, digestOf("hello"), 9, digestOf("x")}; }},
      {"a patch longer than a reply can carry",
       [](ReleaseList& l) { l.files[0].patches[0].patchLength = largestReleaseFileLength + 1; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    ReleaseList list = listWithPatches();
    c.change(list);
    EXPECT_FALSE(signedReleaseList(list, testKey(), error));
    EXPECT_NE(error.find("patch"), std::string::npos) << error;
  }
  // What the writer does not write, the reader does not take.
  const std::string patchOfHell = "patch\tbin/setup.dll\t4\t";
  struct Damage {
    const char* label;
    std::string from, to;
  };
  // A patch line belongs to the file line above it and repeats that file's name, so both a patch
  // line with no file line before it and one with another name are refused. The uppercase case
  // replaces four digits with four, so the digest keeps its 64 characters and just the letter case
  // is wrong.
  const Damage damaged[] = {
      {"a patch line before any file line", "file\tbin/setup.dll",
       "patch\tbin/setup.dll\t0\t" + std::string(64, '0') + "\t1\t" + std::string(64, '0') +
           "\nfile\tbin/setup.dll"},
      {"a patch line under another file's line", patchOfHell, "patch\tbin/other.dll\t4\t"},
      {"a patch line short of a field", "\t17\t", "\t"},
      {"a leading zero in a base length", patchOfHell, "patch\tbin/setup.dll\t04\t"},
      {"an uppercase digest", "\t17\t" + hexText(std::span<const uint8_t>(digestOf("patch from hell"))).substr(0, 4),
       "\t17\t" + std::string("ABCD")},
      {"a patch length of 0", "\t14\t", "\t0\t"},
  };
  for (const Damage& d : damaged) {
    SCOPED_TRACE(d.label);
    std::string bytes = *written;
    const size_t at = bytes.find(d.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, d.from.size(), d.to);
    EXPECT_FALSE(readReleaseList(bytes, error));
  }
}

TEST(ReleasePatch, TheWindowIsZstdsOwnForAPatch) {
  struct Case {
    uint64_t base, target;
    unsigned log;
  };
  // The window is the smallest power of two above the larger of the two lengths, not above their
  // sum, and at least 2^10. So 1023 and 1024 give 11, because 1024 itself needs the next power,
  // and 1 MiB with 4 MiB - 1 gives 22, where the sum would need 23. A base of exactly 1 GiB is the
  // first to give 31.
  const Case cases[] = {
      {0, 1, 10},  // zstd's smallest window
      {1000, 24, 10},
      {1023, 1024, 11},
      {uint64_t{3} << 20, uint64_t{1} << 20, 22},
      {uint64_t{1} << 20, (uint64_t{4} << 20) - 1, 22},
      {uint64_t{512} << 20, uint64_t{512} << 20, 30},  // the bound: what 32-bit zstd decodes
      {uint64_t{512} << 20, (uint64_t{1} << 30) - 1, 30},
      {uint64_t{1} << 30, 0, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " + " + std::to_string(c.target));
    EXPECT_EQ(patchWindowLog(c.base, c.target), c.log);
  }
}

// A published folder with three files of different contents, and a store path beside it.
// googletest makes a new fixture for each test, so no test sees another's releases. SetUp does not
// create the store folder; the first recordRelease has to.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    root = folder.path() + "/client";
    store = folder.path() + "/store";
    folder.write("client/tarvik.exe", "the client");
    folder.write("client/data/big.bin", std::string(100000, 'b'));
    folder.write("client/readme.txt", "read me");
  }

  // Records the folder as it is now. Without a number the store picks the next one, 1 in an empty
  // store and 6 after 5. The clock is passed in, so signing and expiry times can be compared
  // exactly.
  RecordResult record(std::optional<uint64_t> release = std::nullopt, int64_t now = 1798772400,
                      const PatchSettings& patches = {}) {
    RecordOptions options;
    options.store = store;
    options.root = root;
    options.release = release;
    options.now = now;
    options.patches = patches;
    RecordResult result;
    std::string error;
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and cannot
    // stand in a function that returns one. After a failure the caller goes on with whatever the
    // result holds.
    EXPECT_TRUE(recordRelease(options, testKey(), result, error)) << error;
    return result;
  }

  std::vector<std::string> names(const std::string& sub) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(store + "/" + sub)) {
      found.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order, so they are sorted before tests
    // compare them with a list.
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string readFile(const std::string& path) const {
    // A file that cannot be opened reads as no bytes, without an error, so a missing file shows up
    // in the comparison that the caller makes.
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
    // An object's name is the SHA-256 of its content in hexadecimal, so equal contents meet in one
    // object and the name can be checked against the bytes.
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
  // Four files, but one new object: the changed readme. The copy of the client shares the object
  // stored by the first release, and the old readme's object stays, which makes 4 objects in all.
  EXPECT_EQ(second.storedObjects, 1u);
  EXPECT_EQ(names("objects").size(), 4u);
  EXPECT_EQ(names("releases"), (std::vector<std::string>{"1", "2"}));
  // An object already there is never written again: its validators stay, and with them the
  // downloads clients resume.
  struct stat after {};
  ASSERT_EQ(stat((store + "/objects/" + first[0]).c_str(), &after), 0);
  // A new inode would show that the object was replaced by another file, a new modification time
  // that it was written again in place.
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

// Text of `count` numbered lines, with every line whose number is a multiple of `every` told
// apart by `mark`: an executable rebuilt with a small change looks much like this to zstd.
std::string numberedLines(size_t count, size_t every, const std::string& mark) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += "line " + std::to_string(i * 7919 % 100003) + " of the client";
    if (every != 0 && i % every == 0) text += " " + mark;
    text += "\n";
  }
  return text;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each platform
// and run. Such bytes do not compress, and two seeds give contents with nothing useful in common,
// which makes them the case where no patch pays off.
std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

class Patches : public Store {
 protected:
  // Opens the store anew on each call, so the answer comes from what is on disk and not from an
  // earlier view. The shared_ptr keeps the release alive after the local store is gone.
  std::shared_ptr<const StoredRelease> newest() {
    ReleaseStore opened(store);
    std::string error;
    EXPECT_TRUE(opened.open(error)) << error;
    std::shared_ptr<const StoredRelease> release = opened.newest(error);
    EXPECT_TRUE(release) << error;
    return release;
  }

  // What the real zstd makes of a stored patch with `base` as the file it patches.
  std::string appliedByZstd(const ReleasePatch& patch, const std::string& base) {
    const std::string patchFile =
        store + "/patches/" + hexText(std::span<const uint8_t>(patch.patchSha256));
    const std::string baseFile = folder.path() + "/base";
    const std::string result = folder.path() + "/result";
    folder.write("base", base);
    // Removes the result of an earlier call. Otherwise zstd would not overwrite it without being
    // told to, and a failed run could leave old bytes to be read as its output.
    std::filesystem::remove(result);
    // Runs the zstd command line tool, which must therefore be on the PATH. For a patch from
    // nothing the base is an empty file.
    const std::string command = "zstd -q -d --patch-from=" + baseFile + " " + patchFile +
                                " -o " + result;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(result);
  }

  // Each patch of `file`: its base (by digest, among `contents`), its stored bytes, and what
  // zstd makes of them, which must be the file's content.
  void expectPatchesApply(const ReleaseFile& file, const std::vector<std::string>& bases,
                          const std::string& content) {
    // `bases` must be in the order of the listed patches, newest content first and "" for the
    // patch from nothing last. This check also keeps the indexing below in range.
    ASSERT_EQ(file.patches.size(), bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
      SCOPED_TRACE("patch from base " + std::to_string(i));
      const ReleasePatch& patch = file.patches[i];
      EXPECT_EQ(patch.baseLength, bases[i].size());
      EXPECT_EQ(patch.baseSha256, digestOf(bases[i]));
      const std::string path =
          store + "/patches/" + hexText(std::span<const uint8_t>(patch.patchSha256));
      const std::string bytes = readFile(path);
      EXPECT_EQ(bytes.size(), patch.patchLength);
      EXPECT_EQ(digestOf(bytes), patch.patchSha256);
      EXPECT_LT(patch.patchLength * 2, content.size());  // under the share of 50 %
      struct stat facts {};
      ASSERT_EQ(stat(path.c_str(), &facts), 0);
      EXPECT_EQ(facts.st_mode & 0777, 0444u);
      EXPECT_EQ(appliedByZstd(patch, bases[i]), content);
      // One frame that says how much it makes and carries a checksum.
      ZSTD_frameHeader header{};
      // 0 means the header was read completely; a larger value would ask for more input, and an
      // error is also not 0.
      ASSERT_EQ(ZSTD_getFrameHeader(&header, bytes.data(), bytes.size()), 0u);
      EXPECT_EQ(header.frameType, ZSTD_frame);
      EXPECT_EQ(header.frameContentSize, content.size());
      EXPECT_EQ(header.checksumFlag, 1u);
      // The first frame must end where the file ends, so there is no second frame and nothing
      // after it.
      EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), bytes.size());
    }
  }
};

TEST_F(Patches, EachChangedFileGetsAPatchFromEveryEarlierContentThatZstdAppliesToTheNewOne) {
  // Each version marks 21 of its 20000 lines, at steps of 997, 991 and 983, so the marks fall on
  // different lines and any two versions differ in a few dozen short places.
  const std::string one = numberedLines(20000, 997, "first");
  const std::string two = numberedLines(20000, 991, "second");
  const std::string three = numberedLines(20000, 983, "third");
  folder.write("client/tarvik.exe", one);
  folder.write("client/data/big.bin", randomBytes(100000, 1));
  record();
  // From nothing, the compressed text alone; random bytes have no patch under the share.
  std::shared_ptr<const StoredRelease> release = newest();
  expectPatchesApply(*release->find("tarvik.exe"), {""}, one);
  EXPECT_TRUE(release->find("data/big.bin")->patches.empty());
  EXPECT_TRUE(release->find("readme.txt")->patches.empty());  // 7 bytes: no patch is smaller

  folder.write("client/tarvik.exe", two);
  folder.write("client/data/big.bin", randomBytes(100000, 2));
  const RecordResult second = record();
  // Both belong to tarvik.exe: one from its first content and one from nothing. The new random
  // bytes and the unchanged readme add none.
  EXPECT_EQ(second.patchesListed, 2u);
  release = newest();
  expectPatchesApply(*release->find("tarvik.exe"), {one, ""}, two);
  // A content unlike the old one: neither patch is under the share.
  EXPECT_TRUE(release->find("data/big.bin")->patches.empty());
  // The patch from the earlier release is a small part of the file.
  EXPECT_LT(release->find("tarvik.exe")->patches[0].patchLength * 20, two.size());

  folder.write("client/tarvik.exe", three);
  record();
  release = newest();
  expectPatchesApply(*release->find("tarvik.exe"), {two, one, ""}, three);
  EXPECT_TRUE(release->find("data/big.bin")->patches.empty());
  const std::string listed = release->listBytes;
  // The patch lines follow their file's line, newest base first.
  const size_t fileLine = listed.find("file\ttarvik.exe\t");
  ASSERT_NE(fileLine, std::string::npos);
  const size_t next = listed.find('\n', fileLine) + 1;
  // "patch", the name "tarvik.exe" and a tab after each take 17 characters; behind them stands the
  // base length, which must be that of the second content, the newest base.
  EXPECT_EQ(listed.compare(next, 17, "patch\ttarvik.exe\t"), 0);
  EXPECT_EQ(listed.compare(next + 17, std::to_string(two.size()).size() + 1,
                           std::to_string(two.size()) + "\t"), 0);

  // Unchanged, the file keeps its patches without making them again; one release on, the
  // first base has left the last three releases, and with it its patch.
  const std::vector<ReleasePatch> before = release->find("tarvik.exe")->patches;
  // Changing just the readme makes release 4, which looks back at releases 1 to 3 and so still
  // finds the contents one and two. Release 5 looks back at 2 to 4, where one no longer occurs, so
  // before[1] goes and the patches from two and from nothing stay.
  folder.write("client/readme.txt", "read me again");
  const RecordResult fourth = record();
  EXPECT_EQ(fourth.patchesMade, 0u);
  EXPECT_EQ(newest()->find("tarvik.exe")->patches, before);
  folder.write("client/readme.txt", "read me once more");
  record();
  EXPECT_EQ(newest()->find("tarvik.exe")->patches,
            (std::vector<ReleasePatch>{before[0], before[2]}));

  // Renewing signs them again as they are.
  RenewOptions renew;
  renew.store = store;
  renew.now = 1798772400 + 86400;
  uint64_t renewed = 0;
  std::string error;
  const std::vector<ReleasePatch> listedBefore = newest()->find("tarvik.exe")->patches;
  ASSERT_TRUE(renewRelease(renew, testKey(), renewed, error)) << error;
  EXPECT_EQ(newest()->find("tarvik.exe")->patches, listedBefore);
  EXPECT_TRUE(verifies(newest()->listBytes, testKey().publicKey()));
}

TEST_F(Patches, APatchReachesBackOverTheWholeBase) {
  // The new file is 1 MiB of new bytes and then the first 5 MiB of the 8 MiB old one: each
  // old byte it repeats lies more than 8 MiB back (zstd's window at level 19) from where it
  // is repeated, counting over the base from its start. Only a window over base and file
  // together finds them, and only then is the patch under half the file.
  const std::string old = randomBytes(8 << 20, 3);
  // An old byte at position p is repeated at 8 MiB + 1 MiB + p, so 9 MiB back. The larger length
  // is 8 MiB, for which patchWindowLog gives 24, a window of 16 MiB, and that reaches it.
  const std::string changed = randomBytes(1 << 20, 4) + old.substr(0, 5 << 20);
  folder.write("client/data/big.bin", old);
  record();
  folder.write("client/data/big.bin", changed);
  record();
  const std::shared_ptr<const StoredRelease> release = newest();
  const ReleaseFile* file = release->find("data/big.bin");
  // Just the patch from the old content is listed: 6 MiB of random bytes packed from nothing stay
  // far above half the file.
  ASSERT_EQ(file->patches.size(), 1u);
  EXPECT_EQ(file->patches[0].baseLength, old.size());
  EXPECT_EQ(file->patches[0].baseSha256, digestOf(old));
  // The 1 MiB of new random bytes has to be in the patch whole; 64 KiB are left for the references
  // to the old content and the framing.
  EXPECT_LT(file->patches[0].patchLength, (1u << 20) + (64u << 10));
  EXPECT_EQ(appliedByZstd(file->patches[0], old), changed);
}

TEST_F(Patches, TheShareTheSizeBoundAndTheNumberOfReleasesDecideWhatIsOffered) {
  // A small text file and a large one (about 480 KB), each changed in three releases.
  struct Case {
    const char* label;
    PatchSettings settings;
    size_t smallPatches, largePatches;
  };
  PatchSettings share;
  share.sharePercent = 2;  // the changes are well under 2 %, the text alone is not
  PatchSettings bound;
  bound.fileLimit = 256 * 1024;
  PatchSettings none;
  none.releases = 0;
  PatchSettings one;
  one.releases = 1;
  // The content is recorded three times, with the marks x, y and z, so the newest file has at most
  // three bases: y, x and nothing. With one release to look back on, y and nothing remain; with
  // none, even the patch from nothing is dropped. The size bound of 256 KiB rules out all patches
  // of the large file, again including that one.
  const Case cases[] = {
      {"the defaults: from both earlier contents and from nothing", {}, 3, 3},
      {"a share that only a patch from an earlier content is under", share, 2, 2},
      {"a size bound below the large file", bound, 3, 0},
      {"patches from the last release only", one, 2, 2},
      {"no patches", none, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryFolder fresh;
    // Points the fixture's fields at a new folder for each case, since record and newest work
    // through them. In a shared store, the contents and patches of earlier cases would change the
    // counts.
    root = fresh.path() + "/client";
    store = fresh.path() + "/store";
    for (const char* mark : {"x", "y", "z"}) {
      fresh.write("client/small.txt", numberedLines(2000, 97, mark));
      fresh.write("client/large.txt", numberedLines(20000, 997, mark));
      record(std::nullopt, 1798772400, c.settings);
    }
    const std::shared_ptr<const StoredRelease> release = newest();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->find("small.txt")->patches.size(), c.smallPatches);
    EXPECT_EQ(release->find("large.txt")->patches.size(), c.largePatches);
    // With patches turned off, not even the folder for them is created.
    EXPECT_EQ(std::filesystem::exists(store + "/patches"), c.settings.releases > 0);
  }
}

TEST_F(Store, TheFileListOfARecordedReleaseIsTheFolderServedAsItIs) {
  // One moment for every file, so that both lists show the same times.
  for (const char* name : {"tarvik.exe", "data/big.bin", "readme.txt"}) {
    const utimbuf times{1700000000, 1700000000};
    ASSERT_EQ(utime((root + "/" + name).c_str(), &times), 0);
  }
  // Must come after the times are set, because the recorded list keeps each file's time as it was
  // at that moment, while the catalog below reads the folder itself.
  record();
  ReleaseStore opened(store);
  std::string error;
  ASSERT_TRUE(opened.open(error));
  const std::shared_ptr<const StoredRelease> newest = opened.newest(error);
  ASSERT_TRUE(newest) << error;
  FileCatalog catalog(root, {});
  ASSERT_TRUE(catalog.open(error));
  // The text made from the recorded release and the text made from the live folder must be the
  // same, so a client sees no difference between the two ways of serving.
  EXPECT_EQ(fileListBody(newest->list.files), fileListBody(catalog.list()));
}

TEST_F(Store, RefusesAReleaseNumberNotAboveTheNewestAndWritesNothing) {
  record(5);
  for (const uint64_t number : {5u, 4u, 1u}) {
    SCOPED_TRACE(number);
    // New content before each attempt: if the release number were checked after the objects are
    // stored, a fourth object would be left behind and the count below would show it.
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
  // The refused attempts used up no number, so the next release is 5 + 1.
  EXPECT_EQ(record().release, 6u);
}

TEST_F(Store, RenewKeepsTheFilesAndTheNumberMovesTheTimesAndIsServedAtOnce) {
  record(std::nullopt, 1798772400);
  // This store is opened once and stays open over the renewal, so the second newest call must
  // notice the new list by itself. `before` still holds the old list and can be compared with it.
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
  // The release number and files are the same, but the two times are part of the signed text, so
  // the bytes must differ.
  EXPECT_NE(after->listBytes, before->listBytes);
  EXPECT_EQ(readFile(store + "/releases/1/release.list"), after->listBytes);
  // Nothing but the list itself is left in the release's folder, so no temporary file of the
  // renewal stays behind.
  EXPECT_EQ(names("releases/1"), std::vector<std::string>{"release.list"});

  // A store without a release has nothing to renew.
  RenewOptions empty = options;
  // The store has its releases folder but no release in it, so renewRelease must report that
  // instead of making one.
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
  // The link lies outside the published folder and points into it, so comparing the paths as text
  // would miss it.
  std::filesystem::create_directory_symlink(published + "/sub", folder.path() + "/link");
  folder.write("export/ClientFiles", "x");
  folder.write("export/nginx.conf", "x");
  struct Case {
    const char* label;
    std::string key;
    bool refused;
  };
  // None of these key files exists, so the answer must come from the path and the folders around
  // it. The store and the export are refused although only `published` is passed in. "client-keys"
  // begins with the same text as "client" but is another folder, so the comparison must go by
  // whole path components.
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
    // keyPlacementProblem returns the objection as text, and no text means that the place is
    // accepted.
    EXPECT_EQ(keyPlacementProblem(c.key, {published}).empty(), !c.refused);
  }
}

}  // namespace
}  // namespace loader::server
