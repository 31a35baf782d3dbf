#include "path_file_ops.h"
#include "intermediate.h"
#include "path.h"
#include "path_entries.h"
#include "perrorf.h"

#include <platform/file_copy.h>
#include <platform/file_sync.h>
#include <platform/write_all.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace path {
namespace {

unsigned const copy_everything = vez::file::copy_all | vez::file::copy_nofollow_src;

bool same_item(std::string const& first, std::string const& second)
{
  struct stat a, b;
  return ::lstat(first.c_str(), &a) == 0 && ::lstat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `inner` names `outer` or something inside it, after following links
// in their folders; copying a folder into itself would never end.
bool is_within_resolved(std::string const& inner, std::string const& outer)
{
  std::string const resolved_outer = resolve(is_absolute(outer) ? outer : join(cwd(), outer));
  std::string const absolute_inner = is_absolute(inner) ? inner : join(cwd(), inner);
  std::string const resolved_inner = join(resolve(parent(absolute_inner)), name(absolute_inner));
  return is_within(resolved_inner, resolved_outer);
}

// Whether a folder tree can be read completely. The first symbolic link ends
// the walk with yes: links are copied as links, whatever they point to.
bool is_copyable_dir(std::string const& folder)
{
  if(::access(folder.c_str(), X_OK) != 0)
    return false;
  for(dirent const* entry : entries(folder))
  {
    std::string const entry_path = join(folder, entry->d_name);
    switch(entry->d_type)
    {
      case DT_DIR:
        if(!is_copyable_dir(entry_path))
          return false;
        break;
      case DT_REG:
        if(::access(entry_path.c_str(), R_OK) != 0)
          return false;
        break;
      case DT_LNK:
        return true;
      default:
        return false;
    }
  }
  return true;
}

} // namespace

dev_t device_of(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

std::string content(std::string const& path)
{
  // Without O_NONBLOCK the open of a named pipe waits for a writer, and a
  // pipe is no file to give the content of in any case.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if(fd == -1)
    return no_header_value;
  struct stat st;
  int error = 0;
  if(::fstat(fd, &st) != 0)
    error = errno;
  else if(!S_ISREG(st.st_mode))
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if(error != 0)
  {
    ::close(fd);
    errno = error;
    return no_header_value;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The file is read once; keeping it in the page cache helps nobody.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);

  // The content is what the file held when it was opened: bytes another
  // program adds meanwhile (a log, a download) are not waited for, or a
  // writer quicker than this read would hold the caller for ever. Files of
  // the kernel's own (procfs) say 0 and are read to their end.
  std::string result;
  size_t const size = size_t(st.st_size);
  if(size > 0)
    result.reserve(size);
  char buffer[8192];
  for(;;)
  {
    size_t const wanted = size > 0 ? std::min(sizeof(buffer), size - result.size()) : sizeof(buffer);
    if(wanted == 0)
      break;
    ssize_t const n = ::read(fd, buffer, wanted);
    if(n < 0 && errno == EINTR)
      continue;
    if(n < 0)
    {
      // Part of a file is not its content.
      int const error = errno;
      ::close(fd);
      errno = error;
      return no_header_value;
    }
    if(n == 0)
      break;
    result.append(buffer, n);
  }
  ::close(fd);
  return result;
}

bool set_content(std::string const& path, char const* first, char const* last)
{
  intermediate_t file(path, atomic_t::temporary_rename, 0664);
  int const fd = file.open(nullptr, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if(fd != -1 && vez::file::write_all(fd, first, last - first) && file.close())
    return true;
  perrorf("path::set_content(\"%s\", ...)", path.c_str());
  return false;
}

bool set_content(std::string const& path, std::string const& content)
{
  return set_content(path, content.data(), content.data() + content.size());
}

bool copy(std::string const& source, std::string const& destination)
{
  struct stat st;
  bool const folder = ::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if(!folder)
    return vez::file::copy(source, destination, copy_everything);

  if(is_within_resolved(destination, source))
  {
    errno = EINVAL;
    return false;
  }
  // The folder's own permissions and times are applied last: a read-only
  // folder could not be filled, and every new entry moves its time.
  if(!vez::file::copy(source, destination, copy_everything & ~vez::file::copy_stat))
    return false;

  bool ok = true;
  for(dirent const* entry : entries(source))
  {
    std::string const from = join(source, entry->d_name);
    std::string const to = join(destination, entry->d_name);
    switch(entry->d_type)
    {
      case DT_DIR:
        ok = copy(from, to) && ok;
        break;
      case DT_REG:
      case DT_LNK:
        ok = vez::file::copy(from, to, copy_everything) && ok;
        break;
      default:
        errno = ENOTSUP;
        ok = false;
        break;
    }
  }
  return vez::file::copy(source, destination, vez::file::copy_stat | vez::file::copy_nofollow_src) && ok;
}

bool move(std::string const& source, std::string const& destination, bool replace)
{
  if(!replace && exists(destination))
  {
    errno = EEXIST;
    return false;
  }
  if(same_item(source, destination))
    return true; // already in place; removing the "old" destination would lose the item
  if(!make_dir(parent(destination)))
    return false;

  dev_t const source_device = device_of(source);
  dev_t const destination_device = device_of(parent(destination));

  struct stat st;
  if(::lstat(source.c_str(), &st) != 0)
    return false;
  bool const movable = S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) ? is_copyable_dir(source) : ::access(source.c_str(), R_OK) == 0);
  if(!movable || !is_writable(parent(source)) || !is_writable(parent(destination)))
    return false;

  bool const same_device = source_device == destination_device;
  // On one volume rename replaces a file in one step; only a folder (or any
  // item across volumes) has to be cleared away first.
  if(exists(destination) && (!same_device || is_directory(destination) || S_ISDIR(st.st_mode)) && !remove(destination))
    return false;

  if(same_device)
    return ::rename(source.c_str(), destination.c_str()) == 0;
  if(!copy(source, destination))
    return false;
  return remove(source);
}

bool rename(std::string const& source, std::string const& destination, bool replace)
{
  if(replace || !exists(destination))
    return move(source, destination, replace);
  errno = EEXIST;
  return false;
}

bool rename_or_copy(std::string const& source, std::string const& destination, bool create_folder)
{
  if(create_folder && !make_dir(parent(destination)))
    return false;
  if(::rename(source.c_str(), destination.c_str()) == 0)
    return true;
  if(errno != EXDEV)
  {
    perrorf("rename(\"%s\", \"%s\")", source.c_str(), destination.c_str());
    return false;
  }
  if(!vez::file::copy(source, destination, vez::file::copy_all | vez::file::copy_move | vez::file::copy_unlink))
  {
    perrorf("moving \"%s\" to \"%s\" across volumes", source.c_str(), destination.c_str());
    return false;
  }
  return true;
}

bool remove(std::string const& path)
{
  struct stat st;
  if(is_no_header_value(path) || ::lstat(path.c_str(), &st) != 0)
    return false;
  if(S_ISDIR(st.st_mode))
    return remove_dir(path);
  return ::unlink(path.c_str()) == 0;
}

bool remove_dir(std::string const& folder)
{
  bool all_removed = true;
  for(dirent const* entry : entries(folder))
  {
    std::string const entry_path = join(folder, entry->d_name);
    bool const removed = entry->d_type == DT_DIR ? remove_dir(entry_path) : ::unlink(entry_path.c_str()) == 0;
    all_removed = removed && all_removed;
  }
  return all_removed && ::rmdir(folder.c_str()) == 0;
}

bool make_dir_synced(std::string const& folder)
{
  std::vector<std::string> created;
  for(std::string missing = folder; !missing.empty() && !exists(missing); )
  {
    created.push_back(missing);
    std::string up = parent(missing);
    if(up == missing)
      break;
    missing = std::move(up);
  }
  if(!make_dir(folder))
    return false;
  // Deepest first is fine: each name is on the disk once its parent is synced.
  for(auto const& made : created)
  {
    if(!vez::file::sync_parent(made))
      return false;
  }
  return true;
}

bool make_dir(std::string const& folder)
{
  if(is_no_header_value(folder))
    return false;
  // Climbing through ".." of a vanished current folder would never reach an
  // existing one; no real path is longer than this.
  if(folder.size() > PATH_MAX)
  {
    errno = ENAMETOOLONG;
    return false;
  }
  // The empty path is the current folder.
  if(!folder.empty() && !exists(folder))
  {
    make_dir(parent(folder));
    if(::mkdir(folder.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(folder)))
      perrorf("path::make_dir: mkdir(\"%s\")", folder.c_str());
  }
  return folder.empty() || is_directory(folder);
}

} // namespace path
