#pragma once
// The user's stripping rules: regular expressions whose matches (signatures,
// disclaimers, tracking lines) are removed from text before it is quoted in a
// reply. KsHTMLStrippingRegexps holds the rules for HTML, KsPlainTextStrippingRegexps
// those for plain text; both are arrays of pattern texts, read at every call
// (elements that are no text are ignored). A rule is applied again and again
// until it no longer matches, then the next one. A rule that does not compile
// is skipped after a warning; one whose search runs over the regular
// expressions' work limit (reported by them) ends there; the others still
// apply.
#include <cstddef>
#include <string>
#include <vector>

// Removes each match of the HTML rules from `html`, with the elements that
// hold nothing else (a match inside "<p>a MATCH b</p>" takes the whole
// paragraph, and so on outwards while the start and end tags around it
// agree), and the blanks, line feeds and "<br>" tags on both sides. After
// an erasure a rule is searched again only from where one of its attempts
// could see the change, as its source text tells (for a rule that keeps to
// its lines, no further back than the line's start), so its time grows with
// the text where its attempts read only so far; a rule the reading does not
// know (back-references, calls, conditions, \G, \K and the like) is
// searched from the start every time, as written. `html` is UTF-8, as
// tidied HTML is: in bytes that are not, the searches may start where a
// whole-text search would not.
void html_stripper(std::string& html);

// Removes each match of the plain-text rules from `text`, with the line feeds
// that directly follow it. A rule is searched again after a match, as the
// HTML rules are, only from where one of its attempts could see the
// erasure, so its time grows with the text where its attempts read only so
// far; an unknown rule searches from the text's start after every match, as
// the rules read. `text` is UTF-8, as canonical text is: in bytes that are
// not, the searches may start where a whole-text search would not.
void plain_text_stripper(std::string& text);

// How much of a growing text each plain-text rule is known to leave alone,
// so that text read part by part is not searched from its start after every
// part: per rule, an offset such that no attempt of it that cannot look at
// the text from there on matches, whatever is appended. A rule is searched
// from where its attempts could first look there; an unknown rule keeps 0
// in effect, searching the whole text every time. Belongs to the text's
// owner, who keeps it true to the text: text changed other than by
// appending or by this stripper needs a default value. Boundaries made for
// other rules (the user changed them) or past the text's end are dropped.
struct strip_extent_t {
  std::vector<std::string> rules; // the sources of the rules the boundaries belong to
  std::vector<size_t> clean;

  // The text from `offset` on was rewritten.
  void rewritten_from(size_t offset)
  {
    for(size_t& boundary : clean)
      boundary = boundary < offset ? boundary : offset;
  }
};

// The same as plain_text_stripper(text), giving the same text, searching
// only where `extent` does not rule a match out; keeps `extent` true to the
// result. Returns the offset of the first byte erased, or npos when nothing
// was.
size_t plain_text_stripper(std::string& text, strip_extent_t& extent);
