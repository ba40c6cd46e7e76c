// The update-server's request handling without a network: request heads, targets, names,
// the options file, the download framing, and the published directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "file_catalog.h"
#include "http_request.h"
#include "reply_body.h"
#include "request_route.h"
#include "static_export.h"
#include "test_support.h"
#include "update_server.h"
#include "../support/versioned_pe.h"
#include "base/manifest_encoder.h"
#include "update/manifest_document.h"

namespace loader::server {
namespace {

// Calls the server's parsing, routing, naming, framing and catalog functions directly, so a
// failure points at one step rather than at a running program. The tests roughly follow a
// request's own path: parse the head, route its target, check the file name, open the file under
// the root, frame the reply. Reply tests feed the produced bytes to the loader's decoder, which
// ties both ends of the format together. Tests on the catalog fixture each get their own folder,
// while the time test changes the process-wide TZ and has to put it back.
TEST(RequestHead, ParsesWellFormedHeadsAndRefusesTheRest) {
  struct Case {
    const char* label;
    std::string head;
    bool valid;
    const char* target;  // checked for valid heads
  };
  const Case cases[] = {
      {"loader's file-list request",
       "GET /project~ClientFiles?LicGUID=Vantrel-1&Version=7 HTTP/1.1\r\nHost: h:80\r\n\r\n", true,
       "/project~ClientFiles?LicGUID=Vantrel-1&Version=7"},
      {"absolute target through a proxy",
       "GET http://h:80/app~project/ClientFiles HTTP/1.1\r\nHost: h:80\r\n\r\n", true,
       "http://h:80/app~project/ClientFiles"},
      {"HTTP/1.0 without headers", "GET / HTTP/1.0\r\n\r\n", true, "/"},
      {"raw byte above 0x7F in the target", "GET /a\xE9 HTTP/1.1\r\n\r\n", true, "/a\xE9"},
      {"header value with blanks around it", "GET / HTTP/1.1\r\nX:  v  \r\n\r\n", true, "/"},
      {"blank in the target", "GET /a b HTTP/1.1\r\n\r\n", false, nullptr},
      {"no version", "GET /\r\n\r\n", false, nullptr},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", false, nullptr},
      {"empty method", " / HTTP/1.1\r\n\r\n", false, nullptr},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", false, nullptr},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false, nullptr},
      {"folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, nullptr},
      {"bare line feed", "GET / HTTP/1.1\nHost: h\r\n\r\n", false, nullptr},
      {"zero byte in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), false,
       nullptr},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", false, nullptr},
      {"not ended by a blank line", "GET / HTTP/1.1\r\n", false, nullptr},
      {"nothing", "", false, nullptr},
      {"only the blank line", "\r\n\r\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<RequestHead> parsed = parseRequestHead(c.head);
    ASSERT_EQ(parsed.has_value(), c.valid);
    // The assertion above already tied this flag to the optional, so the dereference holds a
    // value. Refused rows carry a null target, which must not reach the string comparison.
    if (c.valid) {
      EXPECT_EQ(parsed->method, "GET");
      EXPECT_EQ(parsed->target, c.target);
    }
  }
}

// The one range a download serves of a body; anything else is answered with the whole body.
TEST(RequestHead, ByteRangeOfABody) {
  // Both bounds are inclusive and count from zero: "bytes=100-" of 1000 bytes is 100 to 999, which
  // is 900 bytes. They are compared only for outcome 1; the zeros in the other rows are fillers.
  struct Case {
    const char* value;
    uint64_t length;
    int outcome;  // 0: whole body, 1: this range, 2: 416
    uint64_t first, last;
  };
  // An end past the body is cut to its last byte (10-5000 becomes 10-999). A suffix counts from
  // the end: -100 starts at 1000 - 100 = 900, and -5000 starts at 0 because the body is shorter. A
  // start equal to the length is already out of reach, as is a suffix of zero bytes, so both give
  // 416. Reversed bounds, lists, other units and the 19-digit start are ignored instead, which
  // means the whole body.
  const Case cases[] = {
      {"bytes=100-", 1000, 1, 100, 999},
      {"bytes=0-", 1000, 1, 0, 999},
      {"bytes=999-", 1000, 1, 999, 999},
      {"bytes=10-19", 1000, 1, 10, 19},
      {"bytes=10-5000", 1000, 1, 10, 999},
      {"bytes=-100", 1000, 1, 900, 999},
      {"bytes=-5000", 1000, 1, 0, 999},
      {"BYTES=1-2", 1000, 1, 1, 2},
      {"bytes=1000-", 1000, 2, 0, 0},
      {"bytes=5000-6000", 1000, 2, 0, 0},
      {"bytes=-0", 1000, 2, 0, 0},
      {"bytes=20-10", 1000, 0, 0, 0},
      {"bytes=0-1,5-6", 1000, 0, 0, 0},
      {"bytes=x-", 1000, 0, 0, 0},
      {"bytes=-", 1000, 0, 0, 0},
      {"bytes=1", 1000, 0, 0, 0},
      {"items=1-2", 1000, 0, 0, 0},
      {"bytes=1234567890123456789-", 1000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ByteRangeChoice> choice = parseByteRange(c.value, c.length);
    // An empty optional means the header is to be ignored, which differs from a range that was
    // understood but cannot be met.
    if (c.outcome == 0) {
      EXPECT_FALSE(choice.has_value()) << c.value;
      continue;
    }
    // Stops the test on a missing choice, because the lines below dereference it.
    ASSERT_TRUE(choice.has_value()) << c.value;
    EXPECT_EQ(choice->satisfiable, c.outcome == 1) << c.value;
    if (c.outcome == 1) {
      EXPECT_EQ(choice->first, c.first) << c.value;
      EXPECT_EQ(choice->last, c.last) << c.value;
    }
  }
}

// Header names match in any letter case, values come back without surrounding blanks, and an
// absent header gives an empty result. The lower-case header in the sample also has no blank after
// its colon.
TEST(RequestHead, KeepsHeadersAndFindsTheHeadEnd) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h:1\r\nproxy-authorization:Basic x\r\n\r\n";
  const std::optional<RequestHead> parsed = parseRequestHead(head);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header("HOST"), "h:1");
  EXPECT_EQ(parsed->header("Proxy-Authorization"), "Basic x");
  EXPECT_FALSE(parsed->header("Content-Length"));

  // The length runs through the blank line and leaves out whatever follows it, so a caller can cut
  // the head off a larger buffer.
  EXPECT_EQ(headLength(head + "trailing"), head.size());
  // With the last line feed still to come the head is incomplete, and 0 says so. No complete head
  // has length 0, so the value is unambiguous.
  EXPECT_EQ(headLength("GET / HTTP/1.1\r\nHost: h\r\n\r"), 0u);
}

// False means that more bytes could still complete a request, true that no continuation could.
// This lets a server answer a foreign protocol at once instead of waiting for a blank line that
// may never arrive.
TEST(RequestHead, TellsAnotherProtocolFromAnIncompleteHead) {
  // The form is judged, not whether the method is supported, so M-SEARCH passes. A leading blank
  // would make the method empty, and a line that ends right after GET has no room left for a
  // target. The explicit length 5 keeps the zero byte at the end of the TLS sample.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"GE", false},
      {"GET /project~Cli", false},
      {"M-SEARCH * HTTP/1.1\r\n", false},
      {std::string("\x16\x03\x01\x02\x00", 5), true},  // a TLS client hello
      {" GET /", true},
      {"GET\r\n", true},
  };
  for (const auto& [received, foreign] : cases) {
    EXPECT_EQ(cannotStartRequest(received), foreign) << received;
  }
}

TEST(RequestRoute, TellsTheRequestsApartUnderEachPrefix) {
  struct Case {
    const char* label;
    const char* target;
    const char* prefix;
    std::optional<RequestKind> kind;
    std::optional<std::string> fileName;
  };
  const Case cases[] = {
      {"file list at the root", "/project~ClientFiles?LicGUID=V-1&Version=3", "",
       RequestKind::fileList, std::nullopt},
      {"download at the root", "/project~downloadFile?LicGUID=V-1&FileName=a.dll", "",
       RequestKind::download, "a.dll"},
      {"file list under a prefix", "/app~project/ClientFiles?LicGUID=V-1&Version=3", "/app",
       RequestKind::fileList, std::nullopt},
      {"download under a nested prefix", "/a/b~project/downloadFile?FileName=x", "/a/b",
       RequestKind::download, "x"},
      {"prefix of a lone slash", "/~project/ClientFiles?LicGUID=V", "/", RequestKind::fileList,
       std::nullopt},
      {"absolute form as a proxy passes it", "http://h:8080/project~ClientFiles?Version=1", "",
       RequestKind::fileList, std::nullopt},
      {"absolute form with a scheme in capitals", "HTTPS://h/app~project/downloadFile?FileName=q",
       "/app", RequestKind::download, "q"},
      {"escaped name", "/project~downloadFile?LicGUID=V&FileName=a%20b%26c%2bd%2fe%3ff%25g", "",
       RequestKind::download, "a b&c+d/e?f%g"},
      {"download without a name", "/project~downloadFile?LicGUID=V", "", RequestKind::download,
       std::nullopt},
      {"empty name", "/project~downloadFile?FileName=", "", RequestKind::download, ""},
      {"equals and hash kept in the name", "/project~downloadFile?FileName=a=b#c", "",
       RequestKind::download, "a=b#c"},
      {"release list at the root", "/project~ReleaseList?LicGUID=V-1", "",
       RequestKind::releaseList, std::nullopt},
      {"release list under a prefix", "/app~project/ReleaseList?LicGUID=V-1", "/app",
       RequestKind::releaseList, std::nullopt},
      {"release list through a proxy", "http://h:80/project~ReleaseList?LicGUID=V", "",
       RequestKind::releaseList, std::nullopt},
      {"release list in the other form", "/app~project/ReleaseList", "", std::nullopt,
       std::nullopt},
      {"release list in another case", "/project~releaselist?LicGUID=V", "", std::nullopt,
       std::nullopt},
      {"root form while serving under a prefix", "/project~ClientFiles?Version=1", "/app",
       std::nullopt, std::nullopt},
      {"prefix form while serving at the root", "/app~project/ClientFiles", "", std::nullopt,
       std::nullopt},
      {"unknown request", "/project~Other?x=1", "", std::nullopt, std::nullopt},
      {"request name followed by more path", "/project~ClientFiles/x", "", std::nullopt,
       std::nullopt},
      {"plain slash", "/", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<Route> route = routeTarget(c.target, c.prefix);
    ASSERT_EQ(route.has_value(), c.kind.has_value());
    if (!route) continue;
    EXPECT_EQ(route->kind, *c.kind);
    EXPECT_EQ(route->fileName, c.fileName);
  }
}

TEST(RequestRoute, APatchIsAskedForByItsSha256AndNothingElse) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* label;
    std::string target;
    const char* prefix;
    bool routed;
    std::optional<std::string> patch;
  };
  const Case cases[] = {
      {"at the root", "/project~downloadPatch?LicGUID=V-1&Patch=" + hex, "", true, hex},
      {"under a prefix", "/app~project/downloadPatch?LicGUID=V&Patch=" + hex, "/app", true, hex},
      {"through a proxy", "http://h:80/project~downloadPatch?Patch=" + hex, "", true, hex},
      {"the first Patch counts", "/project~downloadPatch?Patch=" + hex + "&Patch=00", "", true, hex},
      {"uppercase digits", "/project~downloadPatch?Patch=" + std::string(64, 'A'), "", true,
       std::nullopt},
      {"one digit short", "/project~downloadPatch?Patch=" + hex.substr(1), "", true, std::nullopt},
      {"one digit more", "/project~downloadPatch?Patch=" + hex + "0", "", true, std::nullopt},
      {"a path", "/project~downloadPatch?Patch=..%2f" + hex.substr(5), "", true, std::nullopt},
      {"no value", "/project~downloadPatch?LicGUID=V", "", true, std::nullopt},
      {"a FileName is no patch", "/project~downloadPatch?FileName=" + hex, "", true, std::nullopt},
      {"the other form", "/app~project/downloadPatch?Patch=" + hex, "", false, std::nullopt},
      {"another case", "/project~downloadpatch?Patch=" + hex, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<Route> route = routeTarget(c.target, c.prefix);
    ASSERT_EQ(route.has_value(), c.routed);
    if (!route) continue;
    EXPECT_EQ(route->kind, RequestKind::patch);
    EXPECT_EQ(route->patch, c.patch);
    EXPECT_EQ(route->fileName, std::nullopt);
  }
  // A download's Patch is no patch request.
  const std::optional<Route> download = routeTarget("/project~downloadFile?Patch=" + hex, "");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->kind, RequestKind::download);
  EXPECT_EQ(download->patch, std::nullopt);
}

TEST(RequestRoute, UndoesExactlyTheLoadersEightEscapes) {
  // Whatever is not one of the eight stays as it is, including a percent sign at the end or one
  // followed by a single digit. In "%%20" the first percent sign matches nothing and is kept, then
  // the scan goes on with the next character and finds %20, which gives a percent sign and a
  // blank.
  const std::pair<const char*, const char*> cases[] = {
      {"%0a%0d%20%25%26%2b%2f%3f", "\n\r %&+/?"},
      {"%0A%0D%2B%2F%3F", "\n\r+/?"},  // upper-case digits
      {"%41%3d%23", "%41%3d%23"},      // other escapes are not the loader's
      {"100%", "100%"},
      {"%2", "%2"},
      {"%%20", "% "},
      {"\\dir\\f", "\\dir\\f"},
  };
  for (const auto& [escaped, plain] : cases) {
    EXPECT_EQ(unescapeQueryValue(escaped), plain) << escaped;
  }
  // A missing leading slash is added. The empty prefix and "/" must stay distinct, because they
  // select different target shapes in routeTarget.
  EXPECT_EQ(normalizePrefix("app"), "/app");
  EXPECT_EQ(normalizePrefix("/"), "/");
  EXPECT_EQ(normalizePrefix(""), "");
}

TEST(StaticExport, NamesEachReplyAsTheLoaderSendsItsFileName) {
  // The limit of 255 applies to the escaped name: 90 slashes take three characters each, 270 in
  // all, and are refused although the plain name is short. "." and ".." are refused because they
  // already name folders, while "..." is an ordinary entry.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"bin/setup.dll", "bin%2fsetup.dll"},
      {"a b&c+d%e?f\r\n", "a%20b%26c%2bd%25e%3ff%0d%0a"},
      {"x=y#z;\\w", "x=y#z;\\w"},                  // the rest of punctuation stays
      {"\xe9t\xe9.txt", "\xe9t\xe9.txt"},            // bytes beyond ASCII go as they are
      {"...", "..."},
      {std::string(255, 'a'), std::string(255, 'a')},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {std::string(256, 'a'), std::nullopt},          // no folder entry is that long
      {std::string(90, '/'), std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    const std::optional<std::string> exported = exportedReplyName(name);
    EXPECT_EQ(exported, expected) << name;
    // update-server reads the same request back to the same name.
    if (exported) {
      // Escaping must be exactly reversible; otherwise two names could share one exported reply,
      // or a reply could be stored under a name that the server reads differently.
      EXPECT_EQ(unescapeQueryValue(*exported), name) << name;
    }
  }
}

TEST(StaticExport, WritesAListenLinePerAddressAndBothFamiliesForTheIpv6Any) {
  struct Case {
    const char* label;
    std::vector<ExportListen> listen;
    bool tls;
    std::string lines;
  };
  // A default ExportListen has no host and port 80, so its line holds the port alone. "::" gives
  // two lines because nginx's IPv6 wildcard socket takes only IPv6 clients by default, and IPv4
  // needs a socket of its own.
  const Case cases[] = {
      {"default", {ExportListen{}}, false, "    listen 80;\n"},
      {"an IPv4 address", {{"127.0.0.1", 8080}}, true, "    listen 127.0.0.1:8080 ssl;\n"},
      {"IPv6 loopback alone", {{"::1", 8080}}, false, "    listen [::1]:8080;\n"},
      {"every address of both families", {{"::", 443}}, true,
       "    listen 443 ssl;\n    listen [::]:443 ssl;\n"},
      {"several", {{"127.0.0.1", 80}, {"::1", 80}}, false,
       "    listen 127.0.0.1:80;\n    listen [::1]:80;\n"},
  };
  for (const Case& c : cases) {
    ExportOptions options;
    options.listen = c.listen;
    // Certificate and key are set as a pair, and with them each expected listen line ends in
    // "ssl".
    if (c.tls) {
      options.tlsCertificate = "/etc/ssl/a.crt";
      options.tlsKey = "/etc/ssl/a.key";
    }
    const std::string block = nginxServerBlock(options, "/srv/out");
    std::string lines;
    // Picks the listen lines out of the block, each with its indentation and line feed, so the
    // order and number of lines are compared too. Searching on from at + 1 keeps the same line
    // from being found twice. For a line at 0 with its line feed at 14, the length is 14 + 1 - 0 =
    // 15.
    for (size_t at = block.find("    listen "); at != std::string::npos;
         at = block.find("    listen ", at + 1)) {
      lines += block.substr(at, block.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(lines, c.lines) << c.label;
  }
}

TEST(StaticExport, ListenTakesAPortAnIpv4AddressOrABracketedIpv6Address) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    uint16_t port;
  };
  // The whole text has to match, since host and port end up in a generated listen line. Ports run
  // from 1 to 65535. IPv4 needs four plain decimal parts, so "127.1" and the leading zero in "010"
  // are refused. IPv6 needs brackets, because in "::1:80" the port could as well be part of the
  // address.
  const Case cases[] = {
      {"80", true, "", 80},
      {"65535", true, "", 65535},
      {"127.0.0.1:18765", true, "127.0.0.1", 18765},
      {"[::]:443", true, "::", 443},
      {"[2001:db8::1]:8443", true, "2001:db8::1", 8443},
      // What nginx would refuse to start with, or read as something else.
      {"127.0.0.1:18765\\", false, "", 0},
      {"127.0.0.1:18765#", false, "", 0},
      {"18765#", false, "", 0},
      {"0", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"65536", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"", false, "", 0},
      {"+80", false, "", 0},
      {" 80", false, "", 0},
      {"80 ssl", false, "", 0},
      {"localhost:80", false, "", 0},
      {"unix:/run/x.sock", false, "", 0},
      {"*:80", false, "", 0},
      {"127.1:80", false, "", 0},
      {"127.0.0.010:80", false, "", 0},
      {"::1:80", false, "", 0},
      {"[fe80::1%eth0]:80", false, "", 0},
      {"[::1]", false, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<ExportListen> listen = parseExportListen(c.text);
    ASSERT_EQ(listen.has_value(), c.valid) << c.text;
    if (!listen) continue;
    // The brackets belong to the notation only; the host is stored without them.
    EXPECT_EQ(listen->host, c.host) << c.text;
    EXPECT_EQ(listen->port, c.port) << c.text;
  }
}

TEST(ListenAddress, TakesIpv4AndBracketedIpv6Addresses) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    uint16_t port;
  };
  // Unlike the export parser, this one takes port 0, with which the system picks a free port. An
  // address without a port is refused, and so is anything after the digits.
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:443", true, "::1", 443},
      {"[::]:65535", true, "::", 65535},
      {"[2001:db8::1]:80", true, "2001:db8::1", 80},
      {"::1:80", false, "", 0},          // IPv6 wants its brackets
      {"[127.0.0.1]:80", false, "", 0},  // brackets hold IPv6 only
      {"localhost:80", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"[::1]:8x", false, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<ListenAddress> address = parseListenAddress(c.text);
    ASSERT_EQ(address.has_value(), c.valid) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    // Turning the address back into text restores the brackets around an IPv6 host, so "::1" with
    // port 443 reads "[::1]:443" again.
    EXPECT_EQ(listenAddressText(*address), c.text) << c.text;
  }
}

