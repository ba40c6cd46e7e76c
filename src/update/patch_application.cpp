#include "update/patch_application.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "platform/files.h"

namespace loader {

namespace {

constexpr bool narrowAddressSpace = sizeof(void*) < 8;

Text decimalText(uint64_t number) { return fromSingleBytes(std::to_string(number)); }

}  // namespace

ChosenPatch choosePatch(TextView targetPath, const SignedFile& signedFile) {
  ChosenPatch chosen;
  if (narrowAddressSpace && signedFile.length > patchMappingLimit) {
    chosen.whyNot = formatText(u"the file is larger than the %s bytes this program patches",
                               {decimalText(patchMappingLimit)});
    return chosen;
  }
  const auto usable = [](const SignedPatch& patch) {
    return patch.baseLength > 0 && (!narrowAddressSpace || patch.baseLength <= patchMappingLimit);
  };
  if (std::any_of(signedFile.patches.begin(), signedFile.patches.end(), usable) &&
      chosen.base.map(targetPath) == platform::MapOutcome::mapped) {
    const std::span<const uint8_t> local = chosen.base.bytes();
    const auto sameLength = [&](const SignedPatch& patch) {
      return usable(patch) && patch.baseLength == local.size();
    };
    if (std::any_of(signedFile.patches.begin(), signedFile.patches.end(), sameLength)) {
      const Sha256Digest digest = sha256Of(local);
      for (const SignedPatch& patch : signedFile.patches) {
        if (sameLength(patch) && patch.baseSha256 == digest) {
          chosen.patch = &patch;
          return chosen;
        }
      }
      chosen.whyNot = Text(u"the local file is not one a patch was made from");
    }
  }
  chosen.base.reset();
  for (const SignedPatch& patch : signedFile.patches) {
    if (patch.baseLength == 0) {
      chosen.patch = &patch;
      return chosen;
    }
  }
  return chosen;
}

bool PatchApplication::start() {
  // The decoder goes before the file it writes to.
  decoder_.reset();
  file_.emplace(platform::StagedDigest::sha256);
  failure_.clear();
  if (!file_->create(targetPath_, signed_.length)) {
    failure_ = platform::fileErrorMessage(platform::lastFileError());
    return false;
  }
  decoder_.emplace(base_, signed_.length, static_cast<PatchSink&>(*this));
  return true;
}

bool PatchApplication::take(const uint8_t* bytes, size_t length) {
  if (!decoder_) return false;
  if (decoder_->take(bytes, length)) return true;
  if (failure_.empty()) failure_ = fromSingleBytes(patchProblemText(decoder_->problem()));
  return false;
}

Text PatchApplication::finish() {
  if (!decoder_) return failure_.empty() ? Text(u"the reply holds no patch") : failure_;
  if (const PatchProblem problem = decoder_->finish(); problem != PatchProblem::none) {
    return fromSingleBytes(patchProblemText(problem));
  }
  return Text();
}

bool PatchApplication::writeDecoded(const uint8_t* bytes, size_t length) {
  if (file_->write(bytes, length)) return true;
  failure_ = platform::fileErrorMessage(platform::lastFileError());
  return false;
}

}  // namespace loader
