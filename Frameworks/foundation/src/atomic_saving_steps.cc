/*
 * Holds one process-wide hook in an atomic pointer; step loads it once, so a concurrent removal
 * cannot null it between test and call.
 */
#include "atomic_saving_steps.h"

#include <atomic>

namespace atomic_saving::detail {
namespace {

std::atomic<step_hook_t> the_hook{nullptr};

} // namespace

step_hook_t set_step_hook(step_hook_t hook)
{
  return the_hook.exchange(hook);
}

bool has_step_hook()
{
  return the_hook.load() != nullptr;
}

void step(char const* what, std::string const& path)
{
  if(step_hook_t hook = the_hook.load())
    hook(what, path);
}

} // namespace atomic_saving::detail
