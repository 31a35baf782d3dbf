#pragma once
// Arguments and environment entries as the exec functions take them, made
// before a fork. A child of a process with threads may only make
// async-signal-safe calls until it execs, and allocating is not one: the
// sanitizers' allocator, for one, can be left locked by another thread at
// the fork, and the child then waits for ever on it.
//
// Owns copies of its strings; data() stays valid while the object lives and
// is not changed. Any thread.
#include <map>
#include <string>
#include <vector>

namespace ks::test {

class exec_strings_t {
public:
  explicit exec_strings_t(std::vector<std::string> strings);
  exec_strings_t(exec_strings_t const&) = delete;
  exec_strings_t& operator=(exec_strings_t const&) = delete;

  // The strings, then a null pointer.
  char* const* data() const { return _pointers.data(); }
  char const* front() const { return _strings.empty() ? nullptr : _strings.front().c_str(); }

private:
  std::vector<std::string> _strings;
  std::vector<char*> _pointers;
};

// This process's environment without the variables named in `unset` and with
// `set` (name, value) put in, replacing any of the same name.
exec_strings_t environment_with(std::map<std::string, std::string> const& set, std::vector<std::string> const& unset = {});

} // namespace ks::test
