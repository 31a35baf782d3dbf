#pragma once
// The last step of a benchmark's forked child: the program of `argv` (a full
// path) in place of the child, with the variables added to the environment.
// Made before the fork, so that the child only makes the calls that are safe
// in the child of a process with threads; exec() never returns, and a
// program that cannot start ends the child with 127, as a shell would.
#include <test_support/exec_strings.h>

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

class child_exec_t {
public:
  child_exec_t(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment)
    : _argv(argv), _environment(ks::test::environment_with(environment))
  {
  }

  [[noreturn]] void exec() const
  {
    ::execve(_argv.front(), _argv.data(), _environment.data());
    ::_exit(127);
  }

private:
  ks::test::exec_strings_t const _argv;
  ks::test::exec_strings_t const _environment;
};

} // namespace bench
