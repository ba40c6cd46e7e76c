#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <memory>

extern char** environ;

namespace loader::platform {

bool startProcess(TextView path, TextView, const std::vector<Bytes>& arguments) {
  const Bytes program = toUtf8(path);
  std::vector<Bytes> owned;
  owned.reserve(arguments.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (Bytes& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The client starts with no signal blocked and default handling for Ctrl+C, whatever the
  // loader's own threads had set up.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> owner(
      &attributes, posix_spawnattr_destroy);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  // posix_spawn, not a shell: the arguments reach the client byte for byte.
  return posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ) == 0;
}

}  // namespace loader::platform
