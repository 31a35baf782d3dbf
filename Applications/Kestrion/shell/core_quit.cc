#include "core_quit.h"

#include <controller/controller.h>

namespace ks::shell {

core_quit_t quit_core(ks::controller_t& core, int status)
{
  core_quit_t result;
  result.stopped = core.cleanup();
  // The user was asked and chose to quit with changes unsaved: whoever
  // started the program must not read success from its status.
  result.status = core.save_pending() && status == 0 ? 1 : status;
  return result;
}

} // namespace ks::shell
