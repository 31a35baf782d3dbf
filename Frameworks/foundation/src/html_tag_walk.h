#pragma once
// The tags of HTML as libxml2 2.9's parser finds them, for the scans over
// mail markup that decide whether a library may read it: not inside
// comments (which end at "-->" or at a control character) or in the text of
// "script" and "style"; quoted attribute values may hold blanks and ">".
// Linear in the text. Any thread.
#include <cstddef>
#include <functional>
#include <string_view>

namespace html {

struct tag_t {
  size_t begin = 0;          // at its "<"
  std::string_view name;     // as written
  bool closing = false;      // "</name ...>"
  bool self_closing = false; // ends with "/>"
  size_t end = 0;            // at its ">" or "/>", or the text's end
  size_t attributes = 0;     // start tags: attributes, and what the library passes over as one
  size_t marked = 0;         // start tags: where the attribute after the first `mark_after` starts, or 0
};

// Calls `visit` for each start and end tag in order, until it answers false.
void walk_tags(std::string_view text, std::function<bool(tag_t const&)> const& visit, size_t mark_after = 0);

} // namespace html
