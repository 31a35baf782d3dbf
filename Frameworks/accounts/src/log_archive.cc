// Packing gathered logs (log_archive.h).
#include "log_archive.h"

#include <foundation/intermediate.h>
#include <foundation/process_environment.h>
#include <foundation/process_io.h>
#include <foundation/process_spawn.h>
#include <platform/write_all.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::log_archive {

namespace {

// Unlinks the entries of the opened folder (taking over `fd`); subfolders down
// to `depth` levels are emptied the same way and then removed. Links are
// removed themselves, never followed. False when something stays.
bool unlink_entries(int fd, int depth)
{
  // On success fdopendir owns the descriptor and the closedir at the end closes it; on failure it
  // is still ours, so it is closed by hand.
  DIR* dir = ::fdopendir(fd);
  if(!dir)
  {
    ::close(fd);
    return false;
  }
  // The names are copied out before anything is unlinked, because what readdir returns for a
  // folder that changes while it is read is unspecified.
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
      // An entry that vanished meanwhile counts as removed; "&& complete" keeps an earlier failure
      // from being forgotten.
      complete = errno == ENOENT && complete;
      continue;
    }
    if(!S_ISDIR(st.st_mode))
    {
      // The unlink stands left of "&& complete" so that it still runs after an earlier entry has
      // failed.
      complete = (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) && complete;
      continue;
    }
    // At depth 0 a subfolder is not opened and counts as left over. With depth 1, "a/x" is
    // unlinked and "a" removed, but "a/b/" makes the inner call return false, so both "a" and "b"
    // stay. O_NOFOLLOW makes the open fail if the entry has become a link since fstatat.
    int const sub = depth > 0 ? ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    // The recursive call closes `sub` on every path, so it must not be closed here.
    if(sub == -1 || !unlink_entries(sub, depth - 1) || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
      complete = false;
  }
  ::closedir(dir);
  return complete;
}

std::string tar_program()
{
  // Fixed absolute paths, so PATH has no say in which tar runs; the first executable one wins.
  for(char const* candidate : { "/usr/bin/tar", "/bin/tar" })
  {
    if(::access(candidate, X_OK) == 0)
      return candidate;
  }
  return std::string();
}

} // namespace

bool empty_folder(std::string const& folder, int depth)
{
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd != -1 && unlink_entries(fd, depth);
}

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
  // A tar killed by a signal or ending with any nonzero status is a failure. `archive` is not
  // cleared then, so callers may use it only after true.
  if(outcome.waited && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
    return true;
  // Text already in `error` is preferred; these are fallbacks for a silent failure.
  if(error.empty())
    error = outcome.waited ? "tar failed" : std::strerror(outcome.wait_error);
  while(!error.empty() && error.back() == '\n')
    error.pop_back();
  return false;
}

bool write(std::string const& destination, std::string const& archive, std::string& error)
{
  path::intermediate_t file(destination, path::atomic_t::temporary_rename, 0600);
  int const fd = file.open(&error);
  if(fd == -1)
    return false;
  ::fchmod(fd, 0600);
  if(!vez::file::write_all(fd, archive.data(), archive.size()))
  {
    // errno is read directly after the failed write, before another call can change it.
    error = std::strerror(errno);
    return false;
  }
  // The result of the close is the result of the whole write, as the replacement can still fail
  // here.
  return file.close(&error);
}

} // namespace ks::log_archive
