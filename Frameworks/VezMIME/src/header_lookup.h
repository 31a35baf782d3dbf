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

// The field that starts with `name` (exact bytes, such as "Bcc:") at the
// start of a line of the block [first, last): from its first byte to after
// the line feed that ends it and its folded continuation lines. Both ends
// are `last` when no line starts with the name.
std::pair<char const*, char const*> locate_header(std::string_view name, char const* first, char const* last);

// The position after a leading run of "Resent-" fields (with their folded
// lines) at the start of the block.
char const* resent_headers_end(char const* first, char const* last);

} // namespace header_parser
