#pragma once
// Whole-file reading and writing, copying, moving and removing items and
// trees, and creating folders. Failures come back as false or the
// missing-value marker, some with a "what: why" line on standard error; errno
// is left as the failing call set it. Nothing here stops the process.
#include <foundation/no_header_value.h>

#include <string>

#include <sys/types.h>

namespace path {

// The whole file as it was when opened (what is added while it is read is
// left out), or the marker when it cannot be opened or read to its end or is
// no regular file (a folder, a named pipe: never waited on).
std::string content(std::string const& path);

// Replaces the file in one step (a reader sees the old or the new content,
// never a mix), creating its folder when needed. On failure the old content
// stays and a line is printed.
bool set_content(std::string const& path, char const* first, char const* last);
bool set_content(std::string const& path, std::string const& content);

// Copies an item with its metadata; a folder with everything in it, links as
// links. Entries that cannot be copied (sockets, devices) make the result
// false after the rest was copied.
bool copy(std::string const& source, std::string const& destination);

// The volume that holds the item, or dev_t(-1) when it cannot be asked.
dev_t device_of(std::string const& path);

// Moves an item, across volumes by copying and removing. Without replace an
// existing destination fails with EEXIST and nothing is touched.
bool move(std::string const& source, std::string const& destination, bool replace);
bool rename(std::string const& source, std::string const& destination, bool replace);
bool rename_or_copy(std::string const& source, std::string const& destination, bool create_folder);

// Removes an item; a folder with everything in it. What can be removed is
// removed even when some entry cannot be.
bool remove(std::string const& path);
bool remove_dir(std::string const& folder);

// Creates the folder and its missing parents; true when it is a folder now.
bool make_dir(std::string const& folder);
// The same, and every folder it creates is on the disk (its parent synced)
// when it returns true: for files that must survive a power loss.
bool make_dir_synced(std::string const& folder);

} // namespace path
