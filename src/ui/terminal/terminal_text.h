#pragma once
// The texts of the terminal front end that do not depend on the terminal itself: the one
// progress line and the reading of the user's answers.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace loader {

// `text` cut to `width` characters with "..." in its middle, as the dialog shortens a long
// path in its status line; texts that fit stay as they are.
Text shortenMiddle(TextView text, size_t width);

struct ProgressLineState {
  Text status;
  bool marquee = true;
  unsigned spinnerStep = 0;
  int64_t position = 0;
  int32_t range = 100;
};

// The whole progress line, at most `width` characters: the status with a spinner while
// connecting, or the status, a bar and the percentage once bytes arrive.
Text progressLine(const ProgressLineState& state, size_t width);

// Percent of the bar that is filled, 0 to 100, with the position kept within the range.
int progressPercent(int64_t position, int32_t range);

// The user's answer to a yes/no question; empty input gives `defaultAnswer`, an answer that
// is neither gives nothing (ask again).
std::optional<bool> readYesNo(TextView answer, bool defaultAnswer);

// The final confirmation of the settings prompt: true for OK (also empty input), false for
// Cancel, nothing for anything else.
std::optional<bool> readOkCancel(TextView answer);

}  // namespace loader
