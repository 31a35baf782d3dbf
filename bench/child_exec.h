#pragma once
// The last step of a benchmark's forked child: the variables added to the
// environment, then the program of `argv` (a full path) in place of the
// child. Never returns; a program that cannot start ends the child with 127,
// as a shell would.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

[[noreturn]] inline void exec_child(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment)
{
  for(auto const& [name, value] : environment)
    ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> arguments;
  for(std::string const& argument : argv)
    arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  ::execv(arguments[0], arguments.data());
  ::_exit(127);
}

} // namespace bench
