#pragma once
// The last resort when the store finds data that cannot be right: log it,
// ask the user (through the application shell) what to do, prepare a
// rebuild or a reset of the store, and restart the application.
#include <cstdint>
#include <functional>
#include <string>

namespace corruption {

// What the user chose.
inline constexpr int32_t restart_only = 42;
inline constexpr int32_t rebuild_store = 43;
inline constexpr int32_t reset_store = 44;

// Asks the user; set by the application shell at launch. Unset, corruption
// is fatal.
using callback_t = std::function<int32_t(std::string const& message)>;
extern callback_t _callback;

// Never returns: the process restarts, or aborts after "Database corruption
// error: ..." when no callback is set or the user default
// KsCrashOnDatabaseCorruption is. May be called from any thread but the save
// queue; it waits for queued saves before it changes the store's folder.
[[noreturn]] void handle(std::string const& message);

// A callback that asks through the alert service: "Restart", "Rebuild
// Database", "Reset Database" or "Quit" (which ends the process at once with
// status 1, and is the answer without a user). For tools and tests; the
// application shell installs its own window.
int32_t ask_with_alert(std::string const& message);

namespace detail {
// Replaces the restart (the application record's relaunch) for tests.
using relaunch_t = std::function<void(std::string const& arguments)>;
relaunch_t set_relaunch(relaunch_t relaunch);
} // namespace detail

} // namespace corruption
