/*
 * Carries out the keygen, record and renew commands. Each one turns its arguments into a
 * CommandLine, checks the values, asks keyPlacementProblem whether the key lies in a published
 * place, and only then creates or opens the key file; record and renew pass the loaded key on to
 * recordRelease or renewRelease. Wrong arguments end with 2 before any path is examined, later
 * failures with 1.
 */
#include "release_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/sha256.h"
#include "release_key.h"
#include "release_store.h"
#include "static_export.h"

namespace loader::server {

namespace {

namespace fs = std::filesystem;

// The path with every link and ".." resolved as far as it exists.
std::optional<fs::path> resolved(const std::string& path) {
  // Made absolute first because weakly_canonical may leave a relative path relative when its first
  // part does not exist, and isInside needs two full paths to compare. The weak form accepts a
  // missing tail, which keygen needs for a key file still to be created.
  std::error_code failure;
  fs::path absolute = fs::absolute(path, failure);
  if (failure) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(absolute, failure);
  if (failure) return std::nullopt;
  return canonical;
}

// Compares whole path parts, not characters: /srv/store-old is not inside /srv/store, as the parts
// "store-old" and "store" differ. A path counts as inside itself. Both paths must have come
// through resolved(), since links and ".." are not looked at here.
bool isInside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A folder that holds what this program serves: a store, or an export.
bool looksServed(const fs::path& folder) {
  std::error_code failure;
  // Both entries of a pair are needed, so a folder that merely has a subfolder named objects does
  // not count. The overloads taking an error code answer false for a missing path instead of
  // throwing.
  const bool store = fs::is_directory(folder / "objects", failure) &&
                     fs::is_directory(folder / "releases", failure);
  const bool exported = fs::is_regular_file(folder / std::string(exportedFileList), failure) &&
                        fs::is_regular_file(folder / std::string(exportedServerBlock), failure);
  return store || exported;
}

// A decimal number within [lowest, highest], digits only, no leading zero.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t lowest, uint64_t highest) {
  // Twenty digits is the length of UINT64_MAX, 18446744073709551615; without leading zeros,
  // anything longer cannot fit. A lone "0" passes, as --patch-releases needs.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0') ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit of 5 passes, since (UINT64_MAX - 5) / 10 is that same value; a 6
    // lowers the bound to 1844674407370955160 and gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

// The key for signing: an Ed25519 PKCS#8 PEM file that only its owner can read.
std::optional<ReleaseKey> loadKey(const std::string& path, std::string& error) {
  // O_NOFOLLOW refuses a link as the last part of the path. The checks below use fstat on this
  // open descriptor, so they describe the very file that is read even if the path is changed
  // meanwhile.
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat facts {};
  if (!file.valid() || fstat(file.get(), &facts) != 0) {
    error = "cannot open the key " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // A directory can be opened for reading too, so the type is checked; the limit of 64 KiB is
  // applied before a buffer of the file's size is made.
  if (!S_ISREG(facts.st_mode) || facts.st_size > 64 * 1024) {
    error = "the key " + path + " is no key file";
    return std::nullopt;
  }
  // 077 covers every right of group and others: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((facts.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(facts.st_mode & 07777));
    error = "the key " + path + " can be read by others (mode " + mode +
            "): only its owner may read it (chmod 600)";
    return std::nullopt;
  }
  std::string pem(static_cast<size_t>(facts.st_size), '\0');
  // A file that shrank since fstat gives fewer bytes and is refused, not parsed in part.
  if (pread(file.get(), pem.data(), pem.size(), 0) != static_cast<ssize_t>(pem.size())) {
    error = "cannot read the key " + path;
    return std::nullopt;
  }
  std::optional<ReleaseKey> key = ReleaseKey::fromPem(pem, error);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!key) error = "the key " + path + ": " + error;
  return key;
}

// The values of options that take one, and the options that may come more than once.
struct CommandLine {
  std::vector<std::pair<std::string, std::string>> values;
  // Gives the last match, though for an option that may not repeat parseCommandLine leaves at most
  // one.
  std::optional<std::string> one(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [option, value] : values) {
      if (option == name) found = value;
    }
    return found;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& [option, value] : values) {
      if (option == name) found.push_back(value);
    }
    return found;
  }
};