TEST(FileNames, OnlyNamesThatStayInsideTheRootAreConfined) {
  // The decision rests on the text alone, part by part between slashes. A part that is exactly
  // ".." is refused even where the path would stay inside, as in "sub/..", while "..a" is an
  // ordinary name. Empty and "." parts are refused too. A zero byte would end the path early in a
  // system call, so the file opened would not be the one checked. Links cannot be seen in a name;
  // the catalog tests cover those.
  const std::pair<std::string, bool> cases[] = {
      {"a.dll", true},
      {"sub/a.dll", true},
      {"..a", true},
      {"a..", true},
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"../x", false},
      {"sub/../../x", false},
      {"sub/..", false},
      {"./x", false},
      {"sub//x", false},
      {"sub/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, confined] : cases) {
    EXPECT_EQ(isConfinedName(name), confined) << name;
  }
}

TEST(OptionsFile, ListsOneNamePerLine) {
  // The sample mixes line endings, an indented name with a blank after it, an empty line and two
  // comment lines. The last name has no line feed and still counts. The result is a set, so
  // neither order nor repetition in the file matters.
  const std::set<std::string> names =
      parseOptionalNames("# optional files\r\nreadme.txt\r\n\r\n  sub/extra.dll \n#x\nlast");
  EXPECT_EQ(names, (std::set<std::string>{"readme.txt", "sub/extra.dll", "last"}));
}

