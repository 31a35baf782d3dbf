// Gathering an account's logs into the diagnostics archive.
#include "server_logs.h"

#include "account.h"
#include "account_logs.h"

#include <foundation/intermediate.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/process_environment.h>
#include <foundation/process_io.h>
#include <foundation/process_spawn.h>
#include <platform/write_all.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks {

namespace {

// The folders below the server-logs folder that dump_error_logs makes: one per
// server. Anything deeper was not put there by us and is left alone.
constexpr int server_folder_depth = 1;

// Unlinks the entries of the opened folder (taking over `fd`); subfolders down
// to `depth` levels are emptied the same way and then removed. Links are
// removed themselves, never followed. False when something stays.
bool unlink_entries(int fd, int depth)
{
  DIR* dir = ::fdopendir(fd);
  if(!dir)
  {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while(dirent const* entry = ::readdir(dir))
  {
    if(std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  int const folder = ::dirfd(dir);
  bool complete = true;
  for(std::string const& name : names)
  {
    struct stat st;
    if(::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
      complete = errno == ENOENT && complete;
      continue;
    }
    if(!S_ISDIR(st.st_mode))
    {
      complete = (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) && complete;
      continue;
    }
    int const sub = depth > 0 ? ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if(sub == -1 || !unlink_entries(sub, depth - 1) || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
      complete = false;
  }
  ::closedir(dir);
  return complete;
}

bool empty_server_logs_folder(std::string const& folder)
{
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd != -1 && unlink_entries(fd, server_folder_depth);
}

std::string tar_program()
{
  for(char const* candidate : { "/usr/bin/tar", "/bin/tar" })
  {
    if(::access(candidate, X_OK) == 0)
      return candidate;
  }
  return std::string();
}

// The gzip-compressed tar archive of `name` inside `parent`, or false with
// tar's own complaint in `error`.
bool pack(std::string const& parent, std::string const& name, std::string& archive, std::string& error)
{
  std::string const tar = tar_program();
  if(tar.empty())
  {
    error = "no tar program in /usr/bin or /bin";
    return false;
  }
  // "--" ends the options: the folder's name is a name, whatever it reads.
  process::child_t child = process::spawn(
    { tar, "--create", "--gzip", "--file=-", "--directory=" + parent, "--", name }, vez::rw_environment());
  if(!child.started())
  {
    error = "tar could not be started";
    return false;
  }
  process::outcome_t const outcome = process::communicate(child, {}, archive, error);
  if(outcome.waited && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
    return true;
  if(error.empty())
    error = outcome.waited ? "tar failed" : std::strerror(outcome.wait_error);
  while(!error.empty() && error.back() == '\n')
    error.pop_back();
  return false;
}

bool write_archive(std::string const& destination, std::string const& archive, std::string& error)
{
  path::intermediate_t file(destination, path::atomic_t::temporary_rename, 0600);
  int const fd = file.open(&error);
  if(fd == -1)
    return false;
  ::fchmod(fd, 0600);
  if(!vez::file::write_all(fd, archive.data(), archive.size()))
  {
    error = std::strerror(errno);
    return false;
  }
  return file.close(&error);
}

} // namespace

bool gather_server_logs(account_t& account)
{
  std::string const folder = server_logs_folder();
  if(is_no_header_value(folder) || !path::make_private_dir(folder))
  {
    std::fprintf(stderr, "Error: Cannot gather the server logs: there is no private log folder\n");
    return false;
  }
  if(!empty_server_logs_folder(folder))
    std::fprintf(stderr, "Warning: Some entries of %s from an earlier gathering could not be removed\n", folder.c_str());
  if(!account.dump_error_logs(folder))
    std::fprintf(stderr, "Note: %s has no connection logs to gather\n", account.get_server_name().c_str());

  std::string const desktop = path::desktop();
  if(!path::is_directory(desktop))
  {
    std::fprintf(stderr,
      "Error: Cannot place %s: the desktop folder %s does not exist (XDG_DESKTOP_DIR names another one); the logs "
      "stay in %s\n", server_logs_archive_name, desktop.c_str(), folder.c_str());
    return false;
  }

  std::string archive;
  std::string error;
  std::string const destination = path::join(desktop, server_logs_archive_name);
  if(!pack(path::parent(folder), path::name(folder), archive, error) || !write_archive(destination, archive, error))
  {
    std::fprintf(stderr, "Error: Cannot write %s: %s; the logs stay in %s\n", destination.c_str(), error.c_str(),
      folder.c_str());
    return false;
  }
  std::fprintf(stderr, "Note: The server logs are in %s\n", destination.c_str());
  return true;
}

} // namespace ks