// Every argument an option of `known` with a value; none with a message otherwise.
std::optional<CommandLine> parseCommandLine(const char* command,
                                            const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& known,
                                            const std::vector<std::string>& repeatable) {
  CommandLine line;
  // Options sit at even positions and values at odd ones, so whatever follows an option is its
  // value even if it starts with dashes. The name is checked before the value, so a stray last
  // word is called unknown rather than short of one.
  for (size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (std::find(known.begin(), known.end(), option) == known.end()) {
      std::fprintf(stderr, "update-server %s: unknown option %s (see update-server --help)\n",
                   command, option.c_str());
      return std::nullopt;
    }
    if (i + 1 >= arguments.size()) {
      std::fprintf(stderr, "update-server %s: %s needs a value\n", command, option.c_str());
      return std::nullopt;
    }
    // Runs before the pair is stored, so one() sees only earlier pairs and the first use of an
    // option passes.
    if (std::find(repeatable.begin(), repeatable.end(), option) == repeatable.end() &&
        line.one(option)) {
      std::fprintf(stderr, "update-server %s: %s is given twice\n", command, option.c_str());
      return std::nullopt;
    }
    line.values.emplace_back(option, arguments[i + 1]);
  }
  return line;
}

// None means that the message is already printed and the caller just returns 2; a missing option
// is no error and gives defaultExpiryDays.
std::optional<uint64_t> expiryDays(const char* command, const CommandLine& line) {
  const std::optional<std::string> days = line.one("--expires-in");
  if (!days) return defaultExpiryDays;
  const std::optional<uint64_t> number = parseNumber(*days, 1, 3650);
  if (!number) {
    std::fprintf(stderr, "update-server %s: --expires-in wants 1 to 3650 days, got %s\n", command,
                 days->c_str());
  }
  return number;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::string keyPlacementProblem(const std::string& keyPath,
                                const std::vector<std::string>& servedFolders) {
  const std::optional<fs::path> key = resolved(keyPath);
  if (!key) return "cannot tell where the key " + keyPath + " is";
  // A folder that cannot be resolved is reported as a problem, not passed over.
  for (const std::string& folder : servedFolders) {
    const std::optional<fs::path> served = resolved(folder);
    if (!served) return "cannot tell where " + folder + " is";
    if (isInside(*key, *served)) {
      return "the key " + keyPath + " is inside " + folder +
             ", which is published: keep the private key outside every served folder";
    }
  }
  // Climbs from the key's folder to the root, which is its own parent and would repeat forever
  // without the break. The break follows the test, so the root is examined too.
  for (fs::path folder = key->parent_path();; folder = folder.parent_path()) {
    if (looksServed(folder)) {
      return "the key " + keyPath + " is inside " + folder.string() +
             ", a release store or an export: keep the private key outside every served folder";
    }
    if (folder == folder.root_path() || folder.empty()) break;
  }
  return std::string();
}

int keygenCommand(const std::vector<std::string>& arguments) {
  const std::optional<CommandLine> line = parseCommandLine("keygen", arguments, {"--key"}, {});
  if (!line) return 2;
  const std::optional<std::string> path = line->one("--key");
  if (!path) {
    std::fputs("update-server keygen: --key FILE is required\n", stderr);
    return 2;
  }
  // No served folder is named for this command, so just the climb through the parent folders can
  // find a store or export here.
  const std::string placement = keyPlacementProblem(*path, {});
  if (!placement.empty()) {
    std::fprintf(stderr, "update-server keygen: %s\n", placement.c_str());
    return 1;
  }
  std::string error;
  const std::optional<ReleaseKey> key = ReleaseKey::generate(error);
  std::string pem = key ? key->privatePem() : std::string();
  if (!key || pem.empty()) {
    std::fprintf(stderr, "update-server keygen: %s\n",
                 error.empty() ? "cannot write the key as PEM" : error.c_str());
    return 1;
  }
  // Created new, never over an existing file (another key would be lost), never through
  // a link, and readable by its owner alone from its first byte on.
  platform::UniqueFd file(
      ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    std::fprintf(stderr, "update-server keygen: cannot create %s: %s\n", path->c_str(),
                 errno == EEXIST ? "it exists already (a key is never overwritten)"
                                 : std::strerror(errno));
    return 1;
  }
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool written = fchmod(file.get(), 0600) == 0;
  // write may take only part of the bytes, so rest shrinks by what was taken until it is empty. An
  // interrupted call is repeated; another error or a count of 0 ends the loop with written false.
  for (std::string_view rest = pem; written && !rest.empty();) {
    const ssize_t done = write(file.get(), rest.data(), rest.size());
    if (done < 0 && errno == EINTR) continue;
    written = done > 0;
    if (written) rest.remove_prefix(static_cast<size_t>(done));
  }
  std::fill(pem.begin(), pem.end(), '\0');
  written = written && fsync(file.get()) == 0;
  file.reset();
  // Syncing the file alone need not make its name survive a crash; that takes an fsync of the
  // folder holding it.
  const fs::path folder = fs::absolute(*path).parent_path();
  const platform::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!written || !directory.valid() || fsync(directory.get()) != 0) {
    std::fprintf(stderr, "update-server keygen: cannot write %s: %s\n", path->c_str(),
                 std::strerror(errno));
    // Removes the file created above, which would otherwise make the next keygen with this path
    // fail on O_EXCL.
    unlink(path->c_str());
    return 1;
  }
  // Printed only once the private key is synced, so a failed run yields no public key to build
  // into a loader.
  const std::array<uint8_t, 32> publicKey = key->publicKey();
  std::printf("LOADER_RELEASE_KEYS=%s\n",
              hexText(std::span<const uint8_t>(publicKey)).c_str());
  return 0;
}

