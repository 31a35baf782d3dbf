#include "atomic_saving_alerts.h"
#include "path.h"

#include <foundation/text.h>
#include <platform/alert.h>

#include <cstdio>
#include <cstdlib>

namespace atomic_saving::detail {

bool ask_retry_for_existing_file(std::string const& path)
{
  if(!path::exists(path))
    return false;

  std::fprintf(stderr, "Warning: File exists (%s)\n", path.c_str());
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "Failed to set attributes on file";
  request.message = text::format("Kestrion was unable to set attributes on this file:\n%s", path.c_str());
  request.buttons = { "Retry", "Abort" };
  request.headless_response = vez::alert::second_button;
  if(vez::alert::show_on_main_thread(request) != vez::alert::first_button)
  {
    // The user's answer, not a fault of ours: the markers stay for the
    // recovery at the next start, and the status tells of the failure.
    std::fprintf(stderr, "Aborting\n");
    std::_Exit(EXIT_FAILURE);
  }
  std::fprintf(stderr, "Retrying\n");
  return true;
}

} // namespace atomic_saving::detail
