#pragma once
// The loader's settings in force, the parsed server address, the file list and the run's
// switches and verdict.
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "http/server_route.h"
#include "update/manifest_document.h"
#include "update/signer_pins.h"

namespace loader {

struct LoaderState {
  // Computes settingsPath from the running executable's path.
  LoaderState();
  // For tests and tools: a record whose settings file is `settingsFile`.
  explicit LoaderState(Text settingsFile);

  LoaderState(const LoaderState&) = delete;
  LoaderState& operator=(const LoaderState&) = delete;

  // Reads the settings file into the record (and parses the server address).
  void loadSettings();
  // Writes the server and proxy settings in force back to the settings file.
  void saveSettings() const;
  Text hostAndPort() const;
  bool getProxyCredentials(Text& user, Text& password) const;
  void setProxyCredentials(TextView user, TextView password);
  Text protectCredentials() const;
  // The token held in a stored "params" value; empty when it cannot be recovered.
  static Text unprotectCredentials(TextView stored);

  // Sets the scheme, host, port, path and useTls from `address`.
  void parseServerAddress(TextView address);

  // Where requests go with the settings in force now.
  ServerRoute route() const;

  Text serverAddress;
  Text serverScheme;
  Text serverHost;
  Text serverPort;
  Text serverPath;
  Text proxyServer;
  Text proxyCredentials;
  RawXmlDocument fileList;
  Text settingsPath;
  // The publishers whose images are installed; empty: any the system trusts (the build
  // option LOADER_SIGNER_PINS, set by the entry point).
  std::vector<SignerPin> signerPins;

  std::atomic<bool> proxyEnabled{false};
  std::atomic<bool> excludeIniFiles{false};
  std::atomic<bool> updateOnly{false};
  std::atomic<bool> updateSucceeded{false};
  std::atomic<bool> useTls{false};
};

// The process's record, built on first use.
LoaderState& loaderState();

}  // namespace loader
