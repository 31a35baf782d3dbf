#pragma once
// The names an export gives its files, from the expanded format strings of
// the chosen option sets. The expansions hold header values, so they are
// made into names that cannot leave the chosen folder: the store then makes
// each component safe once more (store/export_names.h).
#include <store/save_options.h>

#include <cstdint>
#include <string>

namespace ks::exporting {

// The sub-folder below the chosen folder: normalised, then without empty,
// "." and ".." components, each remaining one made safe. "a/b" names nested
// folders; empty when nothing is left (the chosen folder itself).
std::string relative_folder(std::string const& expanded);

// The file name: ":" becomes ";" and then "/" becomes ":", so a subject
// reads as it did; a name that is empty, "." or ".." after that is the id and
// ".eml". With save_message (and then save_print, save_print_view_width) the
// name's extension (from its last ".") becomes ".eml" (".pdf", ".png").
std::string file_name(std::string const& expanded, int32_t id, database::save_options_t options);

} // namespace ks::exporting