TEST(DownloadReply, FramingAroundTheContentIsTheEncodersDownloadReply) {
  const std::string content = "MZ\x90\0content";
  // The framing is computed from the size alone, so the content can be sent between the two pieces
  // without passing through the encoder.
  const DataFraming framing = dataFraming(static_cast<uint32_t>(content.size()));
  const std::string framed = framing.before + content + framing.after;
  const ManifestBody encoded = encodeFileContent(
      std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_EQ(framed, std::string(encoded.begin(), encoded.end()));

  // And the loader reads the content back from it.
  ReplyBuffer buffer;
  buffer.bytes.assign(framed.begin(), framed.end());
  buffer.position = 0;
  RawXmlDocument document;
  document.decode(buffer);
  const std::span<const uint8_t> block = document.dataBlock();
  // The decoded block is eight bytes longer than the content, and the content comes first. The
  // size is asserted before the next line builds a string from that many bytes.
  ASSERT_EQ(block.size(), content.size() + 8);
  EXPECT_EQ(std::string(block.begin(), block.begin() + content.size()), content);
}

TEST(DownloadReply, ErrorAndListBodiesDecodeForTheLoader) {
  struct Case {
    const char* label;
    std::string body;
    size_t nodes;
    const char* lastName;
  };
  CatalogEntry entry{"sub/a.dll", "1", 5021403, "01.02.2024 03:04:05", 42};
  // The same entry is listed twice and must give two nodes, so the body builder does not merge
  // equal entries. The empty lastName of the list row only selects the branch below and is not
  // compared.
  const Case cases[] = {
      {"error", errorBody("No such file on the update server: x"), 1, "error"},
      {"list of two", fileListBody({entry, entry}), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReplyBuffer buffer;
    buffer.bytes.assign(c.body.begin(), c.body.end());
    buffer.position = 0;
    RawXmlDocument document;
    document.decode(buffer);
    EXPECT_EQ(document.nodes().size(), c.nodes);
    if (std::string(c.lastName) == "error") {
      EXPECT_EQ(document.lastName(), "error");
      EXPECT_EQ(document.lastValue(), "No such file on the update server: x");
    } else {
      // Attributes decode to UTF-16 text, numbers included, which is why version and size are
      // compared as strings.
      const ManifestNode& node = document.nodes().front();
      EXPECT_EQ(node.attribute("FileName"), u"sub/a.dll");
      EXPECT_EQ(node.attribute("Options"), u"1");
      EXPECT_EQ(node.attribute("Version"), u"5021403");
      EXPECT_EQ(node.attribute("Time"), u"01.02.2024 03:04:05");
      EXPECT_EQ(node.attribute("Size"), u"42");
    }
  }
}

// Builds a root with plain files, a nested folder, an image with a version and several links, next
// to a file outside the root that must stay out of reach. GoogleTest creates a new fixture object
// for each test, so a test may change these files freely.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    root = directory.path() + "/root";
    directory.write("root/a.txt", "alpha");
    directory.write("root/sub/deeper/b.bin", std::string(1000, 'b'));
    directory.write("root/optional.cfg", "o");
    const testing::Image image = testing::buildTinyPe({}).bytes;  // version 5.2.14.3
    directory.write("root/tool.exe", std::string(image.begin(), image.end()));
    directory.write("outside.txt", "secret");
    std::filesystem::create_symlink(directory.file("outside.txt"), root + "/escape");
    std::filesystem::create_symlink("../outside.txt", root + "/sub/escape-relative");
    std::filesystem::create_symlink("a.txt", root + "/inside-link");
    // This link leads to the folder that holds the root, so a walk that followed it would come
    // back to the root through loop/root without end.
    std::filesystem::create_directory_symlink(directory.path(), root + "/loop");
  }

  testing::TemporaryFolder directory;
  std::string root;
};

