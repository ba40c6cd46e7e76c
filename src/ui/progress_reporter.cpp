#include "ui/progress_reporter.h"

#include <algorithm>
#include <limits>

namespace loader {

namespace {

constexpr int64_t largestRange = std::numeric_limits<int32_t>::max();

}  // namespace

void StatusLabel::setText(TextView text) { showText(withVisibleControls(text)); }

void ProgressReporter::setTotal(int64_t total) {
  // A sum of "Size" values that is zero or negative gives no usable range; the bar keeps its
  // default one.
  if (total <= 0) return;
  uint32_t shift = 0;
  while ((total >> shift) > largestRange) ++shift;
  scaleShift_.store(shift);
  if (ProgressBar* bar = progressBar.load()) bar->setRange(static_cast<int32_t>(total >> shift));
}

bool ProgressReporter::onReceived(int32_t bytes) {
  if (stopRequested.load()) return true;
  ProgressBar* bar = progressBar.load();
  if (!marqueeStopped.load()) {
    if (bar) bar->setMarquee(false);
    marqueeStopped.exchange(true);
  }
  if (bytes <= 0) return false;
  // Every thread adds to one running count and advances the bar by the scaled difference its
  // own block made; the differences add up to the scaled count, so no byte is lost however
  // the calls interleave, also when the range had to be shrunk to fit 32 bits.
  const uint32_t shift = scaleShift_.load();
  const uint64_t before = received_.fetch_add(static_cast<uint64_t>(bytes));
  const uint64_t after = before + static_cast<uint64_t>(bytes);
  const uint64_t delta = (after >> shift) - (before >> shift);
  if (bar && delta > 0) bar->advance(static_cast<int32_t>(delta));
  return false;
}

void ProgressReporter::takeBack(uint64_t bytes) {
  if (stopRequested.load()) return;
  uint64_t before = received_.load();
  uint64_t after = 0;
  do {
    after = before - std::min(before, bytes);
  } while (!received_.compare_exchange_weak(before, after));
  const uint32_t shift = scaleShift_.load();
  ProgressBar* bar = progressBar.load();
  for (uint64_t delta = (before >> shift) - (after >> shift); bar && delta > 0;) {
    const uint64_t step = std::min<uint64_t>(delta, largestRange);
    bar->advance(-static_cast<int32_t>(step));
    delta -= step;
  }
}

}  // namespace loader
