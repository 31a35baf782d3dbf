#include "strict_io.h"
#include "path.h"
#include "trash.h"

#include <foundation/application.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  std::perror("stat failed");
  std::fprintf(stderr, "Filename: '%s'\n", path.c_str());
  std::abort();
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

void delete_directories_if_empty(std::string const& folder)
{
  std::string current = folder;
  while(!current.empty() && ::rmdir(current.c_str()) == 0)
  {
    std::string next = path::parent(current);
    if(next == current)
      return;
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

void rename_file(std::string const& from, std::string const& to)
{
  if(::rename(from.c_str(), to.c_str()) == 0)
    return;
  std::perror("rename failed");
  std::fprintf(stderr, "old path: '%s', new path: '%s'\n", from.c_str(), to.c_str());
  std::abort();
}

void delete_file(std::string const& path)
{
  if(::unlink(path.c_str()) == 0 || errno == ENOENT)
    return;
  int const error = errno;

  std::fprintf(stderr, "Warning: Failed to delete file located at: %s\n", path.c_str());
  bool const in_cache = is_in_attachments_cache(path);
  if(in_cache && path::is_directory(path))
  {
    std::fprintf(stderr, " The file is a folder in the attachments cache - moving it to trash instead.\n");
    VezMoveToTrash(path);
    return;
  }

  errno = error;
  std::perror("unlink failed");
  if(in_cache)
  {
    print_moved_to_trash(path);
    return;
  }
  std::abort();
}

void delete_files(std::vector<std::string> const& paths, std::string const& suffix)
{
  std::string folder;
  for(auto it = paths.rbegin(); it != paths.rend(); ++it)
  {
    std::string const file = *it + suffix;
    delete_file(file);
    std::string current = path::parent(file);
    if(current != folder)
    {
      delete_directories_if_empty(folder);
      folder = std::move(current);
    }
  }
  delete_directories_if_empty(folder);
}

FILE* open(std::string const& path, char const* mode, uint64_t* size)
{
  if(mode[0] == 'w' || mode[0] == 'a')
  {
    std::string const parent = path::parent(path);
    if(!create_directory(parent.c_str()))
    {
      std::fprintf(stderr, "Error: Cannot create directory: %s\n", parent.c_str());
      std::abort();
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
      std::abort();
    }
    *size = st.st_size;
  }
  return file;
}

} // namespace vez::strict_io
