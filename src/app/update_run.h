#pragma once
#include <atomic>

#include "app/loader_state.h"
#include "ui/front_end.h"

namespace loader {

inline constexpr char16_t clientRunningWarning[] =
    u"Обнаружен запущенный экземпляр АС \"Тарвик\".\nЗакройте АС \"Тарвик\" и попробуйте ещё раз.";

// Set when an exception (exhausted resources) ended the update run or one of its downloads:
// the run then counts as failed whatever else it achieved.
extern std::atomic<bool> updateRunFailed;

// The update run, on its worker thread: the file list (with retries through the settings
// dialog), the evaluation, one download thread per marked file, all at once, the wait for
// all of them, the warning about a running client, and finally closing the view.
void updateWorker(UpdateRunView& view, LoaderState& state);

// Requests the file list into state.fileList until it arrives, the user cancels the
// settings dialog, or a stop is requested. Returns whether it arrived; when it did not,
// state.fileList is left empty.
bool fetchFileList(UpdateRunView& view, LoaderState& state);

}  // namespace loader
