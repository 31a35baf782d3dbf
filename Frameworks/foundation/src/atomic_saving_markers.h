#pragma once
// The marker files of crash-safe saving. Each is a property-list dictionary
// in the old-style text form holding "version" = "1.0" and one more key:
// "files" (an array of absolute paths), "attributes" (path to a dictionary
// of attribute name to value; no_header_value removes the attribute) or
// "tags" (path to an array of tags). A marker is written under its name plus
// "_backup" first and then renamed, so a marker that exists is complete.
#include <foundation/plist.h>

#include <string>
#include <vector>

namespace atomic_saving {

namespace marker {
inline constexpr char const written[] = ".files_to_be_written.tmp";
inline constexpr char const moved[] = ".files_to_be_moved.tmp";
inline constexpr char const attributes[] = ".attributes.tmp";
inline constexpr char const tags[] = ".tags.tmp";
// The written marker under its name after the point of no return.
inline constexpr char const deleted[] = ".files_to_be_deleted.tmp";
inline constexpr char const backup_suffix[] = "_backup";
} // namespace marker

// Writes the marker (failed writes ask the user on the main thread).
void save_marker(std::string const& path, std::string const& key, plist::any_t const& value);
void save_files_marker(std::string const& path, std::vector<std::string> const& files);

// False when the marker does not exist. Otherwise `out` becomes its
// content; a marker of another version, or one that cannot be read, is
// fatal (through the abort log).
bool load_marker(std::string const& path, plist::dictionary_t& out);
// As load_marker, then appends the "files" array to `out`; entries other
// than strings are fatal.
bool load_files_marker(std::string const& path, std::vector<std::string>& out);

// Apply an "attributes" or "tags" dictionary to existing files. A file that
// has gone is replaced by a placeholder message first; a file that is there
// but refuses the change is never replaced: the user is asked to retry.
void set_attributes(plist::dictionary_t const& attributes);
void set_tags(plist::dictionary_t const& tags);

} // namespace atomic_saving
