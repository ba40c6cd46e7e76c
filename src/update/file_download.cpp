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
#include "update/patch_application.h"
#include "update/signed_file.h"
#include "update/signer_pins.h"
#include "update/file_name_rule.h"
#include "update/kept_download.h"
#include "platform/clock.h"

#include <algorithm>
#include <optional>
#include <string>
#include <span>
#include <utility>

namespace loader {

namespace {

// While a kept download arrives, what it holds is made durable and claimed by its record at
// least this often, so that even a killed run leaves most of it for the next.
constexpr uint64_t checkpointBytes = 16u << 20;

// The framing of a download reply around its content as every server of signed releases
// sends it: a nameless root data node (28 bytes up to its data) and the two trailing counts.
// A reply longer than the signed content in it holds more than the signed file.
constexpr uint64_t namelessFraming = 28 + 8;

Text decimalText(uint64_t number) { return fromSingleBytes(std::to_string(number)); }

// Why content of `length` bytes is not the file the publisher signed as `signedFile`.
Text signedLengthProblem(uint64_t length, const SignedFile& signedFile) {
  return formatText(
      u"Файл не совпадает с подписанным издателем: его длина %s байт, а подписано %s.",
      {decimalText(length), decimalText(signedFile.length)});
}
constexpr char16_t signedContentProblem[] =
    u"Файл не совпадает с подписанным издателем: его содержимое изменено.";

// The validator a later request can name the reply by: its ETag, or its Last-Modified.
Bytes validatorOf(const ConnectionRecord& record) {
  const Bytes& validator = record.entityTag.empty() ? record.lastModified : record.entityTag;
  return isSendableValidator(validator) ? validator : Bytes();
}

// What a file's reply and a patch's reply share: the body decoded as it arrives, a body
// announced longer than signed refused unread, and the reason of a failure.
class DecodedReply : public StreamedBody {
 public:
  bool takeBody(const uint8_t* bytes, uint32_t length) override {
    if (overlong_) return false;
    if (decoder_->take(bytes, length)) return true;
    if (failure_.empty() && decoder_->heldTooMuch()) {
      failure_ = platform::systemMessage(platform::outOfMemoryError());
    }
    return false;
  }
  bool bodyTaken() const override { return decoder_.has_value(); }
  void decodeInto(RawXmlDocument& document) override { decoder_->finish(document); }
  Text failure() const override { return failure_; }
 protected:
  std::optional<DownloadBodyDecoder> decoder_;
  Text failure_;
  // The reply announced more than was signed.
  bool overlong_ = false;
};

// Takes a download's body as it arrives: the fields around the data block are decoded on
// the way, the file's content goes straight into a staged file beside its target, so a
// download costs one receive buffer whatever the file's size.
//
// A reply that names itself by a validator goes into the target's kept partial instead,
// with a record of how far it got, so that a run that breaks off leaves it for the next run
// to continue with a range request. At every moment the record either is absent or claims
// only bytes that are durable in the file and belong to the reply it names.
//
// The reply of a patch is kept the same way: the kept file then holds the patch, which an
// application decodes as it arrives, and which is read back into it from the start when a
// later run continues the reply.
class DownloadReply final : public DecodedReply, private ContentTarget {
 public:
  // `partialListed` and `recordListed`: the run's listing of the folder showed a kept
  // content file or record of this target. Names it did not show are never read or removed.
  //
  // With `signedFile` (what a verified release list says of the file) the file keeps the
  // digest of its bytes, and no reply is read beyond the length signed. With `patch` (one of
  // the signed patches of `signedFile`) the reply is that patch's, bounded and digested by
  // what was signed of it, and `application` takes its bytes too.
  DownloadReply(Text targetPath, const ManifestNode& node, ProgressReporter& progress,
                bool partialListed, bool recordListed, const SignedFile* signedFile,
                const SignedPatch* patch = nullptr, PatchApplication* application = nullptr)
      : targetPath_(std::move(targetPath)),
        node_(node),
        progress_(progress),
        signed_(signedFile),
        patch_(patch),
        application_(application),
        file_(signedFile != nullptr ? platform::StagedDigest::sha256
                                    : platform::StagedDigest::none),
        partialListed_(partialListed),
        recordMayExist_(recordListed) {}
  ~DownloadReply() override {
    // A failure that was not settled keeps nothing: the record goes before its content.
    if (!settled_) dropPartial();
  }
  DownloadReply(const DownloadReply&) = delete;
  DownloadReply& operator=(const DownloadReply&) = delete;

