// The request paths filled with this thread's identity and the loader's version; kept apart
// from the pure request text so that the text can be used without the local environment.
#include "app/loader_state.h"
#include "env/local_file.h"
#include "env/request_identifier.h"
#include "http/request_text.h"

namespace loader {

Text fileListPath(const LoaderState& state) {
  return fileListPathFor(state.serverPath, requestIdentifier(), loaderVersion());
}

Text downloadPath(const LoaderState& state, TextView fileName) {
  return downloadPathFor(state.serverPath, requestIdentifier(), fileName);
}

}  // namespace loader
