#pragma once
// A patch put to use on the local file: the one signed patch that applies to it, chosen from
// the local file's own bytes, and the patched file decoded from the patch's bytes as they
// come, with the local file as the reference, straight into a staged file beside the target.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/text.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "update/patch_decoder.h"
#include "update/signed_file.h"

namespace loader {

// The largest file (and base) the 32-bit program patches: the base is mapped whole and the
// decoder keeps up to the file's length of output, so both must fit its address space beside
// everything else. A larger file is downloaded whole.
inline constexpr uint64_t patchMappingLimit = uint64_t{256} << 20;

// The patch that applies to the local file at `targetPath`, and that file's bytes mapped for
// it. Only a local file whose length is some patch's base length is read (and hashed), once;
// the patch from nothing serves when no other applies. `whyNot` says, when none is chosen, why
// not where the user may want to know.
struct ChosenPatch {
  const SignedPatch* patch = nullptr;
  platform::FileMapping base;
  Text whyNot;
};
ChosenPatch choosePatch(TextView targetPath, const SignedFile& signedFile);

// Decodes one patch of `signedFile` against `base` into a staged file beside `targetPath`.
// The patch's bytes may come more than once from the start (a kept patch read back before
// the rest of it arrives): each start() begins a new file.
class PatchApplication final : private PatchSink {
 public:
  PatchApplication(Text targetPath, const SignedFile& signedFile, std::span<const uint8_t> base)
      : targetPath_(std::move(targetPath)), signed_(signedFile), base_(base) {}
  PatchApplication(const PatchApplication&) = delete;
  PatchApplication& operator=(const PatchApplication&) = delete;

  // From the patch's first byte, into a new staged file of the signed length. False with
  // failure() set.
  bool start();
  // The next bytes of the patch. False once it failed (failure() tells).
  bool take(const uint8_t* bytes, size_t length);
  // After the patch's last byte: empty when it decoded to exactly the signed length and its
  // frame ended whole, otherwise why not. The staged file's bytes are then still to be
  // judged as every file's are.
  Text finish();
  const Text& failure() const { return failure_; }
  platform::StagedFile& file() { return *file_; }

 private:
  bool writeDecoded(const uint8_t* bytes, size_t length) override;

  Text targetPath_;
  const SignedFile& signed_;
  std::span<const uint8_t> base_;
  std::optional<platform::StagedFile> file_;
  std::optional<PatchDecoder> decoder_;
  Text failure_;
};

}  // namespace loader