  // Takes the partial an earlier run kept, with `record` its record when that is usable for
  // the list entry; the content bytes it holds (0 for none). A partial of another kind (a
  // file's where a patch is asked for, another patch's) goes.
  uint64_t takeUpPartial(std::optional<PartialRecord> record) {
    if (!partialListed_ && !recordMayExist_) return 0;
    if (!recordMayExist_) record.reset();
    const uint64_t contentLength =
        record ? uint64_t{record->body.bodyLength} - record->body.contentStart - 8 : 0;
    // A partial of another length than the signed one can never become the signed bytes.
    const std::optional<uint64_t> expected = expectedLength();
    if (!record || record->patch != patchId() || (expected && contentLength != *expected)) {
      if (platform::removePartial(targetPath_)) recordMayExist_ = false;
      return 0;
    }
    if (!file_.reopenPartial(targetPath_, record->body.contentTaken, contentLength)) {
      // Another loader writing it keeps it; anything else that does not fit goes.
      if (!platform::isSharingViolation(platform::lastFileError())) {
        file_.discard();
        if (platform::removePartial(targetPath_)) recordMayExist_ = false;
      }
      return 0;
    }
    // A record that says otherwise about the bytes than the file does describes another file.
    const std::optional<Bytes> first = file_.head(2);
    if (!first ||
        BytesView(reinterpret_cast<const char*>(record->body.firstBytes), first->size()) !=
            *first) {
      file_.discard();
      if (platform::removePartial(targetPath_)) recordMayExist_ = false;
      return 0;
    }
    resumeFrom_ = std::move(*record);
    resuming_ = true;
    range_.offset = resumeFrom_.body.bodyTaken();
    range_.validator = resumeFrom_.validator;
    validator_ = resumeFrom_.validator;
    kept_ = true;
    // The caller puts them on the bar at once; an answer that discards them takes them back.
    shownKept_ = resumeFrom_.body.contentTaken;
    return shownKept_;
  }

  const RangeRequest* range() const override { return resuming_ ? &range_ : nullptr; }

  void headArrived(const ConnectionRecord& record) override {
    // The server answered the range with something that is neither the rest nor the whole:
    // what we hold can no longer be trusted to continue.
    if (resuming_ && record.statusCode != 200 && record.statusCode != 206) refuse();
  }

  bool beginBody(const ConnectionRecord& record, uint32_t length) override {
    // Only what the driver will decode is taken; any other reply is judged as it is.
    if (contentType(record) != u"rawxml") {
      if (resuming_) refuse();
      return false;
    }
    if (record.statusCode == 206) return continueBody(record, length);
    if (const std::optional<uint64_t> expected = expectedLength();
        expected && length > namelessFraming && length - namelessFraming > *expected) {
      // Taken so that none of it is held, and refused with its first bytes: the signed
      // length bounds what is read, whatever the reply announces. A kept partial stays: a
      // wrong reply says nothing of the bytes kept.
      failure_ = patch_ != nullptr
                     ? formatText(u"the reply is longer than the signed patch of %s bytes",
                                  {decimalText(patch_->length)})
                     : signedLengthProblem(length - namelessFraming, *signed_);
      overlong_ = true;
      return true;
    }
    if (resuming_) {
      // The whole reply: the server does no ranges, or the file changed. The old record
      // goes for good before its content is overwritten.
      if (!platform::removeFileDurably(platform::partialRecordPath(targetPath_))) return false;
      recordMayExist_ = false;
      resuming_ = false;
      unshowKept();
    }
    validator_ = validatorOf(record);
    decoder_.emplace(length, static_cast<ContentTarget&>(*this));
    return true;
  }

  bool streamed() const { return decoder_ && decoder_->streamed(); }
  bool resumed() const { return resumed_; }
  // Takes off the bar what this download showed: the kept bytes and `received` of the reply.
  void takeBackShown(uint64_t received) {
    progress_.takeBack(std::exchange(shownKept_, 0) + received);
  }
  uint64_t keptBytes() const { return resumed_ ? resumeFrom_.body.contentTaken : 0; }
  // The kept bytes on the bar now.
  uint64_t shownKept() const { return shownKept_; }
  platform::StagedFile& file() { return file_; }
  // keepOrDrop() left the partial and its record for the next run.
  bool keptForLater() const { return keptForLater_; }

