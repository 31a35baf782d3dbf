/*
 * Turns a corruption report into a logged decision, a change to the support folder and a relaunch.
 * The callback's code selects the branch: a rebuild only writes a marker naming a folder, while a
 * reset moves folders to the Trash right away. Both wait for pending saves before they change
 * anything there.
 */
#include "corruption.h"
#include "atomic_saving.h"
#include "path.h"
#include "path_file_ops.h"
#include "safe_write.h"
#include "trash.h"

#include <foundation/application.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <platform/clock.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <mutex>

#include <unistd.h>

namespace corruption {

callback_t _callback;

namespace {

std::mutex relaunch_mutex;
detail::relaunch_t relaunch_override;

// Read once per process: a later change of the default has no effect until the next launch.
bool crash_on_corruption()
{
  static bool const enabled = vez::defaults::get_bool("KsCrashOnDatabaseCorruption");
  return enabled;
}

std::string utc_now()
{
  std::time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  std::tm tm;
  ::gmtime_r(&now, &tm);
  char buffer[256];
  size_t const len = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buffer, len);
}

// A log that cannot be opened is skipped silently, so handle still carries out the choice.
void append_to_database_log(std::string const& message, int32_t code)
{
  FILE* log = std::fopen(vez::application_t::support("database.log").c_str(), "a");
  if(!log)
    return;
  std::fprintf(log, "%s: %s (%d)\n", utc_now().c_str(), message.c_str(), code);
  std::fclose(log);
}

// The name of the folder that holds the old store, read from a rebuild
// marker (which is deleted). A name that is not a single entry of the
// support folder is refused: the marker must never send anything else to
// the Trash.
std::string take_folder_name(std::string const& marker)
{
  std::string name = path::content(marker);
  if(is_no_header_value(name))
    return name;
  ::unlink(marker.c_str());
  // Joined to the support path, an empty name or "." would mean the support folder itself and ".."
  // its parent; a slash could lead further away, and a NUL would cut the path short in C calls.
  if(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
  {
    std::fprintf(stderr, "Warning: Ignoring the folder name in %s: it does not name an entry of the support folder\n", marker.c_str());
    return no_header_value;
  }
  return name;
}

void prepare_rebuild(std::string const& support)
{
  if(path::exists(path::join(support, ".rebuilding.tmp")))
    return; // a rebuild is under way already
  atomic_saving::wait_for_pending_saves();
  std::string const folder = path::unique(path::join(support, "FilesForRebuilding"));
  if(is_no_header_value(folder))
  {
    std::fprintf(stderr, "Warning: No free name for a folder FilesForRebuilding in %s\n", support.c_str());
    return;
  }
  // Stores the bare name, not the full path, because take_folder_name refuses a name containing a
  // slash.
  path::safe_set_content(path::join(support, ".rebuild.tmp"), path::name(folder));
}

void prepare_reset(std::string const& support)
{
  atomic_saving::wait_for_pending_saves();
  std::string name = take_folder_name(path::join(support, ".rebuild.tmp"));
  // Both markers are consumed even though one name is used, so neither outlives the reset. If both
  // hold a valid name, the one from ".rebuilding.tmp" wins.
  std::string const later = take_folder_name(path::join(support, ".rebuilding.tmp"));
  if(has_header_value(later))
    name = later;
  if(has_header_value(name) && path::exists(path::join(support, name)))
    VezMoveToTrash(path::join(support, name));
  VezMoveToTrash(path::join(support, "Messages/IMAP"));
  VezMoveToTrash(path::join(support, "Database.noindex"));
}

void relaunch(std::string const& arguments)
{
  detail::relaunch_t fn;
  {
    // Copies the function under the lock and calls it after release: a replacement that calls
    // set_relaunch itself would otherwise block on this mutex.
    std::lock_guard<std::mutex> lock(relaunch_mutex);
    fn = relaunch_override;
  }
  if(fn)
    fn(arguments);
  else
    vez::application_t::relaunch(arguments);
}

} // namespace

void handle(std::string const& message)
{
  if(_callback)
  {
    int32_t const code = _callback(message);
    append_to_database_log(message, code);
    // With the crash default set, the callback has still been asked and its code logged, but the
    // choice is not carried out.
    if(!crash_on_corruption())
    {
      std::string const support = vez::application_t::support(".");
      switch(code)
      {
        case restart_only:  break;
        case rebuild_store: prepare_rebuild(support); break;
        case reset_store:   prepare_reset(support); break;
        // An unknown code leaves the store as it is and still relaunches, like restart_only.
        default:            std::fprintf(stderr, "Warning: Unknown action for handling corruption issue\n"); break;
      }
      relaunch("-disableSessionRestore NO");
      ::_exit(0);
    }
  }
  std::fprintf(stderr, "Database corruption error: %s\n", message.c_str());
  std::abort();
}

int32_t ask_with_alert(std::string const& message)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::stop;
  request.header = "Kestrion found a problem with its database";
  request.message = message;
  request.buttons = { "Restart", "Rebuild Database", "Reset Database", "Quit" };
  // Counted from first_button, + 3 is the fourth entry, "Quit". It matches no case below and so
  // reaches the exit.
  request.headless_response = vez::alert::first_button + 3;
  switch(vez::alert::show_on_main_thread(request))
  {
    case vez::alert::first_button:  return restart_only;
    case vez::alert::second_button: return rebuild_store;
    case vez::alert::third_button:  return reset_store;
  }
  ::_exit(EXIT_FAILURE); // the store stays broken: not a success
}

namespace detail {

// Passing an empty function brings back the application's own relaunch; the returned one lets a
// caller reinstate what was there.
relaunch_t set_relaunch(relaunch_t relaunch)
{
  std::lock_guard<std::mutex> lock(relaunch_mutex);
  relaunch_t previous = std::move(relaunch_override);
  relaunch_override = std::move(relaunch);
  return previous;
}

} // namespace detail
} // namespace corruption
