#include "atomic_saving_recovery.h"
#include "atomic_saving_markers.h"
#include "atomic_saving_steps.h"
#include "path.h"
#include "strict_io.h"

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

// Whether lock_fd holds the lock file at `lock_path` (not one that was
// deleted with its folder since).
bool holds_lock_file(std::string const& lock_path)
{
  struct stat held, named;
  return lock_fd != -1 && ::fstat(lock_fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev
    && held.st_ino == named.st_ino;
}

// Returns only with the lock held.
void lock(std::string const& folder)
{
  std::string const lock_path = path::join(folder, ".database_lock");
  // Let go and taken again, the lock would be free for a moment.
  if(holds_lock_file(lock_path))
    return;
  if(lock_fd != -1)
  {
    // Only a process that switches folders, or whose folder was made anew
    // (a test), gets here twice.
    ::close(lock_fd);
    lock_fd = -1;
  }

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

// A marker that cannot be understood is never acted on and never deleted:
// it is renamed aside, so that neither this start nor any later one stops at
// it, and kept for whoever looks into what happened.
void set_aside(std::string const& marker_path, std::string const& why)
{
  std::string const kept = path::unique(marker_path + ".unreadable");
  if(has_header_value(kept) && vez::strict_io::rename_file(marker_path, kept))
    std::fprintf(stderr, "Error: Cannot use the marker %s (%s); it is kept as %s\n", marker_path.c_str(), why.c_str(), kept.c_str());
  else
    std::fprintf(stderr, "Error: Cannot use the marker %s (%s), nor set it aside\n", marker_path.c_str(), why.c_str());
}

void delete_marker(std::string const& marker_path)
{
  detail::step("delete marker", marker_path);
  vez::strict_io::delete_file(marker_path);
}

// Applies the dictionary under `key` of the marker, when it loads, then
// deletes the marker.
void replay(std::string const& folder, std::string const& marker_path, char const* key, void (*apply)(plist::dictionary_t const&))
{
  plist::dictionary_t marker;
  std::string why;
  switch(load_marker(marker_path, marker, why))
  {
    case marker_state_t::absent:
      return;
    case marker_state_t::unreadable:
      return set_aside(marker_path, why);
    case marker_state_t::loaded:
      break;
  }
  if(plist::dictionary_t const* map = plist::get_dictionary(marker, key))
    apply(inside_only(folder, marker_path, *map));
  delete_marker(marker_path);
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

// The save passed its point of no return: what is left is done again.
void roll_forward(std::string const& folder, std::vector<std::string> const& files)
{
  replay(folder, folder + marker::attributes, "attributes", &set_attributes);
  replay(folder, folder + marker::tags, "tags", &set_tags);

  std::string const moved = folder + marker::moved;
  std::vector<std::string> moves;
  std::string why;
  switch(load_files_marker(moved, moves, why))
  {
    case marker_state_t::absent:
      break;
    case marker_state_t::unreadable:
      set_aside(moved, why); // the copies stay where they were moved from
      break;
    case marker_state_t::loaded:
    {
      std::set<std::string> const written_files(files.begin(), files.end());
      std::vector<std::string> sources;
      for(auto const& source : inside_only(folder, moved, every_other(moves, 0)))
      {
        if(!written_files.count(source))
          sources.push_back(source);
      }
      vez::strict_io::delete_files(sources, "");
      delete_marker(moved);
      break;
    }
  }

  std::string const deleted = folder + marker::deleted;
  vez::strict_io::delete_files(inside_only(folder, deleted, files), marker::backup_suffix);
  delete_marker(deleted);
}

// Whether the save created the file. Markers of older builds do not say:
// then every backup is restored, an empty one as an empty file, since an
// empty backup may just as well be an empty file that existed.
bool was_created(std::set<std::string> const* created, std::string const& file)
{
  return created && created->count(file) != 0;
}

// The save did not reach its point of no return: every file gets its old
// version back, what the save created or copied goes.
void roll_back(std::string const& folder, std::vector<std::string> const& files, std::set<std::string> const* created)
{
  vez::strict_io::delete_file(folder + marker::attributes);
  vez::strict_io::delete_file(folder + marker::tags);

  std::string const written = folder + marker::written;
  std::vector<std::string> doomed;
  for(auto const& file : inside_only(folder, written, files))
  {
    std::string const backup = file + marker::backup_suffix;
    // A new file has no backup (older builds wrote an empty one): whatever
    // part of it reached the disk goes.
    if(was_created(created, file))
    {
      doomed.push_back(file);
      doomed.push_back(backup);
      continue;
    }
    if(!vez::strict_io::exists(backup))
      continue; // the save had not reached this file
    detail::step("restore", file);
    if(!vez::strict_io::rename_file(backup, file))
      std::fprintf(stderr, "Error: Cannot restore %s; its previous version stays in %s\n", file.c_str(), backup.c_str());
  }
  vez::strict_io::delete_files(doomed, "");

  std::string const moved = folder + marker::moved;
  std::vector<std::string> moves;
  std::string why;
  switch(load_files_marker(moved, moves, why))
  {
    case marker_state_t::absent:
      break;
    case marker_state_t::unreadable:
      set_aside(moved, why); // the copies stay beside their sources
      break;
    case marker_state_t::loaded:
      vez::strict_io::delete_files(inside_only(folder, moved, every_other(moves, 1)), "");
      delete_marker(moved);
      break;
  }
  delete_marker(written);
}

// Completes or rolls back the save the markers describe. A marker that
// cannot be understood is set aside and nothing it would have decided is
// done: the files and their "_backup" versions stay as they are, so nothing
// is lost, and the start goes on.
void recover(std::string const& folder)
{
  std::string const written = folder + marker::written;
  std::string const deleted = folder + marker::deleted;

  std::vector<std::string> files;
  std::string why;
  marker_state_t const finished = load_files_marker(deleted, files, why);
  if(finished != marker_state_t::absent && vez::strict_io::exists(written))
  {
    // The commit renames one into the other: both at once is a state no save
    // leaves, and neither tells what to do.
    set_aside(deleted, "the marker " + written + " exists as well");
    set_aside(written, "the marker " + deleted + " exists as well");
    return;
  }
  if(finished == marker_state_t::loaded)
    return roll_forward(folder, files);
  if(finished == marker_state_t::unreadable)
  {
    // Past the point of no return every new file is complete; without the
    // list, leftover backups stay and the moved-from copies too.
    set_aside(deleted, why + "; the previous versions of the save's files stay as \"_backup\" files");
    replay(folder, folder + marker::attributes, "attributes", &set_attributes);
    replay(folder, folder + marker::tags, "tags", &set_tags);
    if(vez::strict_io::exists(folder + marker::moved))
      set_aside(folder + marker::moved, "the save it belongs to has no readable list of files");
    return;
  }

  plist::dictionary_t marker;
  switch(load_marker(written, marker, why))
  {
    case marker_state_t::absent:
      return;
    case marker_state_t::unreadable:
      set_aside(written, why + "; the save is not rolled back: the previous versions of its files stay as \"_backup\" files");
      if(vez::strict_io::exists(folder + marker::moved))
        set_aside(folder + marker::moved, "the save it belongs to has no readable list of files");
      return;
    case marker_state_t::loaded:
      break;
  }
  std::vector<std::string> created;
  if(!strings_of_marker(marker, "files", files) || !strings_of_marker(marker, "created", created))
  {
    set_aside(written, "it lists something other than a path; the save is not rolled back: the previous versions of its files stay as \"_backup\" files");
    return;
  }
  std::set<std::string> const created_set(created.begin(), created.end());
  roll_back(folder, files, plist::get_array(marker, "created") ? &created_set : nullptr);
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
        set_aside(marker_path, "it is still there after the recovery");
    }
    else if(path::exists(marker_path))
    {
      if(debug_disappearing_files())
        std::fprintf(stderr, "Deleting file: %s\n", marker_path.c_str());
      vez::strict_io::delete_file(marker_path);
    }

    // A marker that was never renamed into place: its save had not begun.
    std::string const backup = marker_path + marker::backup_suffix;
    if(path::exists(backup))
      vez::strict_io::delete_file(backup);
  }
}

void lock_folder(std::string const& folder_path)
{
  std::string const folder = with_slash(folder_path);
  if(path::exists(folder))
    lock(folder);
}

void handle_markers(std::string const& folder_path)
{
  vez::timer_t timer("Handle markers");
  std::string const folder = with_slash(folder_path);

  if(path::exists(folder))
    lock(folder);

  recover(folder);
  delete_markers(folder, true);
}

namespace detail {

void set_lock_retry_delay(std::chrono::milliseconds delay)
{
  lock_retry_delay = delay.count();
}

} // namespace detail
} // namespace atomic_saving
