// The request paths filled with this thread's identity and the loader's version; kept apart
// from the pure request text so that the text can be used without the local environment.
#include "env/local_file.h"
#include "env/request_identifier.h"
#include "http/request_text.h"

namespace loader {

Text fileListPath(const ServerRoute& route) {
  return fileListPathFor(route.server.path, requestIdentifier(), loaderVersion());
}

Text releaseListPath(const ServerRoute& route) {
  return releaseListPathFor(route.server.path, requestIdentifier());
}

Text downloadPath(const ServerRoute& route, TextView fileName) {
  return downloadPathFor(route.server.path, requestIdentifier(), fileName);
}

Text downloadPatchPath(const ServerRoute& route, TextView patchSha256) {
  return downloadPatchPathFor(route.server.path, requestIdentifier(), patchSha256);
}

}  // namespace loader
