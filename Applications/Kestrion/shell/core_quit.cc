#include "core_quit.h"

#include <controller/controller.h>

#include <foundation/user_defaults.h>

namespace ks::shell {

core_quit_t quit_core(ks::controller_t& core, int status)
{
  core_quit_t result;
  result.stopped = core.cleanup();
  // The user quit with changes unsaved, or settings the disk refused were
  // lost (the last write's outcome stays until the next change): whoever
  // started the program must not read success from its status.
  bool const lost = core.save_pending() || !vez::defaults::flush();
  result.status = lost && status == 0 ? 1 : status;
  return result;
}

} // namespace ks::shell
