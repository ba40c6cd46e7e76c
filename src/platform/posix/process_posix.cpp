#include "platform/process.h"

#include <spawn.h>
#include <sys/types.h>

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

  pid_t child = 0;
  // posix_spawn, not a shell: the arguments reach the client byte for byte.
  return posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace loader::platform