int recordCommand(const std::vector<std::string>& arguments) {
  const std::optional<CommandLine> line = parseCommandLine(
      "record", arguments,
      {"--store", "--root", "--key", "--release", "--options", "--expires-in", "--patch-releases",
       "--patch-level", "--patch-share", "--patch-max-mib"},
      {});
  if (!line) return 2;
  RecordOptions options;
  const std::optional<std::string> store = line->one("--store"), root = line->one("--root"),
                                   keyPath = line->one("--key");
  if (!store || !root || !keyPath) {
    std::fputs("update-server record: --store, --root and --key are required\n", stderr);
    return 2;
  }
  options.store = *store;
  options.root = *root;
  options.optionsFile = line->one("--options").value_or(std::string());
  if (const std::optional<std::string> release = line->one("--release")) {
    options.release = parseNumber(*release, 1, UINT64_MAX);
    if (!options.release) {
      std::fprintf(stderr,
                   "update-server record: --release wants 1 to 18446744073709551615 without a "
                   "leading zero, got %s\n",
                   release->c_str());
      return 2;
    }
  }
  const std::optional<uint64_t> days = expiryDays("record", *line);
  if (!days) return 2;
  options.expiresInDays = *days;
  struct PatchOption {
    const char* name;
    uint64_t lowest, highest;
    const char* wants;
  };
  // The bounds are in the unit the user types, hence the shift from bytes to MiB for
  // --patch-max-mib.
  const PatchOption patchOptions[] = {
      {"--patch-releases", 0, 100, "0 (no patches) to 100 releases"},
      {"--patch-level", 1, 22, "a zstd level of 1 to 22"},
      {"--patch-share", 1, 100, "1 to 100 percent of the file"},
      {"--patch-max-mib", 1, largestPatchFileLimit >> 20, "1 to 512 MiB"},
  };
  for (const PatchOption& option : patchOptions) {
    const std::optional<std::string> text = line->one(option.name);
    // An option that was not given leaves the starting value in options.patches alone.
    if (!text) continue;
    const std::optional<uint64_t> value = parseNumber(*text, option.lowest, option.highest);
    if (!value) {
      std::fprintf(stderr, "update-server record: %s wants %s, got %s\n", option.name,
                   option.wants, text->c_str());
      return 2;
    }
    const std::string_view name = option.name;
    if (name == "--patch-releases") options.patches.releases = static_cast<unsigned>(*value);
    if (name == "--patch-level") options.patches.level = static_cast<int>(*value);
    if (name == "--patch-share") options.patches.sharePercent = static_cast<unsigned>(*value);
    // Back from MiB to bytes: 512 becomes 536870912.
    if (name == "--patch-max-mib") options.patches.fileLimit = *value << 20;
  }
  const std::string placement = keyPlacementProblem(*keyPath, {*store, *root});
  if (!placement.empty()) {
    std::fprintf(stderr, "update-server record: %s\n", placement.c_str());
    return 1;
  }
  // A store under the recorded folder would be recorded into itself, release after release.
  const std::optional<fs::path> storePath = resolved(*store), rootPath = resolved(*root);
  // Tested both ways; the same folder for both is refused as well, since isInside accepts equal
  // paths.
  if (!storePath || !rootPath || isInside(*storePath, *rootPath) ||
      isInside(*rootPath, *storePath)) {
    std::fputs("update-server record: the store and the recorded folder must lie apart, "
               "neither inside the other\n",
               stderr);
    return 1;
  }
  std::string error;
  const std::optional<ReleaseKey> key = loadKey(*keyPath, error);
  RecordResult result;
  options.now = now();
  // Without a key recordRelease is not called, and error holds the message from loadKey.
  if (!key || !recordRelease(options, *key, result, error)) {
    std::fprintf(stderr, "update-server record: %s\n", error.c_str());
    return 1;
  }
  // The counts go to standard error, which leaves "recorded release N" as the one line on standard
  // output for a script to read.
  std::fprintf(stderr,
               "update-server record: %zu files, %zu of them new to the store; %zu patches "
               "offered, %zu of them new\n",
               result.files, result.storedObjects, result.patchesListed, result.patchesMade);
  std::printf("recorded release %llu\n", static_cast<unsigned long long>(result.release));
  return 0;
}

