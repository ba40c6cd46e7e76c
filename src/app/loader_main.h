#pragma once
#include "app/client_launch.h"
#include "app/loader_state.h"
#include "ui/front_end.h"

namespace loader {

inline constexpr char16_t unknownErrorMessage[] = u"Неизвестная ошибка.";
inline constexpr char16_t unknownOwnPathMessage[] =
    u"Не удалось определить папку программы установки (возможно, путь к ней слишком длинный). "
    u"Обновление не выполнено. Переместите программу в папку с более коротким путём.";

// One run of the loader on the main thread: switches and settings, the update run behind the
// progress view, the verdict, the log line of a failed run and the client launch. Returns
// whether the update run's thread has ended; when it has not (the view closed on the cancel
// time-out), the caller must end the process without waiting for it, and keep `state` and
// `run`, which its threads still use. The process's exit code is 0 whatever happened. A
// loader that cannot learn its own path says so and stops before it reads, writes or asks
// anything: every file it uses lies beside itself.
bool runLoader(const CommandLine& commandLine, LoaderState& state, UpdateRun& run,
               FrontEnd& frontEnd);

}  // namespace loader
