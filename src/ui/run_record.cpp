#include "ui/run_record.h"

namespace loader {

void UpdateRun::setStatusText(TextView text) {
  if (StatusLabel* label = statusLabel.load()) label->setText(text);
}

}  // namespace loader
