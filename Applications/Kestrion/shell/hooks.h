#pragma once
// The hooks the application installs into the core, in one place and in one
// listed order: the main loop first (everything after it may post to the
// main queue), then the alerts and the input questions that dialogs need,
// then the services of the frameworks. An entry without an installer is a
// hook this interface does not fill yet; the core then keeps its headless
// default, and the start-up check says so.
//
// Main thread, once, after the QApplication exists.
#include <string>
#include <vector>

namespace ks::shell {

struct hook_t {
  char const* name;      // what the hook is for
  char const* installer; // the core's function that installs it
  char const* fallback;  // what the core does while it is empty
  bool (*install)();     // null: not filled by this interface yet
};

// The hooks in the order they are installed.
std::vector<hook_t> const& hooks();

// Installs every hook that has an installer, in the listed order; returns
// the names of those left empty (no installer, or an installer that failed).
std::vector<std::string> install_hooks();

// The start-up check: one "Note: " line on standard error for each hook left
// empty, naming its installer and the default the core keeps.
void report_empty_hooks(std::vector<std::string> const& empty);

} // namespace ks::shell
