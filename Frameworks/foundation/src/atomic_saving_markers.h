#pragma once
// The marker files of crash-safe saving. Each is a property-list dictionary
// in the old-style text form holding "version" = "1.0" and one more key:
// "files" (an array of absolute paths), "attributes" (path to a dictionary
// of attribute name to value; no_header_value removes the attribute) or
// "tags" (path to an array of tags). The written marker also has "created":
// the files of "files" that did not exist before the save. They get no
// backup, and a roll-back deletes them whatever part of them was written
// (builds before this one made an empty backup for them; markers of still
// older builds lack the list, and every backup, even an empty one, is then
// restored).
//
// A marker is written under its name plus "_backup" first, synced, and then
// renamed, the folder synced after: a marker that exists is complete, even
// after a power loss. A marker that is empty or torn all the same (written by
// an older build, a damaged disk) is not trusted: reading it says so.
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
void save_marker(std::string const& path, plist::dictionary_t entries);
void save_files_marker(std::string const& path, std::vector<std::string> const& files);

enum class marker_state_t { absent, loaded, unreadable };

// `out` becomes the marker's content when it is loaded. Unreadable, with the
// reason in `why`: empty or torn text, not a dictionary, another version.
marker_state_t load_marker(std::string const& path, plist::dictionary_t& out, std::string& why);
// As load_marker, then appends the array under `key` (by default "files") to
// `out`; entries other than strings make the marker unreadable.
marker_state_t load_files_marker(std::string const& path, std::vector<std::string>& out, std::string& why,
  std::string const& key = "files");
// The strings of the array under `key` of a loaded marker; nothing when the
// key is missing, and false when an entry is not a string.
bool strings_of_marker(plist::dictionary_t const& marker, std::string const& key, std::vector<std::string>& out);

// Apply an "attributes" or "tags" dictionary to existing files, each synced
// after. A file that has gone is replaced by a placeholder message first; a
// file that is there but refuses the change is never replaced: the user is
// asked to retry. A change that cannot be made at all is reported and left
// out: it is metadata, not mail.
void set_attributes(plist::dictionary_t const& attributes);
void set_tags(plist::dictionary_t const& tags);

} // namespace atomic_saving
