#pragma once
// Debug switches are user defaults read once per process; tests turn one on
// the way its command line would.
#include <foundation/user_defaults.h>

#include <string>

namespace ks::test {

inline void switch_on(char const* name)
{
  std::string const option = std::string("-") + name;
  char const* argv[] = { "test", option.c_str(), "YES" };
  vez::defaults::set_arguments(3, argv);
}

} // namespace ks::test
