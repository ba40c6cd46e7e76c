// Writes the seed inputs that come from the loader's own code: replies as the update server
// sends them and a minimal executable image. make_corpus.sh adds what other tools make.
// Usage: fuzz_seed_writer DIR   (writes DIR/<target>/<seed>)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "tiny_pe.h"  // tests/support: the signing tests' image
#include "base/manifest_encoder.h"
#include "support/versioned_pe.h"  // the version tests' images

namespace fs = std::filesystem;
using loader::Bytes;

namespace {

fs::path root;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

Bytes bytesOf(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

// Bodies as the update server sends them, and a few shapes it never sends but a peer could.
std::vector<Bytes> bodies() {
  using loader::FileListEntry;
  using loader::ManifestTree;
  const FileListEntry entries[] = {
      {"tarvik.exe", "0", "5021403", "01.02.2023 10:20:30", "4000000"},
      {"bin\\basewin.pkg", "", "1020304", "31.12.2023 23:59:59", "52"},
      {"\xe4\xee\xea.txt", "1", "", "", "7"},
  };
  const std::vector<uint8_t> content = loader::testing::tinyPe();
  ManifestTree nested{.name = "root", .value = "", .data = {}, .attributes = {"Size=3"}, .children = {}};
  ManifestTree* level = &nested;
  for (int i = 0; i < 6; ++i) {
    level->children.push_back({.name = "n", .value = "v", .data = {}, .attributes = {"a=b=c", "=x", "abc", "Size=-2"}, .children = {}});
    level = &level->children.back();
  }
  level->children.push_back({.name = "d", .value = "", .data = "hello", .attributes = {}, .children = {}});
  return {
      bytesOf(loader::encodeFileList(entries)),
      bytesOf(loader::encodeFileContent(content)),
      bytesOf(loader::encodeError("\xcd\xe5\xf2 \xf4\xe0\xe9\xeb\xe0")),
      bytesOf(loader::encodeManifest(nested)),
      Bytes(),
  };
}

Bytes reply(const Bytes& status, const Bytes& body, const Bytes& extraHeaders = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: rawxml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// The read target takes its block sizes and stop point from the last bytes of its input;
// zeros there mean: first buffer 1024 bytes, no stop, no chosen blocks.
Bytes readSeed(const Bytes& reply, const Bytes& control = Bytes(3, '\0')) {
  return reply + control;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];

  const Bytes body(300, 'b');
  const Bytes replies[] = {
      reply("200 OK", body),
      reply("200 OK", ""),
      reply("404 Not Found", "missing"),
      reply("407 Proxy Authentication Required", "", "Proxy-Authenticate: Basic\r\n"),
      reply("200 OK", body, "Server: update-server\r\nConnection: keep-alive\r\n"),
      "HTTP/1.1 200 OK\r\ncontent-length:  12abc\r\nCONTENT-TYPE:   rawxml; charset=x\r\n\r\n"
      "0123456789ab",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.0 500 " + Bytes(1500, 'r') + "\r\n\r\n",
      reply("200 OK", Bytes(5000, 'x'), "X-Long: " + Bytes(2000, 'h') + "\r\n"),
  };
  int n = 0;
  for (const Bytes& r : replies) {
    const std::string name = "reply" + std::to_string(n++);
    write("reply_head", name, r);
    write("reply_read", name, readSeed(r));
  }
  // The first reply in small blocks (sizes are two bytes each, from the end), stopping late.
  write("reply_read", "blocks", readSeed(replies[0], Bytes("\x10\x00\x20\x00\x03\x03\x08\x00", 8)));

  n = 0;
  for (const Bytes& b : bodies()) {
    const std::string name = "body" + std::to_string(n++);
    write("reply_decoder", name, b);
    // The fuzzer's choices are taken from the end: one zero byte asks for no blocks.
    write("download_body", name, b + Bytes(1, '\0'));
    const Bytes r = reply("200 OK", b);
    write("reply_head", name, r);
    write("reply_read", name, readSeed(r));
  }

  // File-list times as UTF-16LE text.
  const char* times[] = {"01.02.2023 10:20:30", "31.12.2023 23:59:59", "1.2.2020", "",
                         "29.02.2024 00:00:00", " 7. 8.1999\t1:2:3"};
  n = 0;
  for (const char* time : times) {
    Bytes wide;
    for (const char* c = time; *c; ++c) wide += Bytes{*c, '\0'};
    write("time_text", "time" + std::to_string(n++), wide);
  }

  // File names as a server might send them, UTF-16LE.
  const char16_t* names[] = {u"tarvik.exe", u"bin\\basewin.pkg", u"..\\..\\x.dll", u"sub/x.dll",
                             u"C:x.dll", u"/etc/passwd", u"\u0434\u043e\u043a.txt", u"a\\\\b//c"};
  n = 0;
  for (const char16_t* name : names) {
    Bytes wide;
    for (const char16_t* c = name; *c; ++c) wide += Bytes{char(*c & 0xff), char(*c >> 8)};
    write("file_name", "name" + std::to_string(n++), wide);
  }

  // Release lists before their signature line (the target signs them itself).
  const Bytes digest(64, 'a');
  const Bytes header =
      "tarvik-release-list\t1\nrelease\t42\nsigned\t2027-01-01T03:00:00Z\n"
      "expires\t2027-01-08T03:00:00Z\n";
  write("release_list", "list0",
        header + "file\ta.dll\t\t5021403\t01.01.2027 03:00:00\t12\t12\t" + digest + "\n" +
            "file\tbin\\b%25%0D\xc0.txt\t1\t0\tt\t77\t77\t" + digest + "\n" +
            "patch\tbin\\b.txt\tfrom\t" + digest + "\n");
  write("release_list", "list1", header);
  write("release_list", "dup", header + "file\ta\t\t1\tt\t1\t1\t" + digest + "\n" +
                                   "file\tx/a\t\t1\tt\t1\t1\t" + digest + "\n");

  // Settings files; the INI target takes section, key, value and a second key first, each
  // ended by a backslash and one more character.
  const Bytes ini = "[server]\r\naddress=https://update.tarvik.local/path\r\nport = 8081\r\n"
                    "[proxy]\r\nenabled=1\r\nserver=proxy:3128\r\nparams=\"dXNlcjpwYXNz\"\r\n";
  const Bytes iniKeys = "server\\;address\\;host:1\\;proxy\\;params\\;";
  write("ini_reader", "ini0", iniKeys + ini);
  write("ini_reader", "ini1", iniKeys + "\xef\xbb\xbf[SERVER]\naddress\n; note\n[proxy]\renabled=0");
  write("ini_reader", "ini2", iniKeys + Bytes("\xff\xfe[\0s\0]\0\r\0\n\0k\0=\0v\0", 18));
  write("base64", "token", "user:pass\\;\t =\\;dXNlcjpw YXNz==\r\n");

  // Server addresses, UTF-16LE after the earlier address the target reads first.
  const char16_t* addresses[] = {u"update.tarvik.local", u"host:8081", u"host:8081/path/x",
                                 u"https://update.tarvik.local/p?q#f", u"http://u:p@[::1]:80/",
                                 u"ftp://h", u"https://:443/x"};
  n = 0;
  for (const char16_t* address : addresses) {
    Bytes wide = "https://old\\;";
    for (const char16_t* c = address; *c; ++c) wide += Bytes{char(*c & 0xff), char(*c >> 8)};
    write("server_address", "address" + std::to_string(n++), wide);
  }

  // Requests as the loader sends them, and a few no loader sends.
  const Bytes requests[] = {
      "GET /project~ClientFiles?LicGUID=Vantrel-0123&Version=1000001 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\n\r\n",
      "GET /p~project/downloadFile?LicGUID=Vantrel-0123&FileName=bin%2fx%20y.dll HTTP/1.1\r\n"
      "Host: h:1\r\n\r\n",
      "GET http://h:1/project~downloadFile?FileName=..%2f..%2fetc%2fpasswd HTTP/1.0\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01",
  };
  n = 0;
  for (const Bytes& request : requests) {
    write("server_request", "request" + std::to_string(n++), "/p\\;" + request);
  }

  write("pe", "tiny.exe", bytesOf(loader::testing::tinyPe()));
  const loader::testing::TinyPeOptions versioned[] = {
      {}, {.plus = true}, {.otherTypesFirst = true}, {.codeSectionFirst = true}};
  n = 0;
  for (const auto& options : versioned) {
    write("pe", "versioned" + std::to_string(n++) + ".exe",
          bytesOf(loader::testing::buildTinyPe(options).bytes));
  }
  return 0;
}
