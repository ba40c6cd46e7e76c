// The Linux entry point: the loader with its terminal front end.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "app/loader_main.h"
#include "ui/terminal/terminal_front_end.h"

namespace {

// Every download holds a socket and a file at once, one per listed file, all at the same
// time; the product's system has no small per-process limit on them, so the Linux build
// lifts its own soft limit as far as it is allowed to.
void allowManyOpenFiles() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  allowManyOpenFiles();
  loader::CommandLine commandLine;
  loader::Bytes joined;
  for (int i = 1; i < argc; ++i) {
    commandLine.arguments.emplace_back(argv[i]);
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  commandLine.text = loader::fromUtf8(joined);

  // The publishers this build accepts (the build option LOADER_SIGNER_PINS).
  loader::loaderState().signerPins = loader::parseSignerPins(LOADER_SIGNER_PINS_TEXT);
  // The publisher's keys of signed releases (the build option LOADER_RELEASE_KEYS); none:
  // file lists are taken unsigned, as always.
  loader::loaderState().releaseKeys = loader::parseReleaseKeys(LOADER_RELEASE_KEYS_TEXT);
  loader::TerminalFrontEnd frontEnd;
  loader::UpdateRun run;
  const bool workerEnded = loader::runLoader(commandLine, loader::loaderState(), run, frontEnd);
  if (!workerEnded) {
    // The run was abandoned on the cancel time-out while its threads still work; end the
    // process now rather than tear down what they use. Files are replaced in one step, so
    // none is left half-written.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
