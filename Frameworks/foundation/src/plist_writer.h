#pragma once
// Writing property-list values: the old-style text form with the system's own
// layout, and the platform forms (XML, binary) as bytes or as a file.
#include <foundation/plist.h>

#include <string>
#include <vector>

namespace plist {

enum {
  // Strings and keys prefer single quotes.
  print_single_quotes = 1,
  // Everything on one line.
  print_one_line = 2,
};

// The text form: tabs, one entry per line for larger dictionaries, short
// collections on one line, long one-line lists wrapped after 80 characters.
// Multi-line dictionaries list the keys of `key_order` first, in that order.
std::string to_s(any_t const& value, int options = 0, std::vector<std::string> const& key_order = {});

// The value in the platform's XML or binary form. Empty (after an "Error: "
// line) when the value has no such form, such as a string that is not UTF-8 at
// the root.
std::vector<char> create_vector(any_t const& value, plist_format_t format);

// Writes the value to `path` in the platform's XML or binary form, creating
// missing folders. The destination is replaced only by a complete file.
bool save(std::string const& path, any_t const& value, plist_format_t format);

} // namespace plist
