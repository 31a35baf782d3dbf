#pragma once
// Reader of the old-style text form as the platform's parser reads it: every
// scalar is a string (so ":true" and "-5" come back as text that the typed
// accessors convert), "<0A0B>" is data, and dates written "@%F %T %z" by our
// printer come back as dates. Double-quoted strings know the C escapes, octal
// "\ooo" and "\Uxxxx" (surrogate pairs combine); in single-quoted strings a
// quote is written "''" or "\'" and a backslash "\\", and any other backslash
// stays as written (format strings and patterns keep theirs). A top level of
// bare "key = value;" entries reads as a dictionary.
#include <foundation/plist.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plist {

// Nothing when the text is not a property list in this form; nesting deeper
// than `max_nesting` is refused. A key a dictionary holds more than once
// keeps its last value, as the platform's reader does; with
// `repeated_keys`, the path of each repeat is added to it: keys joined by
// ".", an array element as "[n]" counted from 1 ("sources[2].port").
std::optional<any_t> read_text_form(std::string_view text, std::vector<std::string>* repeated_keys = nullptr);

} // namespace plist
