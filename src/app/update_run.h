#pragma once
#include "app/loader_state.h"
#include <atomic>

#include "ui/front_end.h"

namespace loader {

inline constexpr char16_t clientRunningWarning[] =
    u"Обнаружен запущенный экземпляр АС \"Тарвик\".\nЗакройте АС \"Тарвик\" и попробуйте ещё раз.";

// The update run, on its worker thread: the file list (with retries through the settings
// dialog), the evaluation, one download thread per marked file, all at once, the wait for
// all of them, the warning about a running client, and finally closing the view. What the
// threads share goes through `run`.
void updateWorker(UpdateRunView& view, LoaderState& state, UpdateRun& run);

// Requests the file list into state.fileList until it arrives, the user cancels the
// settings dialog, or a stop is requested. Returns whether it arrived; when it did not,
// state.fileList is left empty. `stopRequested` is the run's Cancel. `reachedAddress` (may
// be null) is given the address that answered the request that brought the list.
bool fetchFileList(UpdateRunView& view, LoaderState& state,
                   const std::atomic<bool>& stopRequested, Bytes* reachedAddress = nullptr);

}  // namespace loader
