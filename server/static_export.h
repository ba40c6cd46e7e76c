#pragma once
// The static export: every reply update-server would send for a root, written once as plain
// files, with an nginx server block that hands them to the loader. Any web server or CDN in
// front of such a directory then publishes the client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loader::server {

// One nginx "listen" value.
struct ExportListen {
  std::string host;  // empty for a port alone; an IPv4 or IPv6 address (without brackets)
  uint16_t port = 80;
};

// "PORT", "IPv4:PORT" or "[IPv6]:PORT" with a port of 1 to 65535; none for anything else,
// which nginx would refuse or read as something else.
std::optional<ExportListen> parseExportListen(std::string_view text);

struct ExportOptions {
  std::string root;            // the folder of client files, or:
  std::string store;           // a release store, whose newest release is exported
  std::string out;             // must not exist yet, or be empty
  std::string optionsFile;     // names of optional files, as for the server
  // nginx's "listen" values, one line each; "[::]:PORT" stands for every address of both
  // families (a line for IPv4 and one for IPv6).
  std::vector<ExportListen> listen = {ExportListen{}};
  std::string tlsCertificate;  // with tlsKey: the block serves HTTPS
  std::string tlsKey;
};

// Where the export keeps what it writes, relative to its directory.
inline constexpr std::string_view exportedFileList = "ClientFiles";
inline constexpr std::string_view exportedFilesFolder = "files";
inline constexpr std::string_view exportedNoSuchFile = "no-such-file";
inline constexpr std::string_view exportedServerBlock = "nginx.conf";
// The release-list reply of an export of a store, which `update-server renew --export`
// replaces.
inline constexpr std::string_view exportedReleaseList = "ReleaseList";
// The patches of an export of a store: each patch's download reply under its SHA-256 (64
// lowercase hexadecimal digits), and the reply for any other.
inline constexpr std::string_view exportedPatchesFolder = "patches";
inline constexpr std::string_view exportedNoSuchPatch = "no-such-patch";

// The name a file's reply is stored under: its "FileName" exactly as the loader puts it into
// the download request, so that the web server can look the query value up unchanged. The
// loader escapes each byte on its own, as this does; none when the result could not be one
// file name in one folder (empty, ".", "..", or longer than a name may be).
std::optional<std::string> exportedReplyName(std::string_view fileName);

// The nginx server block for an export in the absolute directory `directory`.
std::string nginxServerBlock(const ExportOptions& options, std::string_view directory);

// Writes the export; false with a message. Files that cannot be carried (empty, too large)
// get the error reply the server would send for them.
bool writeExport(const ExportOptions& options, std::string& error);

}  // namespace loader::server