  // After a failed request or a failed replacement: keeps what arrived for the next run
  // when it can be continued, otherwise removes it.
  void keepOrDrop() {
    settled_ = true;
    if (refused_ || !kept_) {
      dropPartial();
      return;
    }
    if (!decoder_) {
      // No reply to the range came at all: the partial and its record stay as they were.
      file_.keep();
      keptForLater_ = true;
      return;
    }
    if (decoder_->state() && file_.written() > 0 && checkpoint()) {
      file_.keep();
      keptForLater_ = true;
      return;
    }
    dropPartial();
  }

  // After the file replaced its target (or was refused for good): the record goes.
  void dropPartial() {
    settled_ = true;
    if (kept_ && recordMayExist_ &&
        platform::removeFileDurably(platform::partialRecordPath(targetPath_))) {
      recordMayExist_ = false;
    }
    file_.discard();
  }

 private:
  void refuse() {
    refused_ = true;
    unshowKept();
  }
  void unshowKept() { progress_.takeBack(std::exchange(shownKept_, 0)); }

  // The rest of the reply a kept partial holds the beginning of: it must start exactly
  // where the partial ends, run to the end, and be a part of a reply of the same length.
  bool continueBody(const ConnectionRecord& record, uint32_t length) {
    const std::optional<ContentRange> part = parseContentRange(record.contentRange);
    if (const std::optional<uint64_t> expected = expectedLength(); expected && resuming_ && part) {
      const uint64_t framing = uint64_t{resumeFrom_.body.contentStart} + 8;
      const uint64_t implied = part->total > framing ? part->total - framing : 0;
      if (implied != *expected) {
        failure_ = lengthProblem(implied);
        refuse();
        return false;
      }
    }
    const bool fits = resuming_ && part && part->first == range_.offset &&
                      part->total == resumeFrom_.body.bodyLength &&
                      part->last + 1 == part->total && length == part->total - part->first &&
                      (record.entityTag.empty() || record.entityTag == validator_ ||
                       record.lastModified == validator_);
    if (!fits || !applyKeptPatch()) {
      refuse();
      return false;
    }
    decoder_.emplace(resumeFrom_.body, static_cast<ContentTarget&>(*this));
    nextCheckpoint_ = file_.written() + checkpointBytes;
    resumed_ = true;
    return true;
  }

  // The patch's bytes the kept file holds, read back into the application from the start,
  // before the rest of them comes. A kept patch that does not decode is no patch to go on
  // with.
  bool applyKeptPatch() {
    if (application_ == nullptr) return true;
    if (!application_->start()) {
      failure_ = application_->failure();
      return false;
    }
    std::vector<uint8_t> block(64 * 1024);
    for (uint64_t at = 0; at < file_.written();) {
      const size_t count =
          static_cast<size_t>(std::min<uint64_t>(block.size(), file_.written() - at));
      if (!file_.readAt(at, block.data(), count)) {
        failure_ = platform::fileErrorMessage(platform::lastFileError());
        return false;
      }
      if (!application_->take(block.data(), count)) {
        failure_ = application_->failure();
        return false;
      }
      at += count;
    }
    return true;
  }

  bool beginContent(uint64_t length) override {
    // Known exactly once the node's fields before the data are read, before any content.
    if (const std::optional<uint64_t> expected = expectedLength();
        expected && length != *expected) {
      failure_ = lengthProblem(length);
      return false;
    }
    if (application_ != nullptr && !application_->start()) {
      failure_ = application_->failure();
      return false;
    }
    // Only a reply that can be named again can be continued.
    if (!validator_.empty() && file_.createPartial(targetPath_, length)) {
      kept_ = true;
      nextCheckpoint_ = checkpointBytes;
      return true;
    }
    kept_ = false;
    if (file_.create(targetPath_, length)) return true;
    failure_ = platform::fileErrorMessage(platform::lastFileError());
    return false;
  }
  bool writeContent(const uint8_t* bytes, size_t length) override {
    if (!file_.write(bytes, length)) {
      failure_ = platform::fileErrorMessage(platform::lastFileError());
      return false;
    }
    // A patch that does not decode is kept for no one.
    if (application_ != nullptr && !application_->take(bytes, length)) {
      failure_ = application_->failure();
      refused_ = true;
      return false;
    }
    if (kept_ && file_.written() >= nextCheckpoint_) {
      checkpoint();
      nextCheckpoint_ = file_.written() + checkpointBytes;
    }
    return true;
  }

