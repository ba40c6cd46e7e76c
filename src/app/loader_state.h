#pragma once
// The loader's settings in force, the parsed server address, the file list and the run's
// switches and verdict.
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"
#include "http/server_route.h"
#include "update/manifest_document.h"
#include "update/release_check.h"
#include "update/release_list.h"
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

  // Reads `address` into `server` (or `serverRefusal`); nothing of an earlier address stays.
  // The port stays 0 when the address names none.
  void parseServerAddress(TextView address);
  // Sets proxyServer and reads it into `proxy` (or `proxyRefusal`).
  void setProxyServer(TextView text);

  // Where requests go with the settings in force now.
  ServerRoute route() const;

  // The parts of the server address as the log header and the settings dialog show them,
  // all taken from `server`: the scheme as written, the host as a URL writes it, the port in
  // decimal (empty when none), the path.
  Text serverScheme() const { return server.scheme; }
  Text serverHost() const { return server.host.inUrl(); }
  Text serverPort() const;
  Text serverPath() const { return server.path; }
  bool useTls() const { return server.tls; }

  // As the user gave it, kept for the settings file and the dialog.
  Text serverAddress;
  // Its one reading; empty when refused.
  ServerAddress server;
  // Why serverAddress (or the "port" key it took its port from) was refused; empty when
  // accepted.
  Text serverRefusal;
  // As the user gave it.
  Text proxyServer;
  ServerAddress proxy;
  Text proxyRefusal;
  Text proxyCredentials;
  RawXmlDocument fileList;
  // The signed release that fileList was checked against; none without releaseKeys, and
  // none while fileList holds no list that passed.
  std::optional<VerifiedRelease> release;
  Text settingsPath;
  // The publishers whose images are installed; empty: any the system trusts (the build
  // option LOADER_SIGNER_PINS, set by the entry point).
  std::vector<SignerPin> signerPins;
  // The publisher's keys of the signed release lists (the build option LOADER_RELEASE_KEYS,
  // set by the entry point); empty: file lists are taken as the server sends them.
  std::vector<ReleaseKey> releaseKeys;

  std::atomic<bool> proxyEnabled{false};
  std::atomic<bool> excludeIniFiles{false};
  std::atomic<bool> updateOnly{false};
  std::atomic<bool> updateSucceeded{false};
};

// The process's record, built on first use.
LoaderState& loaderState();

}  // namespace loader
