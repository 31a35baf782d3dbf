#pragma once
// File functions for the message store and crash-safe saving. Unlike the
// path:: operations they treat most failures as fatal: they print what failed
// and stop the process, because the store cannot go on with files in a state
// it cannot trust. Paths are UTF-8 byte strings.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vez::strict_io {

// False only when the path (or one of its folders) does not exist; any other
// failure to look is fatal.
bool exists(std::string const& path);

// Creates the folder and its missing parents with mode 0700. False for a path
// without a parent (no "/" or directly below the root) that does not exist,
// for an existing item that is not a folder, and when mkdir fails.
bool create_directory(char const* path);

// Removes the folder and then each parent in turn, as long as they are empty.
void delete_directories_if_empty(std::string const& folder);

// Returns only when the rename succeeded.
void rename_file(std::string const& from, std::string const& to);

// Removes a file; a missing file is fine. Items of the attachments cache that
// resist are moved to the Trash; anything else that resists is fatal.
void delete_file(std::string const& path);

// Deletes each path with the suffix appended, last to first, and removes the
// folders that this leaves empty.
void delete_files(std::vector<std::string> const& paths, std::string const& suffix);

// fopen() that creates the parent folder for writing ("w" and "a" modes) and
// stores the file's size when asked. Null, after "Cannot open file: ...", when
// the file cannot be opened.
FILE* open(std::string const& path, char const* mode, uint64_t* size = nullptr);

} // namespace vez::strict_io
