#include "settings_file.h"
#include "intermediate.h"
#include "no_header_value.h"
#include "path.h"
#include "path_file_ops.h"

#include <platform/write_all.h>

#include <cstdio>
#include <optional>

namespace settings_file {
namespace {

// More than this many different broken versions of one file are not worth
// another copy: the first ones hold what the user had.
constexpr int max_copies = 20;

// The name the copy of `content` goes to; the existing copy's name when it
// holds these very bytes already (empty then: nothing to write), or nothing
// when every name is taken.
std::optional<std::string> copy_name(std::string const& path, std::string const& content, bool& present)
{
  present = false;
  std::string candidate = path + ".invalid";
  for(int n = 2; path::exists(candidate); ++n)
  {
    if(path::content(candidate) == content)
    {
      present = true;
      return candidate;
    }
    if(n > max_copies)
      return std::nullopt;
    candidate = path + ".invalid-" + std::to_string(n);
  }
  return candidate;
}

// The copy may hold anything the settings held: only the user reads it.
bool write_copy(std::string const& destination, std::string const& content)
{
  path::intermediate_t file(destination, path::atomic_t::temporary_rename, 0600);
  int const fd = file.open();
  return fd != -1 && vez::file::write_all(fd, content.data(), content.size()) && file.close();
}

} // namespace

plist::dictionary_t load(std::string const& path)
{
  std::string const content = path::content(path);
  if(is_no_header_value(content))
    return plist::dictionary_t();
  if(content.empty())
  {
    // Nothing to keep: what it held is gone already.
    std::fprintf(stderr, "Warning: “%s” is empty; it holds no settings.\n", path.c_str());
    return plist::dictionary_t();
  }
  std::optional<plist::any_t> value = plist::try_parse(content);
  if(value)
  {
    if(auto* dictionary = std::get_if<plist::dictionary_t>(&*value))
      return std::move(*dictionary);
  }

  bool present = false;
  std::optional<std::string> const copy = copy_name(path, content, present);
  if(copy && (present || write_copy(*copy, content)))
  {
    std::fprintf(stderr, "Warning: “%s” is not a property-list dictionary; its settings are not used, and the file "
      "as it is was kept as “%s”.\n", path.c_str(), copy->c_str());
  }
  else
  {
    std::fprintf(stderr, "Error: “%s” is not a property-list dictionary and no copy of it could be kept; its "
      "settings are not used, and the next save replaces it.\n", path.c_str());
  }
  return plist::dictionary_t();
}

} // namespace settings_file
