#pragma once
#include <vector>

#include "app/loader_state.h"
#include "base/text.h"
#include "ui/front_end.h"

namespace loader {

// The command line the loader was given, without its own name: as one text (the switches are
// read from it, and Windows passes it on as it is) and, where the system hands programs a
// list of arguments, that list, passed on to the client unchanged.
struct CommandLine {
  Text text;
  std::vector<Bytes> arguments;
};

inline constexpr char16_t clientMissingMessage[] =
    u"Не удалось установить клиентскую часть программы.";
inline constexpr char16_t updateFailedMessage[] =
    u"Не удалось проверить или установить обновления.";
inline constexpr char16_t runCurrentVersionQuestion[] =
    u"Не удалось проверить или установить обновления, запустить текущую версию программы?";

// The files that must lie beside the loader before the client can start, in the order they
// are checked.
inline constexpr const char16_t* clientFiles[] = {u"tarvik.exe", u"basewin.pkg", u"tarwin.pkg"};

struct LaunchDecision {
  const char16_t* message = nullptr;  // none when null
  MessageKind kind = MessageKind::error;
  // Start the client: always, or only when the question is answered Yes.
  bool launch = false;
};

LaunchDecision decideLaunch(bool clientFilesPresent, bool updateOnly, bool updateSucceeded);

// Checks the client files, tells the user what went wrong, and starts "tarvik.exe" beside the
// loader with the command line plus the switch -vantrel, without waiting for it.
void launchClient(const CommandLine& commandLine, const LoaderState& state, FrontEnd& frontEnd);

}  // namespace loader
