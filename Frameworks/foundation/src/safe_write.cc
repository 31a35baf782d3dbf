#include "safe_write.h"
#include "path_file_ops.h"

#include <foundation/text.h>
#include <platform/alert.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace path {
namespace {

// The message of the alert for a write that failed with `error`.
std::string failed_writing_message(std::string const& path, int error)
{
  std::string message = text::format("Failed writing file (%s).", path.c_str());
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

void _safe_set_content(std::string const& path, char const* first, char const* last, bool alert_on_main_thread)
{
  errno = 0;
  while(!set_content(path, first, last))
  {
    std::string const message = failed_writing_message(path, errno);
    if(alert_on_main_thread)
      quit_unless_retry(vez::alert::show_on_main_thread(failed_saving_request(message)));
    else
      warn_about_failed_saving(message);
    errno = 0;
  }
}

void safe_set_content(std::string const& path, std::string const& content)
{
  _safe_set_content(path, content.data(), content.data() + content.size(), false);
}

} // namespace path