TEST_F(Catalog, ListsRegularFilesWithTheirFacts) {
  // A fixed moment, shown in the local time of the process as the loader reads it.
  const time_t moment = 1700000000;
  // The structure takes the access time first and the modification time second; setting both to
  // one value makes the order irrelevant.
  const utimbuf times{moment, moment};
  ASSERT_EQ(utime((root + "/a.txt").c_str(), &times), 0);

  FileCatalog catalog(root, {"optional.cfg"});
  std::string error;
  ASSERT_TRUE(catalog.open(error)) << error;
  const std::vector<CatalogEntry> entries = catalog.list();
  std::vector<std::string> names;
  for (const CatalogEntry& entry : entries) names.push_back(entry.fileName);
  // Links are not followed while listing: neither the one leading out nor the looping one.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "optional.cfg", "sub/deeper/b.bin",
                                              "tool.exe"}));

  // The checks below index the list, so a wrong count has to end the test here.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[0].options, "0");
  EXPECT_EQ(entries[0].version, 0u);
  // The expected text comes from the same conversion, so the check holds in whatever time zone the
  // test runs.
  EXPECT_EQ(entries[0].time, localTimeText(moment));
  EXPECT_EQ(entries[1].options, "1");
  EXPECT_EQ(entries[2].size, 1000u);
  EXPECT_EQ(entries[3].version, 5021403u);

  // A changed file is read again, not taken from what the last listing learned.
  directory.write("root/tool.exe", "MZ but no longer an image");
  EXPECT_EQ(catalog.list()[3].version, 0u);
}

