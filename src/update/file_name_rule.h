#pragma once
// Which file names from the server the loader will fetch and write beside itself.
#include "base/text.h"

namespace loader {

// Empty when the last component of `fileName` (see lastComponent) may name a file beside the
// loader; otherwise the reason, in Russian, for the log. Refused: an empty component, one
// that ends in a dot or a blank (Windows drops them, so "setup.ini." would land on
// setup.ini), one holding a colon or a control character, and the names of Windows devices
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 with any extension, in any letter case),
// the names of the loader's own staged files, partials, records and key (of either platform,
// in any letter case), and names shaped like a Windows short alias ("TARVIK~1.EXE").
// The rule is the same on every platform, so a server's list means the same everywhere.
Text fileNameRefusal(TextView fileName);

// The same rule for a file beside the loader at `loaderExecutable`; besides, a name whose
// path there would exceed the path limit is refused, since no file can be written under it.
Text fileNameRefusal(TextView fileName, TextView loaderExecutable);

}  // namespace loader
