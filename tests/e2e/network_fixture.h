#pragma once
// What the request-driver tests share: a loader record pointed at a local peer, and the
// calls a download thread and the update run make.
#include <gtest/gtest.h>

#include <string>

#include "app/loader_state.h"
#include "base/text.h"
#include "env/local_file.h"
#include "env/request_identifier.h"
#include "http/request_text.h"
#include "update/document_request.h"
#include "update/manifest_document.h"

namespace loader::e2e {

// The record of a loader whose server address is `scheme://host:port` plus `path`, split by
// the loader's own address parser as the settings file would have it split.
inline void pointAt(LoaderState& state, const std::string& scheme, const std::string& host,
                    uint16_t port, const std::string& path = "") {
  state.serverAddress = asciiText(scheme + "://" + host + ":" + std::to_string(port) + path);
  state.parseServerAddress(state.serverAddress);
}

inline void useProxy(LoaderState& state, uint16_t port, const std::string& token) {
  state.proxyEnabled = true;
  state.setProxyServer(asciiText("127.0.0.1:" + std::to_string(port)));
  state.proxyCredentials = asciiText(token);
}

struct FetchResult {
  bool ok = false;
  Text errorText;
  RawXmlDocument document;
};

inline FetchResult fetchList(const LoaderState& state) {
  FetchResult result;
  result.ok =
      fetchFromServer(state.route(), result.document, fileListPath(state.route()), result.errorText, nullptr);
  return result;
}

inline FetchResult fetchFile(const LoaderState& state, TextView fileName,
                             ReceiveProgress* progress = nullptr) {
  FetchResult result;
  result.ok = fetchFromServer(state.route(), result.document, downloadPath(state.route(), fileName),
                              result.errorText, progress);
  return result;
}

// The content of a download reply: the data block less its two trailing counts.
inline std::string contentOf(const RawXmlDocument& document) {
  const auto block = document.dataBlock();
  if (block.size() < 8) return "<no data block>";
  return std::string(block.begin(), block.end() - 8);
}

inline std::string utf8(TextView text) { return toUtf8(text); }

}  // namespace loader::e2e
