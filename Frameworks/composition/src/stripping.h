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
#include <string>

// Removes each match of the HTML rules from `html`, with the elements that
// hold nothing else (a match inside "<p>a MATCH b</p>" takes the whole
// paragraph, and so on outwards while the start and end tags around it
// agree), and the blanks, line feeds and "<br>" tags on both sides.
void html_stripper(std::string& html);

// Removes each match of the plain-text rules from `text`, with the line feeds
// that directly follow it.
void plain_text_stripper(std::string& text);
