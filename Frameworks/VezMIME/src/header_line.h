#pragma once
// The outgoing side of headers: one (name, UTF-8 value) pair becomes the text
// of a header line for an RFC 5322 message, and header names get their usual
// capitalisation for display.
#include <optional>
#include <string>
#include <string_view>

// Whether `name` is an RFC 5322 field name: one or more printable US-ASCII
// characters other than the colon. Anything else (a blank, a line break, a
// NUL byte, a colon) would change where the field or the header block ends.
bool is_field_name(std::string_view name);

// "Name: value" without a line ending. `name` is lower case, as header lists
// hold it; a name that is empty or starts with "#" (a pseudo-header, which
// callers never write) is a broken invariant and aborts. Any other name that
// is not a field name (it may come from a message or a user's settings) is
// refused: nothing is returned, after an "Error: " line on standard error.
//
// The value can never add a line or a field: NUL bytes are dropped, and each
// line break (CR, LF or both) with the blanks around it becomes one space.
//
// With `encode` set the value is made safe for transport: non-ASCII words
// become RFC 2047 encoded words (the whole Subject when "KsEncodeFullSubjectLines"
// is set), address fields get ASCII domains and encoded display names, and
// non-ASCII parameters of Content-Type and Content-Disposition take the RFC
// 2231 form (an encoded word in quotes for the "name" of a Content-Type).
// Without it the value is written byte for byte.
//
// The line is never folded, whatever its length: a line may come out longer
// than the 998 octets RFC 5322 allows. Folding is the job of whoever writes
// the message (the body-part generator folds every header line it emits),
// since only the writer knows where the line starts and which breaks the
// field's syntax allows.
std::optional<std::string> construct_header_line(std::string const& name, std::string const& value, bool encode);

// "message-id" gives "Message-ID", "mime-version" "MIME-Version", "x-mailer"
// "X-Mailer": each piece between dashes gets an upper-case first letter, and
// the pieces dsn, id, html, mime and mta are written in capitals. The rest of
// a piece is never lowered.
std::string title_case_header_name(std::string const& name);

// The documentation link of a delivery-status field (RFC 3464) such as
// "final-recipient"; the missing-value marker for every other name.
std::string url_for_header_name(std::string const& name);
