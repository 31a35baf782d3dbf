#include "atomic_saving_recovery.h"
#include "atomic_saving_markers.h"
#include "path.h"
#include "strict_io.h"

#include <foundation/abort_log.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace atomic_saving {

int lock_fd = -1;

namespace {

constexpr int lock_attempts = 12;
std::atomic<std::chrono::milliseconds::rep> lock_retry_delay{1000};

bool debug_disappearing_files()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugDisappearingFiles");
  return enabled;
}

// Returns only with the lock held.
void lock(std::string const& folder)
{
  if(lock_fd != -1)
  {
    // Only a process that switches folders (a test) gets here twice.
    ::close(lock_fd);
    lock_fd = -1;
  }

  std::string const lock_path = path::join(folder, ".database_lock");
  for(int attempt = 1; ; ++attempt)
  {
    int const fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0664);
    if(fd != -1 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    {
      lock_fd = fd;
      return;
    }
    int const error = errno;
    if(fd != -1)
      ::close(fd);
    errno = error;
    std::perror(text::format("Lock on database failed (%s)", lock_path.c_str()).c_str());
    if(attempt == lock_attempts)
    {
      // Another instance holds the store; this one did nothing.
      std::fprintf(stderr, "Error: Giving up: the folder %s stays locked\n", folder.c_str());
      std::exit(EXIT_FAILURE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lock_retry_delay.load()));
  }
}

// The paths of a marker that lie inside the folder; the others are reported.
std::vector<std::string> inside_only(std::string const& folder, std::string const& marker_path, std::vector<std::string> const& paths)
{
  std::vector<std::string> result;
  for(auto const& path : paths)
  {
    if(path::is_below_normalized(path, folder))
      result.push_back(path);
    else
      std::fprintf(stderr, "Warning: Ignoring a path outside of %s in %s: %s\n", folder.c_str(), marker_path.c_str(), path.c_str());
  }
  return result;
}

plist::dictionary_t inside_only(std::string const& folder, std::string const& marker_path, plist::dictionary_t const& map)
{
  plist::dictionary_t result;
  for(auto const& [path, value] : map)
  {
    if(path::is_below_normalized(path, folder))
      result.emplace(path, value);
    else
      std::fprintf(stderr, "Warning: Ignoring a path outside of %s in %s: %s\n", folder.c_str(), marker_path.c_str(), path.c_str());
  }
  return result;
}

// Applies the dictionary under `key` of the marker, when it loads, then
// deletes the marker.
void replay(std::string const& folder, std::string const& marker_path, char const* key, void (*apply)(plist::dictionary_t const&))
{
  plist::dictionary_t marker;
  if(!load_marker(marker_path, marker))
    return;
  if(plist::dictionary_t const* map = plist::get_dictionary(marker, key))
    apply(inside_only(folder, marker_path, *map));
  vez::strict_io::delete_file(marker_path);
}

// Every other entry of a moves list, starting at `first` (0: the sources,
// 1: the destinations).
std::vector<std::string> every_other(std::vector<std::string> const& list, size_t first)
{
  std::vector<std::string> result;
  for(size_t i = first; i < list.size(); i += 2)
    result.push_back(list[i]);
  return result;
}

void roll_forward(std::string const& folder, std::vector<std::string> const& files)
{
  std::string const written = folder + marker::written;
  if(vez::strict_io::exists(written))
    log_abort("Unexpected atomic saving state. File should not exist: %s", written.c_str());

  replay(folder, folder + marker::attributes, "attributes", &set_attributes);
  replay(folder, folder + marker::tags, "tags", &set_tags);

  std::string const moved = folder + marker::moved;
  std::vector<std::string> moves;
  if(load_files_marker(moved, moves))
  {
    std::set<std::string> const written_files(files.begin(), files.end());
    std::vector<std::string> sources;
    for(auto const& source : inside_only(folder, moved, every_other(moves, 0)))
    {
      if(!written_files.count(source))
        sources.push_back(source);
    }
    vez::strict_io::delete_files(sources, "");
    vez::strict_io::delete_file(moved);
  }

  std::string const deleted = folder + marker::deleted;
  vez::strict_io::delete_files(inside_only(folder, deleted, files), marker::backup_suffix);
  vez::strict_io::delete_file(deleted);
}

void roll_back(std::string const& folder, std::vector<std::string> const& files)
{
  std::string const deleted = folder + marker::deleted;
  if(vez::strict_io::exists(deleted))
    log_abort("Unexpected atomic saving state. File should not exist: %s", deleted.c_str());

  vez::strict_io::delete_file(folder + marker::attributes);
  vez::strict_io::delete_file(folder + marker::tags);

  std::string const written = folder + marker::written;
  std::vector<std::string> doomed;
  for(auto const& file : inside_only(folder, written, files))
  {
    std::string const backup = file + marker::backup_suffix;
    if(!vez::strict_io::exists(backup))
      continue; // the save had not reached this file
    struct stat st;
    if(::stat(backup.c_str(), &st) != 0 || st.st_size == 0)
    {
      // There was no file before the save.
      doomed.push_back(file);
      doomed.push_back(backup);
    }
    else
    {
      vez::strict_io::rename_file(backup, file);
    }
  }
  vez::strict_io::delete_files(doomed, "");

  std::string const moved = folder + marker::moved;
  std::vector<std::string> moves;
  if(load_files_marker(moved, moves))
  {
    vez::strict_io::delete_files(inside_only(folder, moved, every_other(moves, 1)), "");
    vez::strict_io::delete_file(moved);
  }
  vez::strict_io::delete_file(written);
}

// Marker names are appended to the folder as text.
std::string with_slash(std::string folder)
{
  if(!folder.empty() && folder.back() != '/')
    folder += '/';
  return folder;
}

} // namespace

void delete_markers(std::string const& folder_path, bool check)
{
  std::string const folder = with_slash(folder_path);
  for(char const* name : { marker::deleted, marker::written, marker::moved, marker::attributes, marker::tags })
  {
    std::string const marker_path = folder + name;
    if(check)
    {
      if(vez::strict_io::exists(marker_path))
        log_abort("Unexpected atomic saving state. File should not exist after marker handling: %s", marker_path.c_str());
    }
    else if(path::exists(marker_path))
    {
      if(debug_disappearing_files())
        std::fprintf(stderr, "Deleting file: %s\n", marker_path.c_str());
      vez::strict_io::delete_file(marker_path);
    }

    std::string const backup = marker_path + marker::backup_suffix;
    if(path::exists(backup))
      vez::strict_io::delete_file(backup);
  }
}

void handle_markers(std::string const& folder_path)
{
  vez::timer_t timer("Handle markers");
  std::string const folder = with_slash(folder_path);

  if(path::exists(folder))
    lock(folder);

  std::vector<std::string> files;
  if(load_files_marker(folder + marker::deleted, files))
    roll_forward(folder, files);
  else if(load_files_marker(folder + marker::written, files))
    roll_back(folder, files);

  delete_markers(folder, true);
}

namespace detail {

void set_lock_retry_delay(std::chrono::milliseconds delay)
{
  lock_retry_delay = delay.count();
}

} // namespace detail
} // namespace atomic_saving
