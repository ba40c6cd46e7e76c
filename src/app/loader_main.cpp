#include "app/loader_main.h"

#include "app/command_line.h"
#include "app/update_run.h"
#include "env/local_file.h"
#include "env/log_file.h"
#include "platform/files.h"

namespace loader {

bool runLoader(const CommandLine& commandLine, LoaderState& state, UpdateRun& run,
               FrontEnd& frontEnd) {
  bool workerEnded = true;
  try {
    // Without it every path would be relative to the current folder: settings planted there
    // would choose the server, and its files would land there.
    if (loaderPath().empty()) {
      frontEnd.messageBox(unknownOwnPathMessage, MessageKind::error);
      return workerEnded;
    }
    parseCommandLine(commandLine.text, state);
    state.loadSettings();
    // A loader killed while writing a file leaves its temporary copy behind; the file itself
    // was never touched. The one listing also tells the downloads which kept partials exist.
    run.leftovers = platform::findLeftovers(loaderDirectory());
    platform::removeStaleTemporaryFiles(run.leftovers);

    const int32_t quitCode = frontEnd.runProgress(
        [&state, &run](UpdateRunView& view) { updateWorker(view, state, run); }, run,
        workerEnded);
    // The file list is only looked at once its writer has ended.
    if (quitCode == 0 && workerEnded && !run.failed.load()) {
      state.updateSucceeded.exchange(state.fileList.hasContent());
    }
    if (run.failed.load()) frontEnd.messageBox(unknownErrorMessage, MessageKind::error);
    if (!state.updateSucceeded.load()) logFile().append(u"Failed to install Updates\r\n", {});
    launchClient(commandLine, state, frontEnd);
  } catch (...) {
    frontEnd.messageBox(unknownErrorMessage, MessageKind::error);
  }
  return workerEnded;
}

}  // namespace loader
