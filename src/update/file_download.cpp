#include "update/file_download.h"

#include "app/client_detection.h"
#include "env/local_file.h"
#include "env/log_file.h"
#include "env/request_identifier.h"
#include "http/request_driver.h"
#include "http/request_text.h"
#include "platform/files.h"
#include "platform/signature.h"
#include "ui/progress_reporter.h"
#include "update/file_name_rule.h"

namespace loader {

namespace {

// The trailing attribute and child counts of the data node follow the file's bytes.
constexpr int64_t dataNodeTrailer = 8;

bool isExecutableImage(const uint8_t* bytes, int64_t length) {
  return length >= 2 && bytes[0] == 0x4D && bytes[1] == 0x5A;
}

// The file the signature of an image is checked in: unique per thread (the thread's request
// identifier is a fresh GUID), beside the loader, and gone again on every path.
class SignatureCheckFile {
 public:
  SignatureCheckFile() : path_(pathBesideLoader(u"~" + requestIdentifier() + u".sig.tmp")) {}
  ~SignatureCheckFile() {
    if (written_) platform::removeFile(path_);
  }
  SignatureCheckFile(const SignatureCheckFile&) = delete;
  SignatureCheckFile& operator=(const SignatureCheckFile&) = delete;

  bool write(const uint8_t* bytes, int64_t length) {
    written_ = true;  // removing a file that never came into being is harmless
    return writeWholeFile(path_, bytes, length);
  }
  const Text& path() const { return path_; }

 private:
  Text path_;
  bool written_ = false;
};

// Empty when the image's signature is trusted, otherwise the reason.
Text signatureProblem(const uint8_t* bytes, int64_t length) {
  SignatureCheckFile file;
  if (!file.write(bytes, length)) return platform::fileErrorMessage(platform::lastFileError());
  Text error;
  if (!platform::verifyImageSignature(file.path(), error)) {
    return error.empty() ? Text(u"The signature could not be verified.") : error;
  }
  return Text();
}

}  // namespace

void downloadFileThread(const ManifestNode& node, const LoaderState& state) {
  const Text fileName = node.attribute("FileName");
  const Text shownName = lastComponent(fileName);
  setStatusText(shownName);
  if (const Text refusal = fileNameRefusal(fileName); !refusal.empty()) {
    logFile().append(u"Error getting file %s: %s\r\n", {shownName, refusal});
    return;
  }

  RawXmlDocument reply;
  Text error;
  if (!fetchFromServer(state, reply, downloadPath(state, fileName), error, &progressReporter)) {
    logFile().append(u"Error getting file %s: %s\r\n", {shownName, error});
    return;
  }

  const std::span<const uint8_t> data = reply.dataBlock();
  const int64_t length = static_cast<int64_t>(data.size()) - dataNodeTrailer;
  const uint8_t* content = data.data();

  if (isExecutableImage(content, length)) {
    const Text problem = signatureProblem(content, length);
    if (!problem.empty()) {
      logFile().append(u"Error getting file %s: %s\r\n", {shownName, problem});
      return;
    }
  }

  // writeWholeFile refuses a length below one, which leaves the installed file untouched.
  if (!writeWholeFile(pathBesideLoader(fileName), content, length)) {
    const int32_t code = platform::lastFileError();
    if (length >= 1 && platform::isSharingViolation(code) && isClientRunning()) {
      clientWasRunning.store(true);
    }
    return;
  }
  pendingDownloads.fetch_sub(1);
  logFile().append(u"File: %-14s Version: %-11s Date: %-21s Size: %s\r\n",
                   {shownName, versionText(node.attribute("Version")), node.attribute("Time"),
                    node.attribute("Size")});
  setStatusText(shownName);
}

}  // namespace loader
