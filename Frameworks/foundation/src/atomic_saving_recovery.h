#pragma once
// Recovery of an interrupted save at start-up, before the store is opened.
// A save that passed its point of no return is completed, one that did not is
// rolled back, and afterwards no marker remains. The support folder is locked
// for the life of the process so that a second process keeps out of it.
//
// Markers are read from disk, so their content is not trusted: a path that
// lies outside the folder being recovered (path::is_below_normalized;
// symbolic links inside the folder are the user's own business) is reported
// and left alone, and nothing outside that folder is ever deleted, moved or
// changed.
#include <chrono>
#include <string>

namespace atomic_saving {

// The descriptor holding the exclusive lock on "<support>/.database_lock";
// -1 until handle_markers took it.
extern int lock_fd;

// Takes the lock of the folder (a folder ending in "/"; a folder that does
// not exist is neither locked nor changed), then completes or rolls back an
// interrupted save. A second process that cannot get the lock in 12 tries,
// one second apart, exits with status 1.
//
// A marker that cannot be understood (empty or torn, another version, a list
// holding something other than paths, two markers that no save leaves
// together) never stops the start: it is renamed aside as
// "<marker>.unreadable" with an "Error: " line, nothing it would have decided
// is done, and no file or "_backup" version of the save is deleted. What the
// other markers allow is still done.
void handle_markers(std::string const& folder);

// Takes the lock alone, as handle_markers does first, for a start that has
// more to change in the folder before its markers are handled (a pending
// rebuild's hand-over). Taking it again for the same folder keeps the lock
// held.
void lock_folder(std::string const& folder);

// With `check` set: a marker still there is set aside as above. Without:
// deletes the markers without replaying them (a pending rebuild replaces the
// store anyway). Both delete leftover "_backup" versions of the markers.
void delete_markers(std::string const& folder, bool check);

namespace detail {
// The pause between two tries to get the lock; tests shorten it.
void set_lock_retry_delay(std::chrono::milliseconds delay);
} // namespace detail

} // namespace atomic_saving
