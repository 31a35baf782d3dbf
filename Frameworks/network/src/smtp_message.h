#pragma once
// What the SMTP client asks of a stored message beyond its header values:
// its bytes, and the transport encoding of its header section for a server
// without SMTPUTF8.
//
// The header encoding is the message model's transport re-encoding
// (VezMIME/reencode.h), installed from the start; `set_header_encoder`
// replaces it (an empty encoder makes `encode_headers` decline, and the client
// then sends the text as stored, as it does whenever SMTPUTF8 is not switched
// on).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class body_part_t;

namespace ks::outgoing {

// The stored message from its first to its last byte with line feeds as line
// ends (a CR LF pair becomes a line feed); none when the part holds no raw
// text.
std::optional<std::string> stored_text(body_part_t const& message);

// The stored text made fit for SMTP, which carries a CR only in the CR LF
// of a line end: some servers end a line at any CR, so "\r.\r" would end
// the data there and a CR in a field would start another field. Every CR
// left in `stored_text` is such a lone one: in the header section it
// becomes a blank (the field stays one), in the body a line feed (the
// viewer shows it as a line break too). Byte for byte, so ranges found in
// the text still hold.
void replace_lone_carriage_returns(std::string& text);

// The header lines of the stored text folded to the 998 octets a server
// takes on a line: a message redirected as it came keeps its sender's
// fields, and a sender may have written one of them (References, a long
// list of recipients) on a line of its own far beyond that, which the
// server refuses. A line is broken before a blank only, so unfolding gives
// the field back as it was; a run of text longer than a line without any
// blank stays as it is. Run after `replace_lone_carriage_returns` (line
// ends are line feeds) and before anything measures the text.
void fold_long_header_lines(std::string& text);

// The raw header section of the stored message (without the empty line).
std::string_view header_section(std::string_view text);

// Whether a header block of the message (its own or one of a part inside it)
// holds bytes that a 7-bit header transport cannot carry.
bool needs_header_encoding(std::string_view text);

// The whole message with its header fields encoded for a 7-bit transport,
// without its Bcc and Resent-Bcc fields, and the bodies unchanged; false when
// it cannot be done.
using header_encoder_t = std::function<bool(std::string_view text, std::string& out)>;
header_encoder_t set_header_encoder(header_encoder_t encoder);
bool encode_headers(std::string_view text, std::string& out);

} // namespace ks::outgoing
