#pragma once
// Extended attributes of files. Names are the program's own ("com.x.y"); the
// layer keeps them in the user's namespace of the file system ("user." added
// on the way in and taken off on the way out, never doubled). A value equal to
// the missing-value marker removes the attribute. A file system without
// extended attributes reads as having none and ignores writes silently.
#include <foundation/no_header_value.h>

#include <map>
#include <string>

namespace path {

// The value, or the marker when the attribute is missing, empty or unreadable.
std::string get_attr(std::string const& path, std::string const& name);
// Sets or (with the marker) removes one attribute; failures are not reported.
void set_attr(std::string const& path, std::string const& name, std::string const& value);

// The same two that say what went wrong, for attributes whose absence must
// not pass for success (origin marks): read_attr gives 0 with the value,
// ENODATA when the file has no such attribute, or the errno of the failure
// (ENOTSUP on a file system without attributes); write_attr is false with
// errno set.
int read_attr(std::string const& path, std::string const& name, std::string& value);
bool write_attr(std::string const& path, std::string const& name, std::string const& value);

// Whether files made in the folder keep extended attributes (tried on a
// file of its own that is removed again). False on file systems without
// them (some FUSE or network mounts, older tmpfs) and when the folder is
// not writable.
bool supports_attributes(std::string const& folder);

std::map<std::string, std::string> attributes(std::string const& path);
// Sets and removes the attributes of the map; true unless the file could not
// be opened.
bool set_attributes(std::string const& path, std::map<std::string, std::string> const& attributes);

} // namespace path
