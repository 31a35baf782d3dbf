#pragma once
// Writing files that must not fail: a write the system refuses is shown to
// the user, who either has it tried again or quits. Used where a lost write
// would lose mail: crash-safe saving and the preparation of a store rebuild.
#include <string>

namespace path {

// Writes the bytes through path::set_content and returns only once that has
// succeeded. A failure shows the failed-write alert, on the main thread when
// `alert_on_main_thread` is set (the calling thread then waits for the
// answer), on the calling thread otherwise.
void _safe_set_content(std::string const& path, char const* first, char const* last, bool alert_on_main_thread);
void safe_set_content(std::string const& path, std::string const& content);

// Writes the bytes to the path in place (its folder made when missing) and
// returns the open descriptor, for the caller to put the file on the disk
// later (vez::file::batch_t): for files that did not exist, or whose previous
// version is kept elsewhere, and that the caller's recovery removes until
// they are synced. A failure asks the user on the main thread, as above.
// With a mode, the file has exactly those permission bits before any byte
// is written, whether it is new or replaced.
int safe_write_unsynced(std::string const& path, char const* first, char const* last);
int safe_write_unsynced(std::string const& path, char const* first, char const* last, unsigned mode);

// Renames and deletes of crash-safe saving, on the disk when they return
// (their folders synced), tried again as long as the user asks for it on
// the main thread after a failure. A rename whose folder cannot be synced
// ends the process through the abort log: the save must not go on relying
// on a name a power loss may take back.
void safe_rename(std::string const& from, std::string const& to);
// The same without the syncs: for many renames whose folders the caller
// syncs once each, before it relies on them.
void safe_rename_unsynced(std::string const& from, std::string const& to);
void safe_delete(std::string const& path);

// The failed-write alert: returns when the user chooses "Retry"; ends the
// process at once (exit status 1: the write failed; no clean-up) on "Quit". Without a user the
// answer is "Quit", so that a tool never retries for ever.
void warn_about_failed_saving(std::string const& message);
// The same, asked on the main thread while the calling thread waits.
void warn_about_failed_saving_on_main_thread(std::string const& message);

} // namespace path