  // The length the content must have: the signed patch's or the signed file's; none when
  // nothing was signed.
  std::optional<uint64_t> expectedLength() const {
    if (patch_ != nullptr) return patch_->length;
    if (signed_ != nullptr) return signed_->length;
    return std::nullopt;
  }
  Text lengthProblem(uint64_t length) const {
    if (patch_ == nullptr) return signedLengthProblem(length, *signed_);
    return formatText(u"the reply holds %s bytes, the signed patch %s",
                      {decimalText(length), decimalText(patch_->length)});
  }
  // What a record names the patch by; nothing for the file's own reply.
  Bytes patchId() const {
    if (patch_ == nullptr) return Bytes();
    return Bytes(reinterpret_cast<const char*>(patch_->sha256.data()), patch_->sha256.size());
  }

  // Makes what the file holds durable, then the record that claims it.
  bool checkpoint() {
    std::optional<DownloadBodyState> state = decoder_ ? decoder_->state() : std::nullopt;
    if (!state || !file_.sync()) return false;
    PartialRecord record;
    record.body = std::move(*state);
    // What is in the file, which a failed write may have left short of what was taken.
    record.body.contentTaken = file_.written();
    record.validator = validator_;
    record.fileName = node_.attribute("FileName");
    record.size = node_.attribute("Size");
    record.time = node_.attribute("Time");
    record.version = node_.attribute("Version");
    record.savedAt = platform::secondsSinceEpoch();
    record.patch = patchId();
    if (!record.body.consistent()) return false;
    recordMayExist_ = true;
    return savePartialRecord(targetPath_, record);
  }

  Text targetPath_;
  const ManifestNode& node_;
  ProgressReporter& progress_;
  const SignedFile* const signed_;
  const SignedPatch* const patch_;
  PatchApplication* const application_;
  // The kept bytes the bar shows, until an answer discards them.
  uint64_t shownKept_ = 0;
  // Removed again unless it replaced the target or is kept for the next run.
  platform::StagedFile file_;
  // The partial taken up from an earlier run; `resuming_` while its record stands.
  PartialRecord resumeFrom_;
  bool resuming_ = false;
  RangeRequest range_;
  Bytes validator_;
  // The file is the target's kept partial.
  bool kept_ = false;
  bool resumed_ = false;
  // The answer to the range was neither a fitting part nor the whole reply.
  bool refused_ = false;
  bool settled_ = false;
  bool keptForLater_ = false;
  uint64_t nextCheckpoint_ = checkpointBytes;
  const bool partialListed_;
  // The record may be there: the listing showed it, or this download wrote one.
  bool recordMayExist_;
};

// Advances the progress by what an earlier run already brought.
void reportKept(ReceiveProgress& progress, uint64_t bytes) {
  constexpr uint64_t step = 1u << 30;
  for (; bytes > 0; bytes -= std::min(bytes, step)) {
    progress.onReceived(static_cast<int32_t>(std::min(bytes, step)));
  }
}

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

// The one gate between a staged file and its target, whatever route its bytes took (a whole
// reply, a partial continued after a cut or a Cancel, one kept complete while the client
// held the target): empty when the file may be installed, otherwise the reason. With
// `signedFile` the file must hold exactly the signed bytes, as the staged file's own digest
// of them says; whether it is an executable image is read from the file itself, through the
// handle that is renamed into place, never taken from a record or a reply.
struct InstallProblem {
  Text reason;
  // The bytes are not the signed ones.
  bool notSigned = false;
};
InstallProblem installProblem(platform::StagedFile& file, std::span<const SignerPin> signerPins,
                              const SignedFile* signedFile) {
  if (signedFile != nullptr) {
    if (file.written() != signedFile->length) {
      return {signedLengthProblem(file.written(), *signedFile), true};
    }
    const std::optional<Sha256Digest> digest = file.contentDigest();
    if (!digest || *digest != signedFile->sha256) return {Text(signedContentProblem), true};
  }
  const std::optional<Bytes> first = file.head(2);
  if (!first) return {platform::fileErrorMessage(platform::lastFileError())};
  if (*first != "MZ") return {};
  return {signatureProblem(file, signerPins)};
}

// Counts what the reply reader received, on its way to the bar.
class CountedProgress final : public ReceiveProgress {
 public:
  explicit CountedProgress(ReceiveProgress& bar) : bar_(bar) {}
  bool onReceived(int32_t bytes) override {
    if (bytes > 0) received += static_cast<uint64_t>(bytes);
    return bar_.onReceived(bytes);
  }
  uint64_t received = 0;

