#pragma once
// Looking things up in headers (namespace header_parser): the values of a
// field path for a header body, through the process-wide registry of field
// parsers (field_parser_registry.h), and the finding of fields in a raw header
// block for the code that generates and sends messages. Parsing a whole raw
// block into its fields is header_block.h.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace header_parser {

// The first value of a field path (given as text) for a header body, or the
// missing-value marker.
std::string parse_from_header(std::string_view path, std::string const& body);
// Every value of a field path for a header body.
std::vector<std::string> parse_all_from_header(std::string_view path, std::string const& body);

// The first field called `name` (a field name, with or without its colon:
// "Bcc" and "Bcc:" are the same) in the header block [first, last): a line
// that starts with the name in any case ("BCC", "bcc"), then optional blanks
// and a colon. The range runs from the line's first byte to after the line
// feed that ends it and its continuation lines (lines starting with a space
// or a tab). Only lines before the first empty line count, and never text in
// the middle of a line: "Bcc:" inside "Resent-Bcc:" or a Subject is not the
// field. Both ends are `last` when there is no such field; to leave out every
// field of a name, search again from the end of the one found.
std::pair<char const*, char const*> locate_header(std::string_view name, char const* first, char const* last);

// The position after a leading run of "Resent-" fields (in any case, with
// their continuation lines) at the start of the block.
char const* resent_headers_end(char const* first, char const* last);

// The end of the newest resent block at the start of the block: each
// redirection puts a block of its own on top, with each name at most once,
// so a name seen again begins the block of an earlier redirection; and a
// block written here ends with its Resent-Message-ID, so a field after one
// begins an earlier block too (one that starts with its recipients, below
// a new block that names none yet). Without either, `resent_headers_end`.
char const* newest_resent_block_end(char const* first, char const* last);

} // namespace header_parser
