#pragma once
// The exit status of one of the tests' helper programs (built beside the
// test binary, see CMakeLists.txt), run with one argument in a process of its
// own; -1 when it could not be started or did not exit.
#include <platform/build_paths.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace ks::test {

inline int helper_exit_status(std::string const& helper, char const* argument)
{
  std::string const program = build_path("Frameworks/foundation/" + helper);
  char* argv[] = { const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr };
  pid_t pid = 0;
  if(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return -1;
  int status = 0;
  if(::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

} // namespace ks::test
