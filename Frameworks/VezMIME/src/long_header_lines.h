#pragma once
// Header lines of a message written by someone else, made fit for a server:
// RFC 5322 allows 998 octets on a line, and a sender may have written a
// field (References, a long list of recipients, a subject) on one line far
// beyond that, which a submission server refuses. Used where such a header
// goes out as it came: a redirected message, a message attached to a
// forward. Pure functions on text, any thread.
#include <string>

namespace header {

// The lines of the header section at the start of `text` (up to its first
// empty line) longer than 998 octets, broken before a blank with the line
// end the line has (LF or CR LF), so that unfolding gives every field back
// as it was; never where only blanks would stand on a line. A run of text
// longer than a line without any blank stays as it is. Lines that fit, and
// everything after the header section, are left byte for byte; false when
// nothing was folded.
bool fold_long_lines(std::string& text);

} // namespace header
