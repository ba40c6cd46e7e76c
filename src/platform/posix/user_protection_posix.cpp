// Linux stand-in for the per-user protection of Windows: AES-256-GCM under a random key that
// only this user can read, kept in the user's configuration directory. Sealed form: version
// byte, 12-byte nonce, ciphertext, 16-byte tag; the version byte is authenticated too.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "platform/user_protection.h"

namespace loader::platform {
namespace {

constexpr unsigned char sealedVersion = 1;
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
constexpr char keyFolderName[] = "tarvik-loader";
constexpr char keyFileName[] = "user.key";

// Removes a temporary file on every path out of the scope that made it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

 private:
  std::string path_;
};

struct Key {
  std::array<unsigned char, keySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// $XDG_CONFIG_HOME when it is an absolute path, otherwise ~/.config.
std::optional<std::string> configurationDirectory() {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = ::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return std::nullopt;
}

bool makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

// The key's folder, made on demand, and refused when someone else could swap the key in it.
std::optional<std::string> keyFolder(bool create) {
  const std::optional<std::string> base = configurationDirectory();
  if (!base) return std::nullopt;
  const std::string folder = *base + "/" + keyFolderName;
  if (create && !(makeDirectory(*base) && makeDirectory(folder))) return std::nullopt;
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0) return std::nullopt;
  if (!S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid() || (facts.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return folder;
}

bool readExactly(int fd, unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool writeExactly(int fd, const unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(fd, buffer + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

enum class KeyFile { read, missing, unusable };

// Only a regular file of exactly the key's size that this user owns and no one else can
// read is taken as the key.
KeyFile readKeyFile(const std::string& path, Key& key) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? KeyFile::missing : KeyFile::unusable;
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) return KeyFile::unusable;
  if (!S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid() || (facts.st_mode & 077) != 0 ||
      facts.st_size != static_cast<off_t>(keySize)) {
    return KeyFile::unusable;
  }
  return readExactly(file.get(), key.bytes.data(), key.bytes.size()) ? KeyFile::read
                                                                     : KeyFile::unusable;
}

// Writes a fresh key under a temporary name and links it into place, so that a reader never
// sees a partial key and two processes creating it at once end up sharing the first one.
bool createKeyFile(const std::string& folder, const std::string& path) {
  std::string temporaryPath = folder + "/" + keyFileName + ".XXXXXX";
  const UniqueFd file(::mkostemp(temporaryPath.data(), O_CLOEXEC));
  if (file.get() < 0) return false;
  const TemporaryFile removeOnExit(temporaryPath);
  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return false;
  if (::fchmod(file.get(), 0600) != 0) return false;
  if (!writeExactly(file.get(), fresh.bytes.data(), fresh.bytes.size())) return false;
  if (::fsync(file.get()) != 0) return false;
  if (::link(temporaryPath.c_str(), path.c_str()) != 0) return errno == EEXIST;
  return true;
}

bool loadKey(bool create, Key& key) {
  const std::optional<std::string> folder = keyFolder(create);
  if (!folder) return false;
  const std::string path = *folder + "/" + keyFileName;
  const KeyFile found = readKeyFile(path, key);
  if (found != KeyFile::missing || !create) return found == KeyFile::read;
  return createKeyFile(*folder, path) && readKeyFile(path, key) == KeyFile::read;
}

}  // namespace

bool protectForCurrentUser(BytesView plain, Bytes& sealed) {
  if (plain.size() > static_cast<size_t>(INT_MAX) - nonceSize - tagSize - 1) return false;
  Key key;
  if (!loadKey(true, key)) return false;

  std::array<unsigned char, nonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                         nonce.data()) != 1) {
    return false;
  }
  int length = 0;
  if (EVP_EncryptUpdate(context.get(), nullptr, &length, &sealedVersion, 1) != 1) return false;

  Bytes out(1 + nonceSize + plain.size() + tagSize, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  cursor[0] = sealedVersion;
  std::copy(nonce.begin(), nonce.end(), cursor + 1);
  unsigned char* cipherText = cursor + 1 + nonceSize;
  if (EVP_EncryptUpdate(context.get(), cipherText, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return false;
  }
  int finalLength = 0;
  if (EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                          cipherText + plain.size()) != 1) {
    return false;
  }
  sealed = std::move(out);
  return true;
}

bool unprotectForCurrentUser(BytesView sealed, Bytes& plain) {
  if (sealed.size() < 1 + nonceSize + tagSize || sealed.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(sealed.data());
  if (cursor[0] != sealedVersion) return false;
  Key key;
  if (!loadKey(false, key)) return false;

  const unsigned char* nonce = cursor + 1;
  const unsigned char* cipherText = nonce + nonceSize;
  const size_t cipherLength = sealed.size() - 1 - nonceSize - tagSize;
  // The tag is handed over through a non-const pointer, so it gets a copy of its own.
  std::array<unsigned char, tagSize> tag{};
  std::copy(cipherText + cipherLength, cipherText + cipherLength + tagSize, tag.begin());

  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1) {
    return false;
  }
  int length = 0;
  if (EVP_DecryptUpdate(context.get(), nullptr, &length, &sealedVersion, 1) != 1) return false;
  Bytes out(cipherLength, '\0');
  if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                        cipherText, static_cast<int>(cipherLength)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                          tag.data()) != 1) {
    return false;
  }
  int finalLength = 0;
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + length,
                          &finalLength) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

}  // namespace loader::platform
