#include "static_export.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "file_catalog.h"
#include "base/manifest_encoder.h"
#include "release_store.h"
#include "http/request_text.h"
#include "reply_body.h"
#include "update_server.h"

namespace loader::server {

namespace {

// The longest name most file systems take for one folder entry.
constexpr size_t longestName = 255;

// Why `path` cannot be written into the server block; empty when it can. nginx expands
// variables inside quotes too and has no escape for "$": a folder named "$http_x_r" would
// make the root whatever a request's header says. Control characters have no place in a
// configuration line either.
std::string unwritablePathReason(std::string_view path) {
  if (path.find('$') != std::string_view::npos) {
    return "holds \"$\", which nginx would expand as a variable";
  }
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "holds a control character";
  }
  return std::string();
}

// A text as one quoted nginx parameter: the configuration reader takes \" and \\ in quotes
// (and would read "\t" or "\n" as a tab or a line feed), and ";", "{" and "}" are plain
// characters there. "$" is kept out by unwritablePathReason.
std::string quotedForNginx(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view first, int contentFd,
                    uint64_t contentSize, std::string_view last, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(first.data(), static_cast<std::streamsize>(first.size()));
  std::vector<char> block(1 << 20);
  for (uint64_t done = 0; out && done < contentSize;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(contentSize - done, block.size()));
    const ssize_t got = pread(contentFd, block.data(), chunk, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = "cannot read the whole of the file behind " + path.filename().string() +
              " (it changed while being exported?)";
      return false;
    }
    out.write(block.data(), got);
    done += static_cast<uint64_t>(got);
  }
  out.write(last.data(), static_cast<std::streamsize>(last.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string asFileListBody(const std::vector<FileListEntry>& entries) {
  const ManifestBody body = encodeFileList(entries);
  return std::string(body.begin(), body.end());
}

bool writeBody(const std::filesystem::path& path, std::string_view body, std::string& error) {
  return writeWholeFile(path, body, -1, 0, std::string_view(), error);
}

}  // namespace

std::optional<ExportListen> parseExportListen(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const unsigned long port = std::stoul(std::string(text));
    if (port == 0 || port > 65535) return std::nullopt;
    return ExportListen{std::string(), static_cast<uint16_t>(port)};
  }
  // Port 0 is the server's "any free port"; nginx has no such thing.
  const std::optional<ListenAddress> address = parseListenAddress(text);
  if (!address || address->port == 0) return std::nullopt;
  return ExportListen{address->host, address->port};
}

std::optional<std::string> exportedReplyName(std::string_view fileName) {
  // Each byte widened on its own, so that the loader's own escaping decides the name.
  Text widened;
  widened.reserve(fileName.size());
  for (const char c : fileName) widened.push_back(static_cast<unsigned char>(c));
  const Text escaped = escapeQueryValue(widened);
  std::string name;
  name.reserve(escaped.size());
  for (const char16_t unit : escaped) name.push_back(static_cast<char>(unit));
  if (name.empty() || name == "." || name == ".." || name.size() > longestName ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

std::string nginxServerBlock(const ExportOptions& options, std::string_view directory) {
  const bool tls = !options.tlsCertificate.empty();
  std::string block =
      "# The Tarvik client exported by update-server: every reply the loader can get, as\n"
      "# plain files. Include this in nginx's http block (or copy the server block into it).\n"
      "server {\n";
  const std::string ssl = tls ? " ssl" : "";
  for (const ExportListen& listen : options.listen) {
    const std::string port = std::to_string(listen.port);
    // nginx binds "[::]" to IPv6 alone, so both families need a line each.
    if (listen.host.empty() || listen.host == "::") block += "    listen " + port + ssl + ";\n";
    if (!listen.host.empty()) {
      block += "    listen " + listenAddressText({listen.host, listen.port}) + ssl + ";\n";
    }
  }
  if (tls) {
    block += "    ssl_certificate " + quotedForNginx(options.tlsCertificate) + ";\n";
    block += "    ssl_certificate_key " + quotedForNginx(options.tlsKey) + ";\n";
    block += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  }
  block += "    root " + quotedForNginx(directory) + ";\n";
  block +=
      "    # The loader accepts no other content type and asks for no compressed reply. It\n"
      "    # continues a broken download with Range and If-Range, which nginx answers from\n"
      "    # these files as they are (206, its ETag and Last-Modified).\n"
      "    types { }\n"
      "    default_type rawxml;\n"
      "    gzip off;\n"
      "\n"
      "    # The first \"FileName\" of a download request, raw, from the request line itself:\n"
      "    # the loader leaves \"#\" unescaped, and nginx ends its own arguments there. (Taken\n"
      "    # here rather than in the location, where \"if\" would lose its try_files.)\n"
      "    set $tarvik_file \"\";\n"
      "    if ($request_uri ~ \"^[^?]*\\?([^&]*&)*?FileName=(?<tarvik_name>[^&]*)\") {\n"
      "        set $tarvik_file $tarvik_name;\n"
      "    }\n"
      "\n"
      + (options.store.empty()
             ? std::string()
             : "    # The first \"Patch\" of a patch request, when it is a SHA-256 (64 lowercase\n"
               "    # hexadecimal digits) and nothing else: no other value names a file here.\n"
               "    set $tarvik_patch \"none\";\n"
               "    if ($request_uri ~ \"^[^?]*\\?([^&]*&)*?Patch=(?<tarvik_hex>[0-9a-f]{64})(&|#|$)\") {\n"
               "        set $tarvik_patch $tarvik_hex;\n"
               "    }\n"
               "\n") +
      "    # The loader asks for /project~ClientFiles when its server address has no path and\n"
      "    # for PATH~project/ClientFiles when it has one; any PATH is served.\n"
      "    location ~ \"^/project~ClientFiles$|~project/ClientFiles$\" {\n"
      "        try_files /" +
      std::string(exportedFileList) +
      " =404;\n"
      "    }\n"
      "\n"
      + (options.store.empty()
             ? std::string()
             : "    # The signed list of the release, which `update-server renew --export`\n"
               "    # replaces as it renews the signature.\n"
               "    location ~ \"^/project~ReleaseList$|~project/ReleaseList$\" {\n"
               "        try_files /" + std::string(exportedReleaseList) + " =404;\n"
               "    }\n"
               "\n"
               "    # The patches the release lists, by their SHA-256; any other value gets the\n"
               "    # error reply the loader takes as \"no patch\".\n"
               "    location ~ \"^/project~downloadPatch$|~project/downloadPatch$\" {\n"
               "        try_files /" + std::string(exportedPatchesFolder) + "/$tarvik_patch /" +
                   std::string(exportedNoSuchPatch) + " =404;\n"
               "    }\n"
               "\n") +
      "    # The reply files are named by \"FileName\" as the loader escapes it, so the raw\n"
      "    # value is looked up as it came. A name with \"/\" or a control character, or \".\"\n"
      "    # or \"..\", was never written and cannot reach outside the folder; any other\n"
      "    # unknown name gets the error reply the loader shows.\n"
      "    location ~ \"^/project~downloadFile$|~project/downloadFile$\" {\n"
      "        if ($tarvik_file !~ \"^[^/\\x00-\\x1f\\x7f]+$\") {\n"
      "            return 404;\n"
      "        }\n"
      "        if ($tarvik_file ~ \"^\\.\\.?$\") {\n"
      "            return 404;\n"
      "        }\n"
      "        try_files /" +
      std::string(exportedFilesFolder) + "/$tarvik_file /" + std::string(exportedNoSuchFile) +
      " =404;\n"
      "    }\n"
      "\n"
      "    location / {\n"
      "        return 404;\n"
      "    }\n"
      "}\n";
  return block;
}

bool writeExport(const ExportOptions& options, std::string& error) {
  // What each file's reply is made from: a file under the root, or the store's object.
  struct Source {
    FileListEntry listed;
    std::function<std::optional<OpenedFile>(std::string&)> open;
  };
  std::vector<Source> sources;
  std::optional<FileCatalog> catalog;
  std::optional<ReleaseStore> store;
  std::shared_ptr<const StoredRelease> release;
  if (!options.store.empty()) {
    store.emplace(options.store);
    if (!store->open(error) || !(release = store->newest(error))) return false;
    for (const ReleaseFile& file : release->list.files) {
      sources.push_back(Source{
          FileListEntry{file.fileName, file.options, file.version, file.time, file.size},
          [&store, &file](std::string& problem) { return store->openObject(file, problem); }});
    }
  } else {
    std::set<std::string> optionalNames;
    if (!options.optionsFile.empty()) {
      std::ifstream file(options.optionsFile, std::ios::binary);
      if (!file) {
        error = "cannot read the options file " + options.optionsFile;
        return false;
      }
      const std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      optionalNames = parseOptionalNames(text);
    }
    catalog.emplace(options.root, std::move(optionalNames));
    if (!catalog->open(error)) return false;
    for (const CatalogEntry& entry : catalog->list()) {
      sources.push_back(Source{
          FileListEntry{entry.fileName, entry.options, std::to_string(entry.version), entry.time,
                        std::to_string(entry.size)},
          [&catalog, name = entry.fileName](std::string& problem) {
            return catalog->openFile(name, problem);
          }});
    }
  }
  // A release goes into a folder of its own: replies left over from another one would be
  // served as if they belonged to this one.
  namespace fs = std::filesystem;
  std::error_code failure;
  const fs::path out = fs::absolute(options.out, failure);
  if (failure || (fs::exists(out, failure) && !fs::is_empty(out, failure))) {
    error = "the output folder " + options.out + " must be new or empty";
    return false;
  }
  // nginx reads relative paths from its own prefix, not from where the export ran.
  ExportOptions absolute = options;
  if (!absolute.tlsCertificate.empty()) {
    absolute.tlsCertificate = fs::absolute(options.tlsCertificate, failure).string();
    if (!failure) absolute.tlsKey = fs::absolute(options.tlsKey, failure).string();
    if (failure) {
      error = "cannot tell where the TLS certificate and key are: " + failure.message();
      return false;
    }
  }
  const std::pair<const char*, std::string> configured[] = {
      {"the output folder", out.string()},
      {"the TLS certificate", absolute.tlsCertificate},
      {"the TLS key", absolute.tlsKey},
  };
  for (const auto& [what, path] : configured) {
    const std::string reason = unwritablePathReason(path);
    if (!reason.empty()) {
      error = std::string(what) + " " + path + " " + reason + "; choose a path without it";
      return false;
    }
  }
  fs::create_directories(out / exportedFilesFolder, failure);
  if (failure) {
    error = "cannot create " + (out / exportedFilesFolder).string() + ": " + failure.message();
    return false;
  }

  // The patches before the lists too; each once, however many files share it.
  if (release) {
    fs::create_directories(out / exportedPatchesFolder, failure);
    if (failure) {
      error = "cannot create " + (out / exportedPatchesFolder).string() + ": " + failure.message();
      return false;
    }
    std::set<std::string> written;
    for (const ReleaseFile& file : release->list.files) {
      for (const ReleasePatch& patch : file.patches) {
        const std::string name = hexText(std::span<const uint8_t>(patch.patchSha256));
        if (!written.insert(name).second) continue;
        const std::optional<OpenedFile> stored = store->openPatch(patch, error);
        if (!stored) return false;
        const DataFraming framing = dataFraming(static_cast<uint32_t>(stored->size));
        if (!writeWholeFile(out / exportedPatchesFolder / name, framing.before,
                            stored->handle.get(), stored->size, framing.after, error)) {
          return false;
        }
      }
    }
    if (!writeBody(out / exportedNoSuchPatch, errorBody("No such patch on the update server"),
                   error)) {
      return false;
    }
  }

  std::vector<FileListEntry> listed;
  for (const Source& source : sources) {
    const std::string& fileName = source.listed.fileName;
    const std::optional<std::string> name = exportedReplyName(fileName);
    if (!name) {
      error = "the file name cannot be exported as one reply file: " + fileName;
      return false;
    }
    const fs::path target = out / exportedFilesFolder / *name;
    std::string problem;
    const std::optional<OpenedFile> file = source.open(problem);
    // A signed release is exported whole or not at all: a reply of an error in place of a
    // file would only be refused by every loader with the key.
    if (!file && release) {
      error = problem;
      return false;
    }
    if (file) problem = unsendableReason(fileName, file->size);
    const bool written =
        problem.empty()
            ? [&] {
                const DataFraming framing = dataFraming(static_cast<uint32_t>(file->size));
                return writeWholeFile(target, framing.before, file->handle.get(), file->size,
                                      framing.after, error);
              }()
            : writeBody(target, errorBody(problem), error);
    if (!written) return false;
    listed.push_back(source.listed);
  }
  // The lists last of the replies: a web server already pointed here never lists a file
  // whose reply is still missing.
  if (!writeBody(out / exportedNoSuchFile, errorBody("No such file on the update server"),
                 error) ||
      (release && !writeBody(out / exportedReleaseList, releaseListReply(release->listBytes),
                             error)) ||
      !writeBody(out / exportedFileList, asFileListBody(listed), error)) {
    return false;
  }
  std::ofstream block(out / exportedServerBlock, std::ios::binary | std::ios::trunc);
  block << nginxServerBlock(absolute, out.string());
  block.close();
  if (!block) {
    error = "cannot write " + (out / exportedServerBlock).string();
    return false;
  }
  return true;
}

}  // namespace loader::server
