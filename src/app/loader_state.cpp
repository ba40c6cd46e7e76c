#include "app/loader_state.h"

#include "env/loader_paths.h"
#include "platform/system_paths.h"

namespace loader {

LoaderState::LoaderState() : settingsPath(withExtension(platform::executablePath(), u".ini")) {}

LoaderState::LoaderState(Text settingsFile) : settingsPath(std::move(settingsFile)) {}

Text LoaderState::hostAndPort() const { return serverHost + u":" + serverPort; }

LoaderState& loaderState() {
  static LoaderState state;
  return state;
}

}  // namespace loader
