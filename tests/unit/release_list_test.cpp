/*
 * Pins down the text format of the signed release list and how strictly it is read. Bodies are put
 * together from TAB-separated lines, signed by a test signer and given to readReleaseList, which
 * answers with a problem code and the entries it read; parseReleaseBody judges the same body
 * without a signature. The tests go from a good list through faulty signatures, malformed lines,
 * patch lines and duplicate names. The last two cover the helpers that read the publisher keys and
 * convert UTC times. Many cases sit in pairs on both sides of a limit, so loosening a rule by one
 * step makes a case fail.
 */
#include "update/release_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/release_signing.h"
#include "base/sha256.h"

namespace loader {
namespace {

using testing::ReleaseSigner;
using testing::releaseFileLine;
using testing::releaseHeader;

// Just two digests that differ. The lengths written beside them in the lines are free choices and
// are not those of the hashed texts.
const Sha256Digest digestA = sha256Of(BytesView("content of a"));
const Sha256Digest digestB = sha256Of(BytesView("content of b"));

// A list of two files; the second one's values need escapes and carry a byte beyond ASCII.
Bytes twoFileBody() {
  // The percent sign, the CR and the TAB inside values must be escaped, or they would read as an
  // escape, a stray line ending or a field border. 2147479551 is the highest length accepted; one
  // more is refused in the malformed cases.
  return releaseHeader(42, "2027-01-01T03:00:00Z", "2027-01-08T03:00:00Z") +
         releaseFileLine("a.dll", "", "5021403", "01.01.2027 03:00:00", "12", 12, digestA) +
         releaseFileLine("bin\\b\xC0.txt", "100%\r", "0", "t\tx", "77", 2147479551, digestB);
}

// The body with line `index` (0-based) replaced by `line` (which carries its own LF, or
// nothing to drop the line).
Bytes withLine(size_t index, BytesView line) {
  const Bytes body = twoFileBody();
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = body.find('\n', start) + 1;
  // Points past the LF, so the old line goes out whole and an empty replacement leaves no blank
  // line behind.
  const size_t end = body.find('\n', start) + 1;
  return body.substr(0, start) + Bytes(line) + body.substr(end);
}

// The good case: each field comes back as the value that was put in, with its escapes undone.
TEST(ReleaseList, ReadsWhatWasSigned) {
  const ReleaseSigner signer;
  const std::vector<ReleaseKey> keys = {signer.publicKey()};
  const ReleaseListReading reading = readReleaseList(signer.sign(twoFileBody()), keys);
  ASSERT_EQ(reading.problem, ReleaseListProblem::none);
  EXPECT_EQ(reading.list.release, 42u);
  // 2027-01-01T03:00:00Z in seconds since 1970. The expiry is seven days of 86400 seconds later,
  // which is 1799377200.
  EXPECT_EQ(reading.list.signedAt, 1798772400);
  EXPECT_EQ(reading.list.expiresAt, 1798772400 + 7 * 86400);
  // ASSERT, since the references below index into entries.
  ASSERT_EQ(reading.list.entries.size(), 2u);
  const ReleaseEntry& a = reading.list.entries[0];
  EXPECT_EQ(a.fileName, "a.dll");
  EXPECT_EQ(a.options, "");
  EXPECT_EQ(a.version, "5021403");
  EXPECT_EQ(a.time, "01.01.2027 03:00:00");
  EXPECT_EQ(a.size, "12");
  EXPECT_EQ(a.signedFile.length, 12u);
  EXPECT_EQ(a.signedFile.sha256, digestA);
  const ReleaseEntry& b = reading.list.entries[1];
  EXPECT_EQ(b.fileName, "bin\\b\xC0.txt");
  EXPECT_EQ(b.options, "100%\r");
  EXPECT_EQ(b.time, "t\tx");
  // Close to 2^31, and it must come back unchanged.
  EXPECT_EQ(b.signedFile.length, 2147479551u);
  EXPECT_EQ(b.signedFile.sha256, digestB);
}

// Separates two refusals. notSigned means the list does not end in exactly one signature line of
// the proper form; badSignature means the line is well formed but no given key confirms it for
// this body.
TEST(ReleaseList, RefusesWhatThePublisherDidNotSign) {
  const ReleaseSigner signer;
  const ReleaseSigner other;
  const Bytes body = twoFileBody();
  const Bytes signedList = signer.sign(body);
  // The signature line is appended to the body, so it starts where the body ends, and offsets
  // found in the body also hold in the signed list.
  const size_t signatureStart = body.size();
  struct Case {
    const char* label;
    // A function, so that each case builds its bytes when its turn comes. The lambdas capture by
    // reference, and the signers and lists they use live until the end of the test.
    std::function<Bytes()> bytes;
    std::vector<ReleaseKey> keys;
    ReleaseListProblem expected;
  };
  // The keys are tried as a set: a signature by the second one passes. An empty set confirms
  // nothing, so a good list then gives badSignature rather than passing unchecked.
  const std::vector<Case> cases = {
      {"signed by the one key", [&] { return signedList; }, {signer.publicKey()},
       ReleaseListProblem::none},
      {"signed by the second of two keys", [&] { return signedList; },
       {other.publicKey(), signer.publicKey()}, ReleaseListProblem::none},
      {"no signature line", [&] { return body; }, {signer.publicKey()},
       ReleaseListProblem::notSigned},
      {"empty", [&] { return Bytes(); }, {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"signature line without its LF",
       [&] { return signedList.substr(0, signedList.size() - 1); }, {signer.publicKey()},
       ReleaseListProblem::notSigned},
      {"a byte after the signature line", [&] { return signedList + "x"; },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"a line after the signature line", [&] { return signedList + "note\tx\n"; },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"two signature lines", [&] { return signer.sign(signedList); }, {signer.publicKey()},
       ReleaseListProblem::notSigned},
      {"key id in upper case",
       [&] {
         // signAs writes the id it is given into the signature line. The signature itself is good
         // here, and only the spelling of the id is refused.
         Bytes id = signer.publicKey().id;
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return signer.signAs(body, id);
       },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"key id too short", [&] { return signer.signAs(body, signer.publicKey().id.substr(1)); },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"signature without padding",
       [&] {
         Bytes list = signedList;
         // The list ends in "==" and an LF. Starting three bytes from the end, this takes out the
         // two padding characters and keeps the LF.
         list.erase(list.size() - 3, 2);
         return list;
       },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"signature with a character outside the alphabet",
       [&] {
         Bytes list = signedList;
         // Ten bytes from the end lies before the padding, inside the signature text.
         list[list.size() - 10] = '.';
         return list;
       },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"signature in a second spelling (padding bits set)",
       [&] {
         // The last character before "==" carries 4 bits of padding; a different one with
         // the same leading bits decodes to the same bytes.
         Bytes list = signedList;
         // Counting back from the end: LF, two padding characters, then this one.
         char& last = list[list.size() - 4];
         const Bytes alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         // Flips the lowest of the character's six bits, which is a padding bit. 'Q' at index 16
         // becomes 'R' at 17, for example. A lenient decoder would accept both, and one signed
         // list would have several valid byte forms.
         last = alphabet[alphabet.find(last) ^ 1];
         return list;
       },
       {signer.publicKey()}, ReleaseListProblem::notSigned},
      {"signature and key id from another key", [&] { return other.sign(body); },
       {signer.publicKey()}, ReleaseListProblem::badSignature},
      {"another key's signature under our key id",
       [&] { return other.signAs(body, signer.publicKey().id); }, {signer.publicKey()},
       ReleaseListProblem::badSignature},
      {"no key built in", [&] { return signedList; }, {}, ReleaseListProblem::badSignature},
      {"one byte of the body changed",
       [&] {
         Bytes list = signedList;
         // Makes the version 6021403. The line still reads well, so only the signature can give
         // the change away.
         list[body.find("5021403")] = '6';
         return list;
       },
       {signer.publicKey()}, ReleaseListProblem::badSignature},
      {"one bit of the signature changed",
       [&] {
         Bytes list = signedList;
         // Steps over the start of the signature line, the 16-digit key id and a TAB to a
         // character within the signature text.
         char& c = list[signatureStart + 10 + 16 + 1 + 5];
         // The character changes in either case and stays within the alphabet. The line is
         // therefore still well formed, and the answer is badSignature instead of notSigned.
         c = c == 'A' ? 'B' : 'A';
         return list;
       },
       {signer.publicKey()}, ReleaseListProblem::badSignature},
      {"a line taken out of the body",
       [&] {
         Bytes list = signedList;
         const size_t line = list.find("file\tbin");
         // The count runs up to and including the LF. What is left is a proper list of one file,
         // which shows that dropping a whole line is noticed too.
         list.erase(line, list.find('\n', line) + 1 - line);
         return list;
       },
       {signer.publicKey()}, ReleaseListProblem::badSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readReleaseList(c.bytes(), c.keys).problem, c.expected) << c.label;
  }
}

// A good signature does not excuse a bad body: anything but the one exact spelling of a value is
// refused.
TEST(ReleaseList, RefusesEveryMalformedBodyEvenWhenSigned) {
  const ReleaseSigner signer;
  const std::vector<ReleaseKey> keys = {signer.publicKey()};
  // A valid line in itself, used where the place or the header lines around it are wrong.
  const Bytes fileA = releaseFileLine("a.dll", "", "1", "t", "1", 1, digestA);
  const Bytes digestHex = hexText(std::span<const uint8_t>(digestA));
  struct Case {
    const char* label;
    Bytes body;
    ReleaseListProblem expected;
  };
  // Limits come in pairs: release 18446744073709551615 passes and the next number does not; an
  // expiry one second after signing passes and an equal time does not. 0 is not a release number.
  // An unknown kind in lowercase letters, such as "delta", is passed over so that later formats
  // can add lines, but its fields must still be escaped properly. The known header kinds may not
  // appear a second time.
  const std::vector<Case> cases = {
      {"the body as written", twoFileBody(), ReleaseListProblem::none},
      {"no file at all", releaseHeader(1, "2027-01-01T03:00:00Z", "2027-01-01T03:00:01Z"),
       ReleaseListProblem::none},
      {"a later format's line kind is passed over",
       twoFileBody() + "delta\ta.dll\tfrom\t" + digestHex + "\n", ReleaseListProblem::none},
      {"highest release number",
       withLine(1, "release\t18446744073709551615\n"), ReleaseListProblem::none},
      {"leap day", withLine(3, "expires\t2028-02-29T00:00:00Z\n"), ReleaseListProblem::none},
      {"nothing before the signature", "", ReleaseListProblem::malformed},
      {"other format name", withLine(0, "tarvik-release-lists\t1\n"),
       ReleaseListProblem::malformed},
      {"other format number", withLine(0, "tarvik-release-list\t2\n"),
       ReleaseListProblem::malformed},
      {"header with a third field", withLine(0, "tarvik-release-list\t1\t\n"),
       ReleaseListProblem::malformed},
      {"release 0", withLine(1, "release\t0\n"), ReleaseListProblem::malformed},
      {"release with a leading zero", withLine(1, "release\t042\n"),
       ReleaseListProblem::malformed},
      {"release with a sign", withLine(1, "release\t+42\n"), ReleaseListProblem::malformed},
      {"release beyond 64 bits", withLine(1, "release\t18446744073709551616\n"),
       ReleaseListProblem::malformed},
      {"release empty", withLine(1, "release\t\n"), ReleaseListProblem::malformed},
      {"signed time without Z", withLine(2, "signed\t2027-01-01T03:00:00\n"),
       ReleaseListProblem::malformed},
      {"signed time with a blank", withLine(2, "signed\t2027-01-01 03:00:00Z\n"),
       ReleaseListProblem::malformed},
      {"signed on 29 February of a common year", withLine(2, "signed\t2027-02-29T03:00:00Z\n"),
       ReleaseListProblem::malformed},
      {"signed at hour 24", withLine(2, "signed\t2027-01-01T24:00:00Z\n"),
       ReleaseListProblem::malformed},
      {"signed at second 60", withLine(2, "signed\t2027-01-01T03:00:60Z\n"),
       ReleaseListProblem::malformed},
      {"expires when signed", withLine(3, "expires\t2027-01-01T03:00:00Z\n"),
       ReleaseListProblem::malformed},
      {"expires before signed", withLine(3, "expires\t2026-12-31T03:00:00Z\n"),
       ReleaseListProblem::malformed},
      {"release line missing", withLine(1, ""), ReleaseListProblem::malformed},
      {"lines 2 and 3 swapped",
       "tarvik-release-list\t1\nsigned\t2027-01-01T03:00:00Z\nrelease\t42\n"
       "expires\t2027-01-08T03:00:00Z\n" + fileA,
       ReleaseListProblem::malformed},
      {"only the header lines but one",
       "tarvik-release-list\t1\nrelease\t1\nsigned\t2027-01-01T03:00:00Z\n",
       ReleaseListProblem::malformed},
      {"a second release line", twoFileBody() + "release\t43\n", ReleaseListProblem::malformed},
      {"a second header line", twoFileBody() + "tarvik-release-list\t1\n",
       ReleaseListProblem::malformed},
      {"a second expires line", twoFileBody() + "expires\t2028-01-01T03:00:00Z\n",
       ReleaseListProblem::malformed},
      {"file line of 7 fields", twoFileBody() + "file\tc\t\t1\tt\t1\t1\n",
       ReleaseListProblem::malformed},
      {"file line of 9 fields", twoFileBody() + "file\tc\t\t1\tt\t1\t1\t" + digestHex + "\t\n",
       ReleaseListProblem::malformed},
      {"length 0", twoFileBody() + "file\tc\t\t1\tt\t1\t0\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"length beyond what a reply carries",
       twoFileBody() + "file\tc\t\t1\tt\t1\t2147479552\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"length with a leading zero", twoFileBody() + "file\tc\t\t1\tt\t1\t01\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"digest in upper case",
       twoFileBody() + "file\tc\t\t1\tt\t1\t1\t" + "ABCDEF" + digestHex.substr(6) + "\n",
       ReleaseListProblem::malformed},
      {"digest of 63 digits",
       twoFileBody() + "file\tc\t\t1\tt\t1\t1\t" + digestHex.substr(1) + "\n",
       ReleaseListProblem::malformed},
      {"a line without a TAB", twoFileBody() + "file\n", ReleaseListProblem::malformed},
      {"an empty line", twoFileBody() + "\n", ReleaseListProblem::malformed},
      {"an empty kind", twoFileBody() + "\tx\n", ReleaseListProblem::malformed},
      {"a kind in upper case", twoFileBody() + "File\tx\n", ReleaseListProblem::malformed},
      {"a kind with a digit", twoFileBody() + "patch2\tx\n", ReleaseListProblem::malformed},
      {"a raw CR in a field", twoFileBody() + "file\tc\r\t\t1\tt\t1\t1\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"a raw CR at a line's end", twoFileBody() + "note\tx\r\n", ReleaseListProblem::malformed},
      {"a lowercase escape", twoFileBody() + "file\tc%0d\t\t1\tt\t1\t1\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"an escape of a byte that needs none",
       twoFileBody() + "file\t%41\t\t1\tt\t1\t1\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"an escape cut short", twoFileBody() + "file\tc%0\t\t1\tt\t1\t1\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"an escape at a field's end", twoFileBody() + "file\tc%\t\t1\tt\t1\t1\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"a raw percent sign", twoFileBody() + "file\t5%\t\t1\tt\t1\t1\t" + digestHex + "\n",
       ReleaseListProblem::malformed},
      {"an escaped digit in the release number", withLine(1, "release\t4%32\n"),
       ReleaseListProblem::malformed},
      {"a bad escape in a passed-over line", twoFileBody() + "patch\t%zz\n",
       ReleaseListProblem::malformed},
      {"file before the header lines", fileA + twoFileBody(), ReleaseListProblem::malformed},
  };
  for (const Case& c : cases) {
    // Signing the body first rules out the signature as the cause. Even the empty body, once
    // signed, gives malformed and not notSigned.
    const ReleaseListReading reading = readReleaseList(signer.sign(c.body), keys);
    EXPECT_EQ(reading.problem, c.expected) << c.label;
    // The same judgement without the signature around it.
    EXPECT_EQ(parseReleaseBody(c.body).problem, c.expected) << c.label;
  }
}

// The patches offered for a file follow its file line; each one is kept with that file, and
// a patch line that belongs to no file just before it, or whose fields are not exactly the
// signed form, makes the list malformed.
TEST(ReleaseList, PatchLinesGoWithTheFileLineBeforeThem) {
  // The digests serve as text in the lines and as raw values in the comparisons. Base and result
  // use different ones, so a reader that mixed up the two fields would fail.
  const Bytes hexA = hexText(std::span<const uint8_t>(digestA));
  const Bytes hexB = hexText(std::span<const uint8_t>(digestB));
  // Digest of zero bytes. A patch with base length 0 must carry exactly this one; the last
  // malformed case pairs 0 with another digest and is refused.
  const Bytes hexEmpty = hexText(std::span<const uint8_t>(sha256Of(BytesView())));
  const Bytes head = releaseHeader(7, "2027-01-01T03:00:00Z", "2027-01-08T03:00:00Z");
  const Bytes fileA = releaseFileLine("a.dll", "", "1", "t", "12", 12, digestA);
  const Bytes fileB = releaseFileLine("b.txt", "", "1", "t", "12", 12, digestB);
  // Fields in order: file name, base length, base digest, patch length, patch digest. This one
  // applies to a base of 100 bytes and is 9 bytes long.
  const Bytes patchA1 = "patch\ta.dll\t100\t" + hexB + "\t9\t" + hexA + "\n";
  // A patch that starts from nothing, at the highest patch length accepted.
  const Bytes patchA0 = "patch\ta.dll\t0\t" + hexEmpty + "\t2147479551\t" + hexB + "\n";

  const ReleaseSigner signer;
  const std::vector<ReleaseKey> keys = {signer.publicKey()};
  const ReleaseListReading reading =
      readReleaseList(signer.sign(head + fileA + patchA1 + patchA0 + fileB), keys);
  ASSERT_EQ(reading.problem, ReleaseListProblem::none);
  ASSERT_EQ(reading.list.entries.size(), 2u);
  // The patches keep the order of their lines: base 100 comes first although the second has base
  // 0.
  const std::vector<SignedPatch>& patches = reading.list.entries[0].signedFile.patches;
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].baseLength, 100u);
  EXPECT_EQ(patches[0].baseSha256, digestB);
  EXPECT_EQ(patches[0].length, 9u);
  EXPECT_EQ(patches[0].sha256, digestA);
  EXPECT_EQ(patches[1].baseLength, 0u);
  EXPECT_EQ(patches[1].length, 2147479551u);
  EXPECT_EQ(patches[1].sha256, digestB);
  // The patches stay with a.dll and do not pass to the file line that comes after them.
  EXPECT_TRUE(reading.list.entries[1].signedFile.patches.empty());

  // Takes the numbers as text, so a case can write "01" or "x". The views may refer to temporaries
  // such as hexA + "\t", because their bytes are copied into the returned line before the call
  // ends.
  const auto patchLine = [&](BytesView name, BytesView base, BytesView baseHex, BytesView length,
                             BytesView patchHex) {
    return "patch\t" + Bytes(name) + "\t" + Bytes(base) + "\t" + Bytes(baseHex) + "\t" +
           Bytes(length) + "\t" + Bytes(patchHex) + "\n";
  };
  struct Case {
    const char* label;
    Bytes body;
  };
  // A patch must name the file of the nearest file line above it. That a.dll is listed further up
  // is not enough once b.txt's line has come between. The seven-field case gets its extra empty
  // field from the TAB added after the last digest.
  const std::vector<Case> malformed = {
      {"a patch before any file line", head + patchA1 + fileA},
      {"a patch of the file after it", head + patchLine("b.txt", "1", hexA, "1", hexA) + fileA +
                                           fileB},
      {"a patch of an earlier file, after another one",
       head + fileA + fileB + patchLine("a.dll", "1", hexA, "1", hexA)},
      {"a patch of a file not listed", head + fileA + patchLine("c.dll", "1", hexA, "1", hexA)},
      {"five fields", head + fileA + "patch\ta.dll\t1\t" + hexA + "\t1\n"},
      {"seven fields", head + fileA + patchLine("a.dll", "1", hexA, "1", hexA + "\t")},
      {"patch length 0", head + fileA + patchLine("a.dll", "1", hexA, "0", hexA)},
      {"patch longer than a reply carries",
       head + fileA + patchLine("a.dll", "1", hexA, "2147479552", hexA)},
      {"base longer than any file", head + fileA + patchLine("a.dll", "2147479552", hexA, "1", hexA)},
      {"base length with a leading zero", head + fileA + patchLine("a.dll", "01", hexA, "1", hexA)},
      {"base length not a number", head + fileA + patchLine("a.dll", "x", hexA, "1", hexA)},
      {"base digest in upper case",
       head + fileA + patchLine("a.dll", "1", "ABCDEF" + hexA.substr(6), "1", hexA)},
      {"patch digest of 63 digits", head + fileA + patchLine("a.dll", "1", hexA, "1", hexA.substr(1))},
      {"a patch from nothing for some bytes", head + fileA + patchLine("a.dll", "0", hexA, "1", hexA)},
  };
  for (const Case& c : malformed) {
    // Parsed without a signature, as the fault lies in the body.
    EXPECT_EQ(parseReleaseBody(c.body).problem, ReleaseListProblem::malformed) << c.label;
  }
}

// Two lines count as one file when their last path components are equal, whatever folder stands
// before them.
TEST(ReleaseList, RefusesTwoLinesForOneFileBesideTheLoader) {
  const ReleaseSigner signer;
  const std::vector<ReleaseKey> keys = {signer.publicKey()};
  const Bytes header = releaseHeader(5, "2027-01-01T03:00:00Z", "2027-01-02T03:00:00Z");
  // All the lines are alike but for the name, so the name alone decides the outcome.
  const auto line = [](BytesView name) {
    return releaseFileLine(name, "", "1", "t", "1", 1, digestA);
  };
  struct Case {
    const char* label;
    Bytes files;
    ReleaseListProblem expected;
    // The name on the second of the two lines, with its folder and with escapes undone; empty when
    // nothing is refused.
    Bytes duplicate;
  };
  // Backslash, slash and the colon of a drive all end a folder part: "bin\\a.dll", "lib/a.dll" and
  // "C:a.dll" each come down to "a.dll". For "a\\" and "b\\" the part after the separator is
  // empty; taking it as the component would make the two names collide.
  const std::vector<Case> cases = {
      {"one name twice", line("a.dll") + line("b.dll") + line("a.dll"),
       ReleaseListProblem::duplicate, "a.dll"},
      {"one last component under two folders", line("bin\\a.dll") + line("lib/a.dll"),
       ReleaseListProblem::duplicate, "lib/a.dll"},
      {"a folder name and a bare name", line("a.dll") + line("..\\a.dll"),
       ReleaseListProblem::duplicate, "..\\a.dll"},
      {"a drive-relative name", line("C:a.dll") + line("a.dll"), ReleaseListProblem::duplicate,
       "a.dll"},
      {"one name escaped in two places", line("a\x01") + line("x/a\x01"),
       ReleaseListProblem::duplicate, "x/a\x01"},
      {"names that differ", line("a.dll") + line("a.dll2") + line("bin\\b.dll"),
       ReleaseListProblem::none, ""},
      {"a trailing separator is no component of its own", line("a\\") + line("b\\"),
       ReleaseListProblem::none, ""},
  };
  for (const Case& c : cases) {
    const ReleaseListReading reading = readReleaseList(signer.sign(header + c.files), keys);
    EXPECT_EQ(reading.problem, c.expected) << c.label;
    // Checked in each case, so a passing list must leave the name empty.
    EXPECT_EQ(reading.duplicateName, c.duplicate) << c.label;
  }
}

// Keys arrive as one text of hex digits with separators between them, and they keep their order.
TEST(ReleaseList, KeysOfTheBuildOption) {
  const ReleaseSigner first;
  const ReleaseSigner second;
  const std::vector<ReleaseKey> keys =
      parseReleaseKeys(first.publicHex() + ";" + second.publicHex());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, first.publicKey().key);
  EXPECT_EQ(keys[1].key, second.publicKey().key);
  // The key id: the first 16 digits of the raw key's SHA-256.
  EXPECT_EQ(keys[0].id,
            hexText(sha256Of(std::span<const uint8_t>(first.publicKey().key))).substr(0, 16));
  EXPECT_EQ(keys[0].id.size(), 16u);

