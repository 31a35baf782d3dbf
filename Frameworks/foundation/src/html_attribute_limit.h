#pragma once
// Start tags with more attributes than any real mail has. Both HTML libraries
// here (libxml2 2.9 and tidy) compare each new attribute of an element with
// all before it and append it to the end of a list, so their time grows with
// the square of one tag's attributes: a mail of 1 MB, one start tag with
// 100,000 attributes, held an import for half a minute and a reply to it for
// more than a minute. Any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace html {

// Far more than any element needs; libxml2 parses a tag this long in well
// under a millisecond.
constexpr size_t max_attributes_per_tag = 256;

// `text` with the attributes after the first max_attributes_per_tag of each
// start tag left out, in `out`, and a warning on standard error; false, with
// `out` untouched, when no tag has that many. Tags are found as libxml2 finds
// them (`html_tag_walk.h`). Linear in the text.
bool limit_attributes(std::string_view text, std::string& out);

} // namespace html
