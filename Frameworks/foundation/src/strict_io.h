#pragma once
// File functions for the message store and crash-safe saving. Unlike the
// path:: operations they make every change durable before they return (the
// folder of a renamed or deleted file is synced, so a power loss cannot undo
// the change after a later step relied on it), and they report each failure
// with the system's reason on standard error. Failures are answered, never
// fatal: what to do about them (ask the user, keep a marker for the next
// start, go on) is the caller's decision. Paths are UTF-8 byte strings.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vez::strict_io {

// False when the path (or one of its folders) does not exist, and, after an
// "Error: " line, when it cannot be looked at (no permission, a loop of
// links): such a path can be used no more than a missing one.
bool exists(std::string const& path);

// Creates the folder and its missing parents with mode 0700. False for a path
// without a parent (no "/" or directly below the root) that does not exist,
// for an existing item that is not a folder, and when mkdir fails.
bool create_directory(char const* path);

// Removes the folder and then each parent in turn, as long as they are empty.
void delete_directories_if_empty(std::string const& folder);

// Renames and syncs the folders involved. False, after "rename failed: why"
// and the two paths on standard error, when the rename fails.
bool rename_file(std::string const& from, std::string const& to);

// Removes a file and syncs its folder; a missing file is fine. Items of the
// attachments cache that resist are moved to the Trash; anything else that
// resists is reported and gives false.
bool delete_file(std::string const& path);

// Deletes each path with the suffix appended, last to first, removes the
// folders that this leaves empty and syncs every folder it changed once.
// False when a file could not be deleted (the others are deleted all the same).
bool delete_files(std::vector<std::string> const& paths, std::string const& suffix);

// fopen() that creates the parent folder for writing ("w" and "a" modes) and
// stores the file's size when asked. Null, after a line saying why, when the
// folder cannot be made or the file cannot be opened or measured.
FILE* open(std::string const& path, char const* mode, uint64_t* size = nullptr);

} // namespace vez::strict_io
