// The process that the crash tests kill. Usage:
//   atomic_saving_crash commit <folder/> <step>   commits the crash scenario,
//       printing each step before it is taken, and kills itself with SIGKILL
//       just before step number <step> (counted from 1; 0 never kills).
//   atomic_saving_crash commit-many <folder/> <step>   the same with the save
//       of many new messages, its files synced in groups of three.
//   atomic_saving_crash commit-moved <folder/> <step>   the same with the
//       save of a message that is moved and rewritten.
//   atomic_saving_crash commit-unsynced <folder/> <step>   commits the crash
//       scenario, printing its steps, and from step number <step> on every
//       sync of the folder itself fails (EIO), as a failing or full disk may
//       refuse it.
//   atomic_saving_crash recover <folder/> <delay-ms>   runs the recovery of
//       the folder, trying the lock every <delay-ms> milliseconds.
#include "crash_scenario.h"

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/atomic_saving_steps.h>
#include <platform/file_sync.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

long kill_at = 0;
long steps_seen = 0;
long unsynced_from = 0;
struct stat unsynced_folder = {};

void count_step(char const* step, std::string const& path)
{
  ++steps_seen;
  std::printf("%ld %s %s\n", steps_seen, step, path.c_str());
  std::fflush(stdout);
  if(steps_seen == kill_at)
    ::raise(SIGKILL);
}

int failing_fsync(int fd)
{
  struct stat st;
  if(unsynced_from != 0 && steps_seen >= unsynced_from && ::fstat(fd, &st) == 0 && st.st_dev == unsynced_folder.st_dev
    && st.st_ino == unsynced_folder.st_ino)
  {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int usage()
{
  std::fprintf(stderr, "usage: atomic_saving_crash commit|commit-many|commit-moved|commit-unsynced|recover <folder/> <number>\n");
  return 2;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc != 4)
    return usage();
  std::string const mode = argv[1];
  std::string const folder = argv[2];
  long const number = std::strtol(argv[3], nullptr, 10);
  vez::application_t::set_support_path(folder);

  if(mode == "commit" || mode == "commit-many" || mode == "commit-moved" || mode == "commit-unsynced")
  {
    if(mode == "commit-unsynced")
    {
      unsynced_from = number;
      if(::stat(folder.c_str(), &unsynced_folder) != 0)
        return usage();
      vez::file::detail::set_fsync(&failing_fsync);
    }
    else
      kill_at = number;
    atomic_saving::detail::set_step_hook(&count_step);
    auto saving = std::make_shared<atomic_saving::atomic_saving_t>(folder);
    if(mode == "commit" || mode == "commit-unsynced")
      crash_scenario::fill(*saving);
    else if(mode == "commit-moved")
      crash_scenario::fill_moved(*saving);
    else
    {
      vez::file::detail::set_batch_hold_limit(3);
      crash_scenario::fill_many(*saving);
    }
    atomic_saving::run_in_background(saving);
    atomic_saving::wait_for_pending_saves();
    return 0;
  }
  if(mode == "recover")
  {
    atomic_saving::detail::set_lock_retry_delay(std::chrono::milliseconds(number));
    atomic_saving::handle_markers(folder);
    return 0;
  }
  return usage();
}
