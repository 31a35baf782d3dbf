#include "safe_write.h"
#include "path.h"
#include "path_file_ops.h"
#include "strict_io.h"

#include <foundation/abort_log.h>
#include <foundation/text.h>
#include <platform/alert.h>
#include <platform/file_sync.h>
#include <platform/write_all.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace path {
namespace {

// The message of the alert for a change of `what` that failed with `error`.
std::string failed_message(char const* verb, std::string const& what, int error)
{
  std::string message = text::format("Failed %s file (%s).", verb, what.c_str());
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  char const* reason = error != 0 ? ::strerror_r(error, buffer, sizeof(buffer)) : nullptr;
  if(reason && *reason)
    message += text::format(" Error: %s", reason);
  return message;
}

vez::alert::request_t failed_saving_request(std::string const& message)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "Kestrion failed to save a file to disk";
  request.message = message;
  request.buttons = { "Retry", "Quit" };
  request.headless_response = vez::alert::second_button;
  return request;
}

void quit_unless_retry(int response)
{
  // The save did not happen: whoever started the process must not read
  // success from its status.
  if(response != vez::alert::first_button)
    ::_exit(EXIT_FAILURE);
}

} // namespace

void warn_about_failed_saving(std::string const& message)
{
  quit_unless_retry(vez::alert::show(failed_saving_request(message)));
}

void warn_about_failed_saving_on_main_thread(std::string const& message)
{
  quit_unless_retry(vez::alert::show_on_main_thread(failed_saving_request(message)));
}

void _safe_set_content(std::string const& path, char const* first, char const* last, bool alert_on_main_thread)
{
  errno = 0;
  while(!set_content(path, first, last))
  {
    std::string const message = failed_message("writing", path, errno);
    if(alert_on_main_thread)
      warn_about_failed_saving_on_main_thread(message);
    else
      warn_about_failed_saving(message);
    errno = 0;
  }
}

namespace {

int write_unsynced(std::string const& path, char const* first, char const* last, std::optional<unsigned> mode)
{
  mode_t const creation = mode ? static_cast<mode_t>(*mode) : 0664;
  for(;;)
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, creation);
    if(fd == -1 && errno == ENOENT && make_dir_synced(parent(path)))
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, creation);
    // A replaced file keeps its old bits, and the umask narrows new ones.
    if(fd != -1 && mode && ::fchmod(fd, creation) != 0)
    {
      int const error = errno;
      ::close(fd);
      warn_about_failed_saving_on_main_thread(failed_message("setting the permissions of", path, error));
      continue;
    }
    if(fd != -1 && vez::file::write_all(fd, first, last - first))
      return fd;
    int const error = errno;
    if(fd != -1)
      ::close(fd);
    warn_about_failed_saving_on_main_thread(failed_message("writing", path, error));
  }
}

} // namespace

int safe_write_unsynced(std::string const& path, char const* first, char const* last)
{
  return write_unsynced(path, first, last, std::nullopt);
}

int safe_write_unsynced(std::string const& path, char const* first, char const* last, unsigned mode)
{
  return write_unsynced(path, first, last, mode);
}

void safe_rename(std::string const& from, std::string const& to)
{
  errno = 0;
  while(::rename(from.c_str(), to.c_str()) != 0)
  {
    std::string const message = failed_message("renaming", from + " \u2192 " + to, errno);
    warn_about_failed_saving_on_main_thread(message);
    errno = 0;
  }
  // The save's next steps rely on the new name being on the disk. A folder
  // whose sync failed cannot be synced again with any certainty (the system
  // may have dropped the change), so the save ends here: the next start
  // finds whichever name the disk kept, with every backup still there.
  bool const synced = vez::file::sync_parent(to) && (parent(from) == parent(to) || vez::file::sync_parent(from));
  if(!synced)
    log_abort("Could not sync the folder of '%s' to disk (%s)", to.c_str(), std::strerror(errno));
}

void safe_rename_unsynced(std::string const& from, std::string const& to)
{
  while(::rename(from.c_str(), to.c_str()) != 0)
  {
    int const error = errno;
    std::fprintf(stderr, "Error: Cannot rename '%s' to '%s': %s\n", from.c_str(), to.c_str(), std::strerror(error));
    warn_about_failed_saving_on_main_thread(failed_message("renaming", from + " \u2192 " + to, error));
  }
}

void safe_delete(std::string const& path)
{
  errno = 0;
  while(!vez::strict_io::delete_file(path))
  {
    warn_about_failed_saving_on_main_thread(failed_message("deleting", path, errno));
    errno = 0;
  }
}

void safe_set_content(std::string const& path, std::string const& content)
{
  _safe_set_content(path, content.data(), content.data() + content.size(), false);
}

} // namespace path
