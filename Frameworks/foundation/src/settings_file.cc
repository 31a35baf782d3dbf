#include "settings_file.h"
#include "intermediate.h"
#include "no_header_value.h"
#include "path.h"
#include "path_file_ops.h"

#include <platform/write_all.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/stat.h>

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

// A file that is there but cannot be read (another user's, as a start with
// sudo leaves it) cannot be copied; the next save would replace it all the
// same, since replacing needs only the folder. It is moved aside instead,
// which needs no more. A folder in its place stops the save itself.
void move_aside_what_cannot_be_read(std::string const& path)
{
  int const error = errno;
  struct stat st;
  if(::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return;
  auto const taken = [](std::string const& name) {
    struct stat entry;
    return ::lstat(name.c_str(), &entry) == 0;
  };
  std::string candidate = path + ".invalid";
  for(int n = 2; taken(candidate); ++n)
  {
    if(n > max_copies)
    {
      std::fprintf(stderr, "Error: “%s” cannot be read (%s) and no name is free to keep it under; its settings are not "
        "used, and the next save replaces it.\n", path.c_str(), std::strerror(error));
      return;
    }
    candidate = path + ".invalid-" + std::to_string(n);
  }
  if(::rename(path.c_str(), candidate.c_str()) == 0)
  {
    std::fprintf(stderr, "Warning: “%s” cannot be read (%s); its settings are not used, and the file was moved aside "
      "as “%s”.\n", path.c_str(), std::strerror(error), candidate.c_str());
  }
  else
  {
    std::fprintf(stderr, "Error: “%s” cannot be read (%s) nor moved aside (%s); its settings are not used, and the "
      "next save replaces it.\n", path.c_str(), std::strerror(error), std::strerror(errno));
  }
}

} // namespace

plist::dictionary_t load(std::string const& path)
{
  // errno tells a file that could not be read from one holding the
  // marker's bytes, which is only a broken file.
  errno = 0;
  std::string const content = path::content(path);
  if(is_no_header_value(content) && errno != 0)
  {
    if(errno != ENOENT)
      move_aside_what_cannot_be_read(path);
    return plist::dictionary_t();
  }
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
