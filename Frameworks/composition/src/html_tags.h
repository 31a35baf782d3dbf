#pragma once
// Tags of HTML fragments, read without building a tree: the generator of
// outgoing HTML splits and splices fragments of the shape this program writes
// itself, so a scan with regular expressions is enough and keeps every byte
// where it was. Positions are byte positions of UTF-8 text.
#include <string>
#include <utility>
#include <vector>

// (name, text) of one tag: the name as written, "/" in front for an end tag
// ("div", "/div", "BR"); the text from "<" to ">".
using html_tag_t = std::pair<std::string, std::string>;

// Keep void elements ("br", "img", ...) in the list; otherwise they are left out.
inline constexpr int kHTMLTagsWithVoidElements = 1;

// Every start and end tag of [first, last) in document order. Comments,
// doctypes and processing instructions are no tags here.
std::vector<html_tag_t> get_all_html_tags(char const* first, char const* last, int mode);

// Checks the nesting of [first, last). False, with nothing appended, when an
// end tag closes no open element (names compare case-sensitively). Otherwise
// appends to `closing` the end tags of the elements still open at the end,
// innermost first, and to `reopening` their start tags as written, outermost
// first. An element closed implicitly by an outer end tag is reported on
// standard error unless it is one whose end tag is commonly left out (li, td,
// ...).
bool balance_html(char const* first, char const* last, std::string& closing, std::string& reopening);
