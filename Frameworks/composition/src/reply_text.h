#pragma once
// The text pieces a reply or an inline forward puts around an input message:
// the attribution line above a quoted reply, the title and header rows above
// a forwarded message, and the quoted text itself.
#include <string>

class body_part_t;

namespace reply {

// `KsReplyWroteString` with the message's date ("%" fields) and header values
// ("${from.name}") filled in. Property-list formats (starting with "{") need
// the display formatter, which does not exist yet: they are reported and the
// default format is used.
std::string attribution(body_part_t const& message);

// Appends the attribution (when not empty) and the quoted text of one
// message; a message with an empty text contributes nothing.
void append_quoted_reply(std::string const& text, std::string const& attribution, bool markdown, std::string& out);

// The title (`KsSimpleForwardedString` with the message's date).
std::string forwarded_title(body_part_t const& message);

// Appends the quoted "From/To/Cc/Subject/Date" rows; in Markdown the labels
// are emphasised. Cc is left out when empty.
void generate_forwarding_headers(body_part_t const& message, std::string& out, std::string const& markup);

// Appends title, rows, a quoted empty line and the quoted text of a message
// forwarded inline.
void append_forwarded_message(body_part_t const& message, std::string const& text, bool markdown, std::string& out);

} // namespace reply
