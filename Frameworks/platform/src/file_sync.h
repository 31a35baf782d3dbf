#pragma once
// Making changes survive a power loss. A written file is on the disk only
// after fsync; a new name, a rename or an unlink is on the disk only after the
// folder that holds the name is synced as well. Code that relies on a change
// in a later step (crash-safe saving, replacing a file's content) syncs
// before that step.
#include <string>
#include <vector>

namespace vez::file {

// Syncs the file, or the folder, at the path. False (with errno) when it
// cannot be opened or synced; file systems that cannot sync (EINVAL) count as
// synced.
bool sync(std::string const& path);
// Syncs an open descriptor of the file at `path`.
bool sync(int fd, std::string const& path);

// Syncs the folder that holds the name: after creating, renaming or removing
// the item there.
bool sync_parent(std::string const& path);

// The same for the folders of several paths, each folder once.
bool sync_parents(std::vector<std::string> const& paths);

namespace detail {
// Told the path of every successful sync (tests check what is on the disk
// at each step of a save); null removes it. Returns the previous observer.
using sync_observer_t = void (*)(std::string const& path);
sync_observer_t set_sync_observer(sync_observer_t observer);
} // namespace detail

} // namespace vez::file
