#pragma once
// The file names of a stored column: "Headers/<name>.cache", ".offsets" and
// ".plist" in the store folder. Field names come from received mail, so the
// name is encoded before it becomes part of a path:
//   - bytes outside "!" to "~", "/", "%" and a leading "." become "%XX"
//     (upper-case hex), so no name can leave "Headers/", hide itself or
//     collide with another; ordinary names ("subject", "#flags",
//     "subject#lc") stay as they are;
//   - a name whose encoded form is longer than max_stem_length keeps a
//     prefix followed by "%~" and the 16 hex digits of its CityHash64, so
//     every file and its "_temp" and "_backup" companions fit the file
//     system's name limit. The empty name is written the same way. Such a
//     column records its full name under "fieldName" in its ".plist".
#include <optional>
#include <string>
#include <string_view>

namespace header_files {

// Longest encoded name; leaves room for ".offsets_temp" and ".plist_backup"
// within the 255 bytes of a file name.
inline constexpr size_t max_stem_length = 200;

std::string encode_field_name(std::string_view name);
// Whether the encoded name is the hashed form (the name is in the ".plist").
bool is_hashed_stem(std::string_view stem);
// The name of an encoded stem; nothing for the hashed form and for stems no
// encoder writes.
std::optional<std::string> decode_field_name(std::string_view stem);

// "<database_path>Headers/<encoded name><suffix>"; `database_path` ends in "/".
std::string path_for_field(std::string const& database_path, std::string_view name, char const* suffix);

} // namespace header_files