TEST_F(Catalog, OpensOnlyFilesInsideTheRoot) {
  FileCatalog catalog(root, {});
  std::string error;
  ASSERT_TRUE(catalog.open(error)) << error;
  // Opening does resolve links, unlike listing: a link to a file inside the root opens, while one
  // that leads out is refused, also when it is a folder in the middle of the path. A folder itself
  // does not open as a file.
  const std::pair<const char*, bool> cases[] = {
      {"a.txt", true},           {"sub/deeper/b.bin", true},       {"inside-link", true},
      {"escape", false},         {"sub/escape-relative", false},   {"loop/outside.txt", false},
      {"../outside.txt", false}, {"sub/../../outside.txt", false}, {"sub", false},
      {"missing.txt", false},
  };
  for (const auto& [name, opens] : cases) {
    SCOPED_TRACE(name);
    // Without this, the message of one refused name could satisfy the check for a message on the
    // next.
    error.clear();
    const std::optional<OpenedFile> file = catalog.openFile(name, error);
    EXPECT_EQ(file.has_value(), opens);
    EXPECT_EQ(error.empty(), opens) << error;
    if (!opens) {
      EXPECT_NE(error.find(name), std::string::npos) << error;
    }
  }
}

TEST(TimeText, IsDayMonthYearAndTimeOfDayInLocalTime) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned. Later on,
  // the pointer itself is only compared with null.
  const std::string previous = saved != nullptr ? saved : "";
  // POSIX zone strings count westwards, so MSK-3 lies three hours ahead of UTC: 22:13:20 becomes
  // 01:13:20 on the next day.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "14.11.2023 22:13:20"},
      {"MSK-3", "15.11.2023 01:13:20"},
  };
  for (const auto& [zone, expected] : zones) {
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again, since a conversion to local time need not do so by
    // itself.
    tzset();
    EXPECT_EQ(localTimeText(1700000000), expected) << zone;
  }
  // The comma operator runs the three steps in order, so the zone is in force before the
  // conversion. The moment is one second before the year 2000 in UTC.
  EXPECT_EQ((setenv("TZ", "UTC0", 1), tzset(), localTimeText(946684799)), "31.12.1999 23:59:59");
  // An unset TZ is not the same as an empty one, so it has to be removed rather than set to "".
  // The checks above use EXPECT, which lets this restoring run even after a failure.
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace loader::server
