#pragma once
// The commit announces each change it is about to make on disk. Nothing
// listens in the program; the crash tests stop the process at each of these
// points to check that the recovery repairs every state a crash can leave.
#include <string>

namespace atomic_saving::detail {

// Called with a short name of the step and the path it is about to change.
using step_hook_t = void (*)(char const* step, std::string const& path);

// Installs the hook for the whole process (null removes it); returns the
// previous one.
step_hook_t set_step_hook(step_hook_t hook);

void step(char const* what, std::string const& path = std::string());

// Whether a hook listens: the commit then makes its changes one at a time.
bool has_step_hook();

} // namespace atomic_saving::detail
