#include "store_access.h"

#include <foundation/path_entries.h>
#include <foundation/text.h>
#include <platform/alert.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace store_access {

namespace {

// Folders nest a few levels in the store and one per mailbox level below
// "Messages"; a deeper tree is not ours to walk.
constexpr int deepest = 32;

// Errors about this process's rights rather than the data.
bool is_access_error(int error)
{
  switch(error)
  {
    case EACCES: case EPERM: case EROFS: case ETXTBSY: case ENOMEM:
      return true;
  }
  return false;
}

std::optional<std::string> problem(std::string const& label)
{
  int const error = errno;
  if(!is_access_error(error))
    return std::nullopt;
  return text::format("\u201c%s\u201d: %s", label.c_str(), std::strerror(error));
}

std::optional<std::string> folder_problem(std::string const& path, std::string const& label)
{
  // The plain call: its flagged form (effective ids) is a newer system call
  // that some container sandboxes refuse with EPERM, which would read as a
  // folder this user may not use. The program runs with its own ids.
  if(::access(path.c_str(), R_OK | W_OK | X_OK) == 0)
    return std::nullopt;
  return problem(label);
}

// Asked rather than opened: a file opened for writing and closed tells every
// watcher of the folder (a backup program's, a desktop index's) it changed.
std::optional<std::string> file_problem(std::string const& path, std::string const& label)
{
  if(::access(path.c_str(), R_OK | W_OK) == 0)
    return std::nullopt;
  return problem(label);
}

// The folder and what it holds. A folder named "Messages" below the messages
// folder holds message files: only the folder itself is looked at.
std::optional<std::string> tree_problem(std::string const& folder, std::string const& label, bool messages, int depth)
{
  if(std::optional<std::string> found = folder_problem(folder, label))
    return found;
  if(depth == deepest)
    return std::nullopt;
  for(dirent const* entry : path::entries(folder))
  {
    std::string const name = entry->d_name;
    std::string const item = folder + "/" + name;
    std::string const item_label = label + "/" + name;
    if(entry->d_type == DT_DIR)
    {
      bool const message_files = messages && name == "Messages";
      std::optional<std::string> found = message_files ? folder_problem(item, item_label)
                                                       : tree_problem(item, item_label, messages, depth + 1);
      if(found)
        return found;
    }
    else if(entry->d_type == DT_REG)
    {
      if(std::optional<std::string> found = file_problem(item, item_label))
        return found;
    }
  }
  return std::nullopt;
}

bool is_folder(std::string const& path)
{
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A file where the support folder or one above it should be: its rights
// are not what is wrong, and no access would help.
std::string in_the_way(std::string const& file)
{
  return text::format("\u201c%s\u201d is a file, not a folder", file.c_str());
}

// A support folder that is not there is made by the start: the first folder
// above it that exists must let this user make it.
std::optional<std::string> creation_problem(std::string const& folder)
{
  std::string above = folder;
  for(int depth = 0; depth != deepest; ++depth)
  {
    size_t const slash = above.find_last_of('/');
    if(slash == std::string::npos)
      return std::nullopt;
    above = slash == 0 ? "/" : above.substr(0, slash);
    if(::access(above.c_str(), F_OK) != 0)
      continue;
    if(!is_folder(above))
      return text::format("\u201c%s\u201d cannot be made: %s", folder.c_str(), in_the_way(above).c_str());
    if(::access(above.c_str(), W_OK | X_OK) == 0)
      return std::nullopt;
    int const error = errno;
    if(!is_access_error(error))
      return std::nullopt;
    return text::format("\u201c%s\u201d cannot be made: %s", folder.c_str(), std::strerror(error));
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> find_problem(std::string const& support_folder)
{
  std::string const folder = support_folder.ends_with('/') ? support_folder.substr(0, support_folder.size() - 1) : support_folder;
  if(::access(folder.c_str(), F_OK) != 0)
    return creation_problem(folder);
  if(!is_folder(folder))
    return in_the_way(folder);
  if(std::optional<std::string> found = folder_problem(folder, folder))
    return found;
  // The settings beside the store are replaced whole: one that cannot be read
  // would be written anew without what it held. The lock file is only read
  // (its lock is all it is for). "Messages" is the message folder itself or
  // a link to "Messages.noindex" (a link is not followed).
  for(dirent const* entry : path::entries(folder))
  {
    std::string const name = entry->d_name;
    std::optional<std::string> found;
    if(entry->d_type == DT_REG && name != ".database_lock")
      found = file_problem(folder + "/" + name, name);
    else if(entry->d_type == DT_DIR && (name == "Database.noindex" || name == "Messages.noindex" || name == "Messages"))
      found = tree_problem(folder + "/" + name, name, name != "Database.noindex", 0);
    if(found)
      return found;
  }
  return std::nullopt;
}

void wait_until_usable(std::string const& support_folder)
{
  while(std::optional<std::string> const found = find_problem(support_folder))
  {
    vez::alert::request_t request;
    request.level = vez::alert::level_t::stop;
    request.header = "Kestrion cannot use its store";
    bool const file_in_the_way = found->ends_with(" is a file, not a folder");
    request.message = file_in_the_way
      ? text::format("%s. The store is not damaged and nothing was changed. Move that file away, then retry.", found->c_str())
      : text::format("%s. The store is not damaged and nothing was changed. Give this user read and "
                     "write access to its folder \u201c%s\u201d, then retry.", found->c_str(), support_folder.c_str());
    request.buttons = { "Retry", "Quit" };
    request.headless_response = vez::alert::second_button;
    if(vez::alert::show(request) != vez::alert::first_button)
      ::_exit(EXIT_FAILURE);
  }
}

} // namespace store_access
