#pragma once
// Splitting the body of a multipart at its boundary. Broken structure never
// stops the split: each irregularity is noted and the best reading returned.
#include <VezMIME/error_handler.h>

#include <string>
#include <string_view>
#include <vector>

// Used when a multipart names no boundary; it never occurs in real bodies, so
// the whole body becomes one part.
extern std::string const dummy_boundary;

// The pieces of [begin, end): the preamble, one range per part, the epilogue
// (always at least two ranges, all pointing into the input).
//
// A delimiter line is "--" boundary at the start of a line, optionally "--"
// (the closing one), then blanks and the line end; the line break before it
// belongs to it. The first line of a part is never a delimiter. A preamble or
// epilogue of blanks is empty. Lines may end in LF or CR LF.
//
// Notes for the collector (null: none): no boundary, no closing delimiter, a
// body without any delimiter, a missing line end after the closing
// delimiter, a non-blank epilogue ("epilogue": its text).
std::vector<std::string_view> parse_subparts(char const* begin, char const* end, std::string const& boundary,
  vez::error::handler_t* handler);

// Whether the text opens with a header block of a MIME part: the blank line
// of an empty block, or a field first and a "Content-" field before the
// first blank line.
bool opens_part_header_block(std::string_view text);

// Whether `ranges`, what `parse_subparts` found in the body at `body`, are
// the whole body as one part that does not open with a part's header block
// (an empty one, or a field first and a "Content-" field before the first
// blank line): text a sender wrote under a multipart type, or under a
// boundary it never used. Such a part is all body; its lines are no fields.
bool is_headerless_whole_body(std::vector<std::string_view> const& ranges, char const* body);

// Whether `text`, the bytes of a part or of an embedded message, opens with a
// line that can start no header block: neither empty, nor a field, nor a
// folded line, nor an mbox "From " line. A sender that left out the header
// block (and its blank line) wrote such a part; read with one, its lines up
// to the first blank one would be skipped as malformed fields.
bool opens_without_header_block(std::string_view text);
