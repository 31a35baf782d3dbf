#pragma once
// Plain text as HTML: what a message written without markup sends as its HTML
// alternative, and how the viewer shows a plain-text part.
//
// Lines starting with ">" become nested blockquotes, runs of lines paragraphs
// whose lines are separated by "\n<br />\n", URLs links. The fragment is
// "<div class=\"plaintext\">" ... "</div>\n"; later stages of the generator
// splice into it, so its bytes are fixed: elements follow each other with no
// separator ("</p>\n" then the next element).
//
// Source positions ("data-sourcepos=\"a:1-b:1\"") let the generator map a caret
// position to the HTML: in paragraph mode a paragraph's range runs from the
// line that ended the previous paragraph (1 for the first) to the line that
// ends it; in per-line mode line k carries k-1 to k (line 1 carries 1 to 1).
// They are line numbers, 1-based, not byte positions.
#include <string>

// Replaces `html` with the fragment of the text [first, last) (UTF-8, lines
// ended by a line feed; the piece after the last line feed is a line too).
// `per_line` writes one div per line instead of paragraphs; `no_links` leaves
// URLs as text (for very large texts).
void canonical_to_html(char const* first, char const* last, std::string& html,
  bool source_positions, bool per_line, bool no_links);