 private:
  ReceiveProgress& bar_;
};

enum class PatchOutcome {
  // No patch was used, or it failed: the whole file is to be downloaded.
  notUsed,
  // The patched file is in place.
  installed,
  // Nothing more is done for the file in this run: the patched file is complete and right
  // but the target could not be replaced (the client holds it, for one), or the patch's
  // download broke off and is kept for the next run to continue, or the run was cancelled.
  stopped,
};

// Tries the patch that applies to the local file, if one does, continuing the patch's reply
// an earlier run kept when `kept` (its usable record) is that patch's; logs once why a patch
// was not used. Whatever was kept beside the target is settled by it when a patch is tried.
PatchOutcome patchFile(const ManifestNode& node, const ServerRoute& route,
                       const SignedFile& signedFile, std::span<const SignerPin> signerPins,
                       TextView targetPath, TextView shownName, bool& partialListed,
                       bool& recordListed, std::optional<PartialRecord>& kept, UpdateRun& run) {
  ChosenPatch chosen = choosePatch(targetPath, signedFile);
  if (chosen.patch == nullptr) {
    if (!chosen.whyNot.empty()) {
      logFile().append(u"Patch of file %s not used: %s\r\n", {shownName, chosen.whyNot});
    }
    return PatchOutcome::notUsed;
  }
  const SignedPatch& patch = *chosen.patch;
  PatchApplication application{Text(targetPath), signedFile, chosen.base.bytes()};
  DownloadReply download(Text(targetPath), node, run.progressReporter, partialListed,
                         recordListed, &signedFile, &patch, &application);
  const uint64_t keptBytes = download.takeUpPartial(std::exchange(kept, std::nullopt));
  // Whatever was kept is this download's now: it goes on with it, keeps it or removes it.
  partialListed = false;
  recordListed = false;
  if (keptBytes > 0) reportKept(run.progressReporter, keptBytes);
  RawXmlDocument reply;
  Text error;
  CountedProgress progress(run.progressReporter);
  Text reason;
  if (!fetchFromServer(route, reply,
                       downloadPatchPath(route, fromSingleBytes(hexText(patch.sha256))), error,
                       &progress, &download)) {
    download.keepOrDrop();
    // A broken link would break the whole file's download too; the next run continues the
    // patch. After a Cancel nothing more is fetched.
    if (download.keptForLater() || run.progressReporter.stopRequested.load()) {
      logFile().append(u"Error getting file %s: %s\r\n",
                       {shownName, withoutClosingLineBreaks(error)});
      return PatchOutcome::stopped;
    }
    reason = withoutClosingLineBreaks(error);
  } else if (!download.streamed()) {
    reason = Text(u"the reply holds no patch");
  } else if (const std::optional<Sha256Digest> digest = download.file().contentDigest();
             !digest || *digest != patch.sha256) {
    reason = Text(u"its bytes are not the signed ones");
  } else {
    reason = application.finish();
    if (reason.empty()) {
      reason = installProblem(application.file(), signerPins, &signedFile).reason;
    }
  }
  if (!reason.empty()) {
    download.dropPartial();
    download.takeBackShown(progress.received);
    logFile().append(u"Patch of file %s not used: %s\r\n", {shownName, reason});
    return PatchOutcome::notUsed;
  }
  // The base must be let go before the new file takes its place (Windows holds a mapped
  // file).
  chosen.base.reset();
  if (!application.file().replaceTarget()) {
    const int32_t replaceError = platform::lastFileError();
    // The whole patch is here: a later run only asks for the last bytes of its reply.
    download.keepOrDrop();
    download.takeBackShown(progress.received);
    if (platform::isSharingViolation(replaceError) && isClientRunning()) {
      run.clientWasRunning.store(true);
    }
    return PatchOutcome::stopped;
  }
  download.dropPartial();
  // The bar counts whole files: the bytes the patch saved are counted as arrived.
  if (const uint64_t shown = download.shownKept() + progress.received; signedFile.length > shown) {
    reportKept(run.progressReporter, signedFile.length - shown);
  }
  logFile().append(u"Patched file %s: %s bytes of patch for %s bytes of file\r\n",
                   {shownName, decimalText(patch.length), decimalText(signedFile.length)});
  if (download.resumed()) {
    logFile().append(
        u"Resumed patch of file %s: %s bytes of it were kept from an earlier run\r\n",
        {shownName, decimalText(download.keptBytes())});
  }
  return PatchOutcome::installed;
}

}  // namespace

void downloadFileThread(const ManifestNode& node, const ServerRoute& route,
                        std::span<const SignerPin> signerPins, const SignedFile* signedFile,
                        UpdateRun& run) {
  const Text fileName = node.attribute("FileName");
  const Text shownName = lastComponent(fileName);
  // A refused name is only ever logged, where its control characters are shown escaped: on
  // the status line a terminal would obey them (retitle or recolour itself).
  if (const Text refusal = fileNameRefusal(fileName, loaderPath()); !refusal.empty()) {
    logFile().append(u"Error getting file %s: %s\r\n", {shownName, refusal});
    return;
  }
  run.setStatusText(shownName);

  const Text targetPath = pathBesideLoader(fileName);
  bool partialListed = run.leftovers.hasPartialContent(shownName);
  bool recordListed = run.leftovers.hasPartialRecord(shownName);
  const auto reportInstalled = [&] {
    run.pendingDownloads.fetch_sub(1);
    logFile().append(u"File: %-14s Version: %-11s Date: %-21s Size: %s\r\n",
                     {shownName, versionText(node.attribute("Version")), node.attribute("Time"),
                      node.attribute("Size")});
  };
  // What an earlier run kept of this file's download, read once: the whole file's reply or
  // a patch's.
  std::optional<PartialRecord> kept =
      recordListed ? usablePartialRecord(targetPath, node, platform::secondsSinceEpoch())
                   : std::nullopt;
  // A patch is tried once, before the whole file; a whole download an earlier run kept goes
  // on instead, since it is well under way.
  if (signedFile != nullptr && !signedFile->patches.empty() && !(kept && kept->patch.empty())) {
    switch (patchFile(node, route, *signedFile, signerPins, targetPath, shownName,
                      partialListed, recordListed, kept, run)) {
      case PatchOutcome::installed:
        reportInstalled();
        run.setStatusText(shownName);
        return;
      case PatchOutcome::stopped:
        return;
      case PatchOutcome::notUsed:
        break;
    }
  }
  // A continued download that did not end in the signed bytes is fetched whole once more;
  // the whole reply is judged for good.
  for (bool wholeAgain = false;; wholeAgain = true) {
    RawXmlDocument reply;
    Text error;
    DownloadReply download(targetPath, node, run.progressReporter, partialListed, recordListed,
                           signedFile);
    const uint64_t keptBytes = download.takeUpPartial(std::exchange(kept, std::nullopt));
    if (keptBytes > 0) reportKept(run.progressReporter, keptBytes);
    CountedProgress progress(run.progressReporter);
    if (!fetchFromServer(route, reply, downloadPath(route, fileName), error, &progress,
                         &download)) {
      download.keepOrDrop();
      logFile().append(u"Error getting file %s: %s\r\n",
                       {shownName, withoutClosingLineBreaks(error)});
      return;
    }
    // A reply without content of at least one byte (no data block, or one too short to hold
    // more than the trailing counts) is a failed write that leaves the installed file alone.
    if (!download.streamed()) return;

    if (const InstallProblem problem = installProblem(download.file(), signerPins, signedFile);
        !problem.reason.empty()) {
      download.dropPartial();
      if (problem.notSigned && download.resumed() && !wholeAgain) {
        logFile().append(
            u"Discarded file %s kept from an earlier run: its bytes are not the signed ones\r\n",
            {shownName});
        download.takeBackShown(progress.received);
        partialListed = false;
        recordListed = false;
        continue;
      }
      logFile().append(u"Error getting file %s: %s\r\n",
                       {shownName, withoutClosingLineBreaks(problem.reason)});
      return;
    }
    if (!download.file().replaceTarget()) {
      const int32_t replaceError = platform::lastFileError();
      // The whole file is here: a later run only asks for the last bytes of the reply.
      download.keepOrDrop();
      if (platform::isSharingViolation(replaceError) && isClientRunning()) {
        run.clientWasRunning.store(true);
      }
      return;
    }
    download.dropPartial();
    reportInstalled();
    if (download.resumed()) {
      logFile().append(u"Resumed file %s: %s bytes of it were kept from an earlier run\r\n",
                       {shownName, decimalText(download.keptBytes())});
    }
    run.setStatusText(shownName);
    return;
  }
}

}  // namespace loader
