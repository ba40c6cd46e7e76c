#pragma once
#include <span>

#include "base/text.h"

namespace loader {

// Window classes of the client's main window and of its sign-in window.
inline constexpr TextView clientWindowClasses[] = {u"TfmTarvik", u"TfmAccess"};

// True when a top-level window of a client class belongs to a process whose executable lies
// in the loader's own directory. Keeps no state; safe to call from several threads.
bool isClientRunning();

// True when one of `directories` names `loaderDirectory`, ignoring the case of the ASCII
// letters only; every other character must be equal.
bool containsLoaderDirectory(std::span<const Text> directories, TextView loaderDirectory);

// The directory part of a full path: everything before its last separator.
Text directoryOf(TextView path);

}  // namespace loader