  // Upper-case digits are accepted here, unlike in the key id of a signature line, where they make
  // the list count as not signed.
  Bytes upper = first.publicHex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // at() throws if no key was read, which fails the test instead of reading past the end.
  EXPECT_EQ(parseReleaseKeys(upper).at(0).key, first.publicKey().key);
  // Empty parts before and after a separator are skipped, and a comma separates as well as a
  // semicolon does.
  EXPECT_EQ(parseReleaseKeys("," + first.publicHex() + ",").size(), 1u);
  EXPECT_TRUE(parseReleaseKeys("").empty());
  // A key one digit short or one digit long is dropped, neither padded nor cut. With no key left,
  // readReleaseList answers badSignature for any well-formed signature.
  EXPECT_TRUE(parseReleaseKeys(first.publicHex().substr(1)).empty());
  EXPECT_TRUE(parseReleaseKeys(first.publicHex() + "0").empty());
}

// parseUtcTime reads the form used in the signed list, and utcTimeText writes the day-first form
// that messages show; each row is checked in both directions.
TEST(ReleaseList, TimesInAndOut) {
  struct Case {
    const char* text;
    int64_t seconds;
    const char16_t* shown;
  };
  // The rows cover the zero point, a leap day's last second and a century year without a leap day.
  // For 1 March 2100, 47541 whole days give 4107542400 seconds, and 12:34:56 adds 45296.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, u"01.01.1970 00:00:00"},
      {"2027-01-08T03:00:00Z", 1799377200, u"08.01.2027 03:00:00"},
      {"2028-02-29T23:59:59Z", 1835481599, u"29.02.2028 23:59:59"},
      {"2100-03-01T12:34:56Z", 4107587696, u"01.03.2100 12:34:56"},
  };
  for (const Case& c : cases) {
    // Compared as an optional, so a refused text fails the check and no missing value is read.
    EXPECT_EQ(parseUtcTime(c.text), std::optional<int64_t>(c.seconds)) << c.text;
    EXPECT_EQ(utcTimeText(c.seconds), c.shown) << c.text;
  }
  // Refused are a time before 1970, days and months that do not exist, a one-digit month, a
  // lowercase z and a trailing blank. 2100 is divisible by 100 but not by 400, so it has no 29
  // February.
  for (const char* refused : {"1969-12-31T23:59:59Z", "2100-02-29T00:00:00Z", "2027-13-01T00:00:00Z",
                              "2027-00-01T00:00:00Z", "2027-04-31T00:00:00Z", "2027-1-01T00:00:00Z",
                              "2027-01-01T00:00:00z", "2027-01-01T00:00:00Z "}) {
    EXPECT_FALSE(parseUtcTime(refused)) << refused;
  }
}

}  // namespace
}  // namespace loader