// Of the options here only --export may repeat; each use adds a folder to options.exports, which
// stays empty without it.
int renewCommand(const std::vector<std::string>& arguments) {
  const std::optional<CommandLine> line = parseCommandLine(
      "renew", arguments, {"--store", "--key", "--expires-in", "--export"}, {"--export"});
  if (!line) return 2;
  RenewOptions options;
  const std::optional<std::string> store = line->one("--store"), keyPath = line->one("--key");
  if (!store || !keyPath) {
    std::fputs("update-server renew: --store and --key are required\n", stderr);
    return 2;
  }
  options.store = *store;
  options.exports = line->all("--export");
  const std::optional<uint64_t> days = expiryDays("renew", *line);
  if (!days) return 2;
  options.expiresInDays = *days;
  // The exports are published like the store, so the key may lie in none of them.
  std::vector<std::string> served = options.exports;
  served.push_back(*store);
  const std::string placement = keyPlacementProblem(*keyPath, served);
  if (!placement.empty()) {
    std::fprintf(stderr, "update-server renew: %s\n", placement.c_str());
    return 1;
  }
  std::string error;
  const std::optional<ReleaseKey> key = loadKey(*keyPath, error);
  uint64_t renewed = 0;
  options.now = now();
  if (!key || !renewRelease(options, *key, renewed, error)) {
    std::fprintf(stderr, "update-server renew: %s\n", error.c_str());
    return 1;
  }
  std::printf("renewed release %llu\n", static_cast<unsigned long long>(renewed));
  return 0;
}

}  // namespace loader::server
