#pragma once
// Canonical text: the one form of a part's text that display, quoting,
// searching and indexing read. UTF-8, a line feed alone between lines, no
// carriage returns, format=flowed paragraphs joined into one line each,
// quote prefixes written as the ">" run, one space and the text.
//
// The members of `body_part_t` that make and hand out a part's canonical text
// are declared with the class; these are the rules themselves, for text held
// in a part or not.
//
// Quote prefixes of fixed (not flowed) text: markers separated by one or two
// spaces count as separate levels (">> a", "> > a" and ">  > a" are all depth
// 2); a line starting with one space before its first marker is quoted too.
// The space after the ">" run is written only for quoted lines, never in
// front of unquoted text; a quoted line's own indentation follows it, so
// that reading the line again keeps it. Trailing spaces go, except in the
// signature separator "-- ".
#include <VezMIME/body_part.h>
#include <VezMIME/error_handler.h>

#include <algorithm>
#include <string>

// Writes the canonical text of [first, last) (of the MIME type
// `type`/`subtype`, declared charset `charset`) into `out`, replacing its
// content. Text is converted to UTF-8 (when the charset is missing or
// unusable, by the part's guessed charset, else ISO-8859-1) and given the
// line rules; other types are only converted when they are not valid UTF-8
// already. False when nothing was written: the bytes are canonical as they
// stand.
bool canonicalize(body_part_t& part, char const* first, char const* last, std::string const& type,
  std::string const& subtype, std::string const& charset, bool flowed, bool delsp, byte_vector_t& out,
  vez::error::handler_t* collector);

// Which message a diagnostic line about the part concerns, so that the reader
// can find it: "message <Message-ID>" of the nearest enclosing message (else
// "message without Message-ID" and its subject), and ", part N" with the
// store's part id when the part has one (temporary ids mean nothing to a
// reader).
std::string message_for_diagnostics(body_part_t const& part);

// The line rules for UTF-8 text, appended to `out`: fixed or flowed reading
// for text/plain, a copy for every other subtype. Parameters that make no
// sense (delsp without flowed, either on HTML) are ignored with a note in the
// collector, when there is one.
void decode_to_canonical_format(char const* first, char const* last, std::string const& subtype, bool flowed,
  bool delsp, byte_vector_t& out, vez::error::handler_t* collector);

// The canonical form of text that is in no part (the composer's text): CR
// LF and CR become line feeds, NUL bytes go, U+2028 becomes a line feed,
// then the fixed reading. Canonical text is its own canonical form.
std::string canonicalize_plain_text(std::string const& text);

// How much of a growing text is canonical already, so that text appended to
// it is made canonical without reading the rest again: the first `size`
// bytes, whose last line starts at `line_start`. `settled` says that nothing
// appended to that line can change how its quote prefix reads or where its
// trailing spaces end. Owned by whoever keeps the text; a default value
// covers nothing.
struct canonical_extent_t {
  size_t size = 0;
  size_t line_start = 0;
  bool settled = false;
};

// Replaces `text` by canonicalize_plain_text(text), reading only what lies
// past `extent` (and the line it continues), and makes `extent` cover the
// whole result. The caller keeps `extent` true to the text: text changed
// within it (erased, cleared) needs a default extent. An extent longer than
// the text counts as none.
void canonicalize_plain_text(std::string& text, canonical_extent_t& extent);

// Joins the paragraphs of format=flowed text (RFC 3676), appending to `out`;
// with `delsp`, the space of each soft break goes too.
void format_deflow(char const* first, char const* last, std::string& out, bool delsp);

// Joins lines that a sender wrapped by hand, appending to `out` each line
// followed by a line feed. A line joins the one before it when that is at
// least 60 bytes, does not start with a blank, "*", "-" or ">" and ends in a
// letter, digit or comma, and the line itself is not empty and no quote.
// Text with a line over 80 bytes that holds no link ("scheme:") was not
// wrapped and is copied as it is.
void unwrap(char const* first, char const* last, std::string& out);

// For an HTML part being decoded for display: keeps the Markdown rendering
// in `html_as_markdown` only when the HTML says substantially more than its
// plain alternative (over a fifth more distinct words), and not at all when
// the HTML was generated from that alternative's Markdown. Without a plain
// alternative the rendering is always kept.
void compare_html_with_plain_alternative(body_part_t& html);

// The same three with an output iterator (a back inserter) in place of the
// container; the flags after `delsp` of `format_deflow` have no effect.
template <typename OutputIterator>
void decode_to_canonical_format(char const* first, char const* last, std::string const& subtype, bool flowed,
  bool delsp, OutputIterator out, vez::error::handler_t* collector)
{
  byte_vector_t text;
  decode_to_canonical_format(first, last, subtype, flowed, delsp, text, collector);
  std::copy(text.begin(), text.end(), out);
}

template <typename OutputIterator>
void format_deflow(char const* first, char const* last, OutputIterator out, bool delsp, bool = false, bool = false)
{
  std::string text;
  format_deflow(first, last, text, delsp);
  std::copy(text.begin(), text.end(), out);
}

template <typename OutputIterator>
void unwrap(char const* first, char const* last, OutputIterator out)
{
  std::string text;
  unwrap(first, last, text);
  std::copy(text.begin(), text.end(), out);
}
