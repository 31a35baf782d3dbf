/*
 * Turns lists of strings into the null-terminated pointer arrays that exec takes. environment_with
 * filters this process's environ, adds the new entries and hands the list to the constructor,
 * which keeps the text and points into it.
 */
#include "exec_strings.h"

#include <algorithm>
#include <string_view>

#include <unistd.h>

namespace ks::test {

exec_strings_t::exec_strings_t(std::vector<std::string> strings)
  : _strings(std::move(strings))
{
  _pointers.reserve(_strings.size() + 1);
  // Points into the member, not the moved-from parameter: a short text lives inside the string
  // object itself.
  for(std::string& text : _strings)
    _pointers.push_back(text.data());
  _pointers.push_back(nullptr);
}

exec_strings_t environment_with(std::map<std::string, std::string> const& set, std::vector<std::string> const& unset)
{
  auto const named = [](std::string_view entry, std::string const& name) {
    // The "=" must follow the name directly: HOME matches "HOME=/root" but not "HOMEDIR=/x".
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> entries;
  for(char** each = environ; *each; ++each)
  {
    std::string_view const entry(*each);
    bool const dropped = std::any_of(unset.begin(), unset.end(), [&](std::string const& name) { return named(entry, name); })
      || std::any_of(set.begin(), set.end(), [&](auto const& pair) { return named(entry, pair.first); });
    if(!dropped)
      entries.emplace_back(entry);
  }
  for(auto const& [name, value] : set)
    entries.push_back(name + "=" + value);
  return exec_strings_t(std::move(entries));
}

} // namespace ks::test
