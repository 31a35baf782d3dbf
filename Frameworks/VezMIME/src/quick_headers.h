#pragma once
// Reading a few chosen header fields straight from raw text, without building
// a body part: the transport re-encoders walk every part of a message with
// it, and attaching a message file reads its subject. One forward pass over
// the header block; only wanted fields are copied and decoded.
//
// Result keys are the wanted names that occurred (the last occurrence wins)
// and, derived after the block when their field is wanted:
//   "#type", "#subtype"  lower case, "text" / "plain" by default (content-type)
//   "#charset"           of a text type, lower case, "us-ascii" by default
//   "#boundary"          of a multipart, case kept, empty by default
//   "#encoding"          Content-Transfer-Encoding lower case without spaces, "7bit" by default
//   "#disposition"       the disposition type lower case, "inline" by default
//   "date", "received"   canonical UTC dates ("received": the first Received
//                        field before any Date field whose date parses)
//
// Nothing fails: a line without a colon is a field named by the whole line
// with an empty value, a broken Content-Type gives the defaults, a date that
// does not parse is left out. Any thread.
#include <map>
#include <set>
#include <string>

using quick_headers_t = std::map<std::string, std::string>;

// `position` is left after the empty line that ends the block, or at `end`.
// Lines end in LF. Wanted names are lower case.
quick_headers_t quick_parse_headers(char const*& position, char const* end, std::set<std::string> const& wanted);

// The value of the parameter `name` (lower case) of the list [first, end),
// which begins at its ";", is stored in `out` when found.
void parse_parameter(char const* first, char const* end, std::string const& name, std::string& out);

// The content of the quoted string that starts at `first` (a double quote),
// with backslash escapes undone, replaces `out`; false without a closing
// quote, and `out` is then unchanged.
bool parse_quoted_string(char const* first, char const* end, std::string& out);
