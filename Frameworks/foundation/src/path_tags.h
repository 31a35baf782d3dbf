#pragma once
// File tags, the labels the user gives files in the file manager. They are
// kept in the extended attribute "user.xdg.tags" as a comma-separated list,
// as the desktop's file managers read it; a comma or backslash inside a tag is
// escaped with a backslash.
#include <string>
#include <vector>

namespace path {

// Replaces every tag of the file (an empty list removes them). False when the
// file cannot be reached or the attribute cannot be written; a file system
// without extended attributes takes the tags silently, as it takes other
// attributes.
bool set_tags(std::string const& path, std::vector<std::string> const& tags);

// The file's tags, in their stored order; none when it has none.
std::vector<std::string> tags(std::string const& path);

} // namespace path
