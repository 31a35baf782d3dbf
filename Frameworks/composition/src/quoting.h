#pragma once
// Text rules of replies and forwards: quoting with ">", dropping the armour
// of a clear-signed OpenPGP text, and dates in attribution and forwarding
// lines. Byte strings in UTF-8; only the line feed ends a line.
#include <string>
#include <string_view>

namespace reply {

// Appends the text quoted line by line: ">" and a space before a plain line,
// a bare ">" before an empty or quoted line, ">" directly before a line of
// spaces. With `continuation` the first line is copied as it stands; with
// `tabs` (Markdown) a leading tab becomes four spaces, so the line stays an
// indented block inside the quote.
void quote_canonical_text(std::string_view text, std::string& out, bool continuation, bool tabs);

// Appends a clear-signed text without its armour: the "BEGIN PGP SIGNED
// MESSAGE" line and its header lines up to the blank line, and the signature
// block. Every kept piece gets a line feed.
void pgp_stripped_copy(std::string_view text, std::string& out);

// The format as a strftime pattern over `date` ("%F %T %z", fields as
// written, no zone conversion; empty means now), with double spaces
// collapsed and the ends trimmed; the format itself when that gives nothing.
std::string expand_date_in_format_string(std::string const& format, std::string const& date);

} // namespace reply
