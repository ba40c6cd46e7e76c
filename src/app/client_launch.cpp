#include "app/client_launch.h"

#include "env/local_file.h"
#include "platform/files.h"
#include "platform/process.h"

namespace loader {

LaunchDecision decideLaunch(bool clientFilesPresent, bool updateOnly, bool updateSucceeded) {
  if (!clientFilesPresent) return {clientMissingMessage, MessageKind::error, false};
  if (updateOnly) {
    if (updateSucceeded) return {};
    return {updateFailedMessage, MessageKind::warning, false};
  }
  if (updateSucceeded) return {nullptr, MessageKind::error, true};
  return {runCurrentVersionQuestion, MessageKind::question, true};
}

void launchClient(const CommandLine& commandLine, const LoaderState& state, FrontEnd& frontEnd) {
  bool present = true;
  for (const char16_t* name : clientFiles) {
    if (!platform::fileExists(pathBesideLoader(name))) {
      present = false;
      break;
    }
  }
  const LaunchDecision decision =
      decideLaunch(present, state.updateOnly.load(), state.updateSucceeded.load());
  if (decision.message) {
    const bool yes = frontEnd.messageBox(decision.message, decision.kind);
    if (decision.kind == MessageKind::question && !yes) return;
  }
  if (!decision.launch) return;

  std::vector<Bytes> arguments = commandLine.arguments;
  arguments.push_back("-vantrel");
  // A client that cannot be started is not reported; the loader exits as usual.
  platform::startProcess(pathBesideLoader(clientFiles[0]), commandLine.text + u" -vantrel",
                         arguments);
}

}  // namespace loader
