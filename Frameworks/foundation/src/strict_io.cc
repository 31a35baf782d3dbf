#include "strict_io.h"
#include "path.h"
#include "trash.h"

#include <foundation/application.h>
#include <platform/file_sync.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace vez::strict_io {
namespace {

bool is_in_attachments_cache(std::string const& path)
{
  return path::parent(path) == vez::application_t::support("Attachments");
}

void print_moved_to_trash(std::string const& path)
{
  if(is_no_header_value(VezMoveToTrash(path)))
    std::fprintf(stderr, "Warning: Failed to move file to trash: %s\n", path.c_str());
  else
    std::fprintf(stderr, "Note: Moved file to trash: %s\n", path.c_str());
}

} // namespace

bool exists(std::string const& path)
{
  struct stat st;
  if(::stat(path.c_str(), &st) == 0)
    return true;
  // A file standing where a folder of the path should be means the path
  // does not exist either; a damaged list of paths must not stop the process.
  if(errno == ENOENT || errno == ENOTDIR)
    return false;
  std::fprintf(stderr, "Error: Cannot look at '%s': %s\n", path.c_str(), std::strerror(errno));
  return false;
}

bool create_directory(char const* path)
{
  struct stat st;
  if(::stat(path, &st) == 0)
    return S_ISDIR(st.st_mode);

  char const* slash = std::strrchr(path, '/');
  if(!slash || slash == path)
    return false;

  std::string const parent(path, slash);
  if(!create_directory(parent.c_str()))
    return false;
  if(::mkdir(path, 0700) != 0)
  {
    // Another thread or process may have made it in the meantime.
    if(errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
      return true;
    std::perror(("mkdir failed for '" + std::string(path) + "'").c_str());
    return false;
  }
  return true;
}

namespace {

// Removes empty folders upward from `folder`; the folder that kept its
// entries (whose listing changed when its child went) is `kept`.
void remove_empty_folders(std::string const& folder, std::string& kept)
{
  std::string current = folder;
  kept.clear();
  while(!current.empty() && ::rmdir(current.c_str()) == 0)
  {
    std::string next = path::parent(current);
    if(next == current)
      return;
    kept = next;
    current = std::move(next);
  }
  if(current.empty())
    return;
  switch(errno)
  {
    case ENOTEMPTY: case EEXIST: case ENOTDIR: case ENOENT: case EACCES: case EBUSY:
      return;
  }
  std::perror("rmdir failed");
  std::fprintf(stderr, " %s\n", current.c_str());
}

void sync_folder_of(std::string const& path)
{
  if(!vez::file::sync_parent(path))
    std::fprintf(stderr, "Warning: Cannot sync the folder of '%s': %s\n", path.c_str(), std::strerror(errno));
}

// Unlinks the file, or moves an item of the attachments cache that resists
// to the Trash; the folder is not synced yet. `removed` tells whether there
// was anything to remove.
bool unlink_file(std::string const& path, bool& removed);

} // namespace

void delete_directories_if_empty(std::string const& folder)
{
  std::string kept;
  remove_empty_folders(folder, kept);
  if(!kept.empty())
    vez::file::sync(kept);
}

bool rename_file(std::string const& from, std::string const& to)
{
  if(::rename(from.c_str(), to.c_str()) != 0)
  {
    std::perror("rename failed");
    std::fprintf(stderr, "old path: '%s', new path: '%s'\n", from.c_str(), to.c_str());
    return false;
  }
  sync_folder_of(to);
  if(path::parent(from) != path::parent(to))
    sync_folder_of(from);
  return true;
}

bool delete_file(std::string const& path)
{
  bool removed = false;
  bool const deleted = unlink_file(path, removed);
  if(removed)
    sync_folder_of(path);
  return deleted;
}

namespace {

bool unlink_file(std::string const& path, bool& removed)
{
  removed = ::unlink(path.c_str()) == 0;
  if(removed || errno == ENOENT)
    return true;
  int const error = errno;

  std::fprintf(stderr, "Warning: Failed to delete file located at: %s\n", path.c_str());
  bool const in_cache = is_in_attachments_cache(path);
  if(in_cache && path::is_directory(path))
  {
    std::fprintf(stderr, " The file is a folder in the attachments cache - moving it to trash instead.\n");
    VezMoveToTrash(path);
    removed = true;
    return true;
  }

  errno = error;
  std::perror("unlink failed");
  if(in_cache)
  {
    print_moved_to_trash(path);
    removed = true;
    return true;
  }
  return false;
}

} // namespace

bool delete_files(std::vector<std::string> const& paths, std::string const& suffix)
{
  bool all = true;
  std::set<std::string> changed;
  std::string folder;
  auto const leave = [&](std::string const& done) {
    std::string kept;
    remove_empty_folders(done, kept);
    if(!kept.empty())
      changed.insert(kept);
  };
  for(auto it = paths.rbegin(); it != paths.rend(); ++it)
  {
    std::string const file = *it + suffix;
    bool removed = false;
    all = unlink_file(file, removed) && all;
    std::string current = path::parent(file);
    if(current != folder)
    {
      leave(folder);
      folder = std::move(current);
    }
    if(removed)
      changed.insert(folder);
  }
  leave(folder);
  // Each changed folder once; one that went itself is on the disk through
  // the folder that held it.
  for(auto const& touched : changed)
  {
    if(::access(touched.c_str(), F_OK) == 0 && !vez::file::sync(touched))
      std::fprintf(stderr, "Warning: Cannot sync the folder '%s': %s\n", touched.c_str(), std::strerror(errno));
  }
  return all;
}

FILE* open(std::string const& path, char const* mode, uint64_t* size)
{
  if(mode[0] == 'w' || mode[0] == 'a')
  {
    std::string const parent = path::parent(path);
    if(!create_directory(parent.c_str()))
    {
      std::fprintf(stderr, "Error: Cannot create directory: %s\n", parent.c_str());
      return nullptr;
    }
  }

  FILE* file = std::fopen(path.c_str(), mode);
  if(!file)
  {
    std::fprintf(stderr, "Cannot open file: %s\n", path.c_str());
    return nullptr;
  }

  if(size)
  {
    struct stat st;
    if(::fstat(::fileno(file), &st) != 0)
    {
      std::perror("fstat");
      std::fclose(file);
      return nullptr;
    }
    *size = st.st_size;
  }
  return file;
}

} // namespace vez::strict_io
