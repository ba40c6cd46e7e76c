// update-server: publishes a directory of client files to the loader.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "release_commands.h"
#include "request_route.h"
#include "static_export.h"
#include "update_server.h"

namespace {

constexpr const char* usage =
    "Usage: update-server --root DIR [options]\n"
    "       update-server --store STORE [options]\n"
    "Publishes the regular files under DIR, or the newest release recorded in STORE, to the\n"
    "update loader.\n"
    "\n"
    "  --root DIR            directory whose files are offered\n"
    "  --store STORE         release store whose newest release is offered, with its signed\n"
    "                        list (instead of --root); a release recorded or renewed there is\n"
    "                        served from the next request on\n"
    "  --listen HOST:PORT    address and port to listen on (default 127.0.0.1:8080): an IPv4\n"
    "                        address, or an IPv6 one in brackets ([::1]:8080; [::]:8080 takes\n"
    "                        IPv4 clients too); port 0 picks a free one; repeat to listen on\n"
    "                        several\n"
    "  --prefix PATH         serve under a path, for loaders whose server address has one\n"
    "                        (\"host:port/PATH\"); without it the loader's address names no path\n"
    "  --tls-cert FILE       PEM certificate chain; serve HTTPS (with --tls-key)\n"
    "  --tls-key FILE        PEM private key of the certificate\n"
    "  --options FILE        names of optional files, one relative name per line (with --root;\n"
    "                        a store's releases carry them from their recording)\n"
    "  --record FILE         append every request head to FILE\n"
    "  --max-connections N   connections served at once (default 256); more wait in the\n"
    "                        listen queue until one ends\n"
    "  --head-timeout SEC    time a client has for the TLS handshake and its whole request\n"
    "                        head together (default 10)\n"
    "  --help                show this text\n"
    "\n"
    "Prints \"listening on HOST:PORT\" on standard output for each address once it accepts\n"
    "connections, logs one line per request on standard error, stops cleanly on SIGINT or\n"
    "SIGTERM, and on SIGHUP loads the certificate and key files again (connections in flight\n"
    "keep the old ones; files that do not load leave the old ones in use).\n"
    "\n"
    "Usage: update-server export (--root DIR | --store STORE) --out OUT [options]\n"
    "Writes every reply the server would send for DIR, or for STORE's newest release (with\n"
    "OUT/ReleaseList, its signed list), into the new folder OUT, with an nginx server block\n"
    "(OUT/nginx.conf) that publishes them to the loader.\n"
    "\n"
    "  --root DIR, --store STORE, --options FILE, --tls-cert FILE, --tls-key FILE   as above\n"
    "  --out OUT             folder to write; must be new or empty\n"
    "  --listen LISTEN       nginx's listen value, PORT, IPV4:PORT or [IPV6]:PORT (default 80);\n"
    "                        [::]:PORT listens on every address of both families; repeat for\n"
    "                        several\n"
    "\n"
    "Signed releases (a loader built with -DLOADER_RELEASE_KEYS installs only these):\n"
    "\n"
    "Usage: update-server keygen --key FILE\n"
    "Makes an Ed25519 key pair: the private key into the new file FILE (PKCS#8 PEM, mode\n"
    "0600, never over an existing file), the public key printed as\n"
    "\"LOADER_RELEASE_KEYS=<64 hex digits>\", the loader's build option.\n"
    "\n"
    "Usage: update-server record --store STORE --root DIR --key FILE [--release N]\n"
    "                            [--options FILE] [--expires-in DAYS]\n"
    "                            [--patch-releases N] [--patch-level L] [--patch-share PCT]\n"
    "                            [--patch-max-mib MIB]\n"
    "Records the files under DIR as release N of STORE (made when missing), signed with the\n"
    "key: each distinct content is stored once. N defaults to the newest release + 1 and\n"
    "must be above it. The list expires DAYS days after signing (default 7, at most 3650).\n"
    "A file that changed gets a zstd patch from each content it had in the last N releases\n"
    "(default 3; 0: no patches at all) and one from nothing, made at level L (default 19),\n"
    "each listed only when smaller than PCT percent of the file (default 50). Files and\n"
    "bases above MIB MiB get none (default and most 512).\n"
    "Prints \"recorded release N\".\n"
    "\n"
    "Usage: update-server renew --store STORE --key FILE [--expires-in DAYS] [--export OUT]...\n"
    "Signs the newest release's list again (same files, same number) with a new signing time\n"
    "and expiry, and replaces STORE's copy and each export OUT's ReleaseList (OUT must hold\n"
    "that release). Run it daily, well within the expiry. Prints \"renewed release N\".\n"
    "\n"
    "The key file must be readable by its owner alone, and is refused inside STORE, DIR, an\n"
    "export or anything that looks like one.\n";

int exportMain(int argc, char** argv) {
  loader::server::ExportOptions options;
  std::vector<loader::server::ExportListen> listens;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view argument = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "update-server export: %s needs a value\n%s", argv[i], usage);
      return 2;
    }
    const std::string value = argv[i + 1];
    if (argument == "--root") {
      options.root = value;
    } else if (argument == "--store") {
      options.store = value;
    } else if (argument == "--out") {
      options.out = value;
    } else if (argument == "--options") {
      options.optionsFile = value;
    } else if (argument == "--listen") {
      const std::optional<loader::server::ExportListen> listen =
          loader::server::parseExportListen(value);
      if (!listen) {
        std::fprintf(stderr,
                     "update-server export: --listen wants PORT, IPV4:PORT or [IPV6]:PORT with a "
                     "port of 1 to 65535, got %s\n",
                     value.c_str());
        return 2;
      }
      listens.push_back(*listen);
    } else if (argument == "--tls-cert") {
      options.tlsCertificate = value;
    } else if (argument == "--tls-key") {
      options.tlsKey = value;
    } else {
      std::fprintf(stderr, "update-server export: unknown option %s\n%s", argv[i], usage);
      return 2;
    }
  }
  if (options.root.empty() == options.store.empty() || options.out.empty()) {
    std::fprintf(stderr,
                 "update-server export: --out and one of --root and --store are required\n%s",
                 usage);
    return 2;
  }
  if (!options.store.empty() && !options.optionsFile.empty()) {
    std::fprintf(stderr,
                 "update-server export: --options belongs to record; a store's releases carry "
                 "their optional files\n");
    return 2;
  }
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    std::fprintf(stderr, "update-server export: --tls-cert and --tls-key go together\n");
    return 2;
  }
  if (!listens.empty()) options.listen = listens;
  std::string error;
  if (!loader::server::writeExport(options, error)) {
    std::fprintf(stderr, "update-server export: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// A decimal number within [lowest, highest], digits only.
std::optional<unsigned long> parseCount(const std::string& text, unsigned long lowest,
                                        unsigned long highest) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
  if (number < lowest || number > highest) return std::nullopt;
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "export") return exportMain(argc, argv);
  if (argc > 1) {
    const std::string_view command = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "keygen") return loader::server::keygenCommand(rest);
    if (command == "record") return loader::server::recordCommand(rest);
    if (command == "renew") return loader::server::renewCommand(rest);
  }
  loader::server::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "update-server: %s needs a value\n%s", argv[i], usage);
      return 2;
    }
    const std::string value = argv[++i];
    if (argument == "--root") {
      options.root = value;
    } else if (argument == "--store") {
      options.store = value;
    } else if (argument == "--listen") {
      const std::optional<loader::server::ListenAddress> address =
          loader::server::parseListenAddress(value);
      if (!address) {
        std::fprintf(stderr, "update-server: --listen wants HOST:PORT or [IPV6]:PORT, got %s\n",
                     value.c_str());
        return 2;
      }
      options.listen.push_back(*address);
    } else if (argument == "--prefix") {
      options.prefix = loader::server::normalizePrefix(value);
    } else if (argument == "--tls-cert") {
      options.tlsCertificate = value;
    } else if (argument == "--tls-key") {
      options.tlsKey = value;
    } else if (argument == "--options") {
      options.optionsFile = value;
    } else if (argument == "--record") {
      options.recordFile = value;
    } else if (argument == "--max-connections") {
      const std::optional<unsigned long> number = parseCount(value, 1, 100000);
      if (!number) {
        std::fprintf(stderr, "update-server: --max-connections wants 1 to 100000, got %s\n",
                     value.c_str());
        return 2;
      }
      options.maxConnections = *number;
    } else if (argument == "--head-timeout") {
      const std::optional<unsigned long> number = parseCount(value, 1, 3600);
      if (!number) {
        std::fprintf(stderr, "update-server: --head-timeout wants 1 to 3600 seconds, got %s\n",
                     value.c_str());
        return 2;
      }
      options.headLimitMs = static_cast<int32_t>(*number * 1000);
    } else {
      std::fprintf(stderr, "update-server: unknown option %s\n%s", argv[i - 1], usage);
      return 2;
    }
  }
  if (options.root.empty() == options.store.empty()) {
    std::fprintf(stderr, "update-server: one of --root and --store is required\n%s", usage);
    return 2;
  }
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    std::fprintf(stderr, "update-server: --tls-cert and --tls-key go together\n");
    return 2;
  }

  // The signals are taken by sigwait below, never by an arbitrary thread; a peer that closes
  // early must not kill the process through SIGPIPE.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);

  loader::server::UpdateServer server(options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "update-server: %s\n", error.c_str());
    return 1;
  }
  for (const loader::server::ListenAddress& address : server.listening()) {
    std::printf("listening on %s\n", loader::server::listenAddressText(address).c_str());
  }
  std::fflush(stdout);

  std::thread serving([&server] { server.run(); });
  int received = 0;
  // Certificate tools send SIGHUP after a renewal.
  for (;;) {
    if (sigwait(&handled, &received) != 0) continue;
    if (received != SIGHUP) break;
    if (!server.usesTls()) {
      std::fputs("update-server: SIGHUP: no certificate to reload\n", stderr);
    } else if (server.reloadTls(error)) {
      std::fputs("update-server: SIGHUP: certificate and key reloaded\n", stderr);
    } else {
      std::fprintf(stderr, "update-server: SIGHUP: keeping the certificate and key in use: %s\n",
                   error.c_str());
    }
    error.clear();
  }
  std::fprintf(stderr, "update-server: stopping on %s\n", strsignal(received));
  server.stop();
  serving.join();
  return 0;
}
