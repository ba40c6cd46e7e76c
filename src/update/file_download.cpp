#include "update/file_download.h"

#include "env/local_file.h"
#include "env/log_file.h"
#include "env/request_identifier.h"
#include "http/reply_reader.h"
#include "http/request_text.h"
#include "platform/files.h"
#include "platform/signature.h"
#include "platform/system_message.h"
#include "update/client_detection.h"
#include "update/document_request.h"
#include "update/download_body.h"
#include "update/signer_pins.h"
#include "update/file_name_rule.h"

#include <optional>
#include <span>
#include <utility>

namespace loader {

namespace {

// Takes a download's body as it arrives: the fields around the data block are decoded on
// the way, the file's content goes straight into a staged file beside its target, so a
// download costs one receive buffer whatever the file's size.
class DownloadReply final : public StreamedBody, private ContentTarget {
 public:
  explicit DownloadReply(Text targetPath) : targetPath_(std::move(targetPath)) {}

  bool beginBody(const ConnectionRecord& record, uint32_t length) override {
    // Only what the driver will decode is taken; any other reply is judged as it is.
    if (contentType(record) != u"rawxml") return false;
    decoder_.emplace(length, static_cast<ContentTarget&>(*this));
    return true;
  }
  bool takeBody(const uint8_t* bytes, uint32_t length) override {
    if (decoder_->take(bytes, length)) return true;
    if (failure_.empty() && decoder_->heldTooMuch()) {
      failure_ = platform::systemMessage(platform::outOfMemoryError());
    }
    return false;
  }
  bool bodyTaken() const override { return decoder_.has_value(); }
  void decodeInto(RawXmlDocument& document) override { decoder_->finish(document); }
  Text failure() const override { return failure_; }

  bool streamed() const { return decoder_ && decoder_->streamed(); }
  bool contentIsImage() const { return decoder_ && decoder_->contentIsImage(); }
  platform::StagedFile& file() { return file_; }

 private:
  bool beginContent(uint64_t length) override {
    if (file_.create(targetPath_, length)) return true;
    failure_ = platform::fileErrorMessage(platform::lastFileError());
    return false;
  }
  bool writeContent(const uint8_t* bytes, size_t length) override {
    if (file_.write(bytes, length)) return true;
    failure_ = platform::fileErrorMessage(platform::lastFileError());
    return false;
  }

  Text targetPath_;
  std::optional<DownloadBodyDecoder> decoder_;
  // Removed again unless it replaced the target.
  platform::StagedFile file_;
  Text failure_;
};

// Empty when the image's signature is trusted and its signer is one of `signerPins` (any,
// when the list is empty), otherwise the reason. The check reads the staged file through the
// handle we hold, so what it passes is exactly what gets installed.
Text signatureProblem(const platform::StagedFile& file, std::span<const SignerPin> signerPins) {
  Text error;
  Bytes signer;
  if (!platform::verifyImageSignature(file, error, signer)) {
    return error.empty() ? Text(u"The signature could not be verified.") : error;
  }
  if (!signerAccepted(signerPins, signer)) return unlistedSignerText;
  return Text();
}

}  // namespace

void downloadFileThread(const ManifestNode& node, const ServerRoute& route,
                        std::span<const SignerPin> signerPins, UpdateRun& run) {
  const Text fileName = node.attribute("FileName");
  const Text shownName = lastComponent(fileName);
  // A refused name is only ever logged, where its control characters are shown escaped: on
  // the status line a terminal would obey them (retitle or recolour itself).
  if (const Text refusal = fileNameRefusal(fileName, loaderPath()); !refusal.empty()) {
    logFile().append(u"Error getting file %s: %s\r\n", {shownName, refusal});
    return;
  }
  run.setStatusText(shownName);

  RawXmlDocument reply;
  Text error;
  DownloadReply download(pathBesideLoader(fileName));
  if (!fetchFromServer(route, reply, downloadPath(route, fileName), error, &run.progressReporter,
                       &download)) {
    logFile().append(u"Error getting file %s: %s\r\n",
                     {shownName, withoutClosingLineBreaks(error)});
    return;
  }
  // A reply without content of at least one byte (no data block, or one too short to hold
  // more than the trailing counts) is a failed write that leaves the installed file alone.
  if (!download.streamed()) return;

  if (download.contentIsImage()) {
    const Text problem = signatureProblem(download.file(), signerPins);
    if (!problem.empty()) {
      logFile().append(u"Error getting file %s: %s\r\n",
                       {shownName, withoutClosingLineBreaks(problem)});
      return;
    }
  }

  if (!download.file().replaceTarget()) {
    if (platform::isSharingViolation(platform::lastFileError()) && isClientRunning()) {
      run.clientWasRunning.store(true);
    }
    return;
  }
  run.pendingDownloads.fetch_sub(1);
  logFile().append(u"File: %-14s Version: %-11s Date: %-21s Size: %s\r\n",
                   {shownName, versionText(node.attribute("Version")), node.attribute("Time"),
                    node.attribute("Size")});
  run.setStatusText(shownName);
}

}  // namespace loader
