#pragma once
// What the server settings dialog edits: filled by the update run before it is shown, read
// back after OK. The front end (a Win32 dialog, or the terminal prompt) only edits these.
#include "base/text.h"

namespace loader {

struct SettingsDialogValues {
  Text addressText;   // the server address
  Text proxyText;     // the proxy, host name and port
  Text userText;      // the proxy user name
  Text passwordText;  // the proxy password
  Text infoText;      // why the last request failed
  bool useProxy = false;
};

}  // namespace loader
