#pragma once
// Web addresses written as plain text in an HTML body become links, and the
// markup around them stays byte for byte as the sender wrote it: the HTML is
// parsed only to find text nodes (with where the parser read their
// characters), and each address found in a node's text is looked up again in
// the source where its characters were read, outside tags. Markup the parser
// could not read as it stands (html_attribute_limit.h) bounds the search by
// the lines the node covers instead.
//
// Text inside "a" and "pre" elements is left alone, and so is the text of
// "script", "style", "title" and "textarea", where a link element would
// change what the text means (a style sheet, a script, a window title).
// Addresses whose source form differs from their text (character references
// such as "&amp;") are not found in the source and stay as they are, and so
// do addresses whose scheme plain text would not link either (script, data
// and file addresses, url::is_linkable).
#include <string>

namespace html {

// Writes the linked HTML to `out` and returns true when at least one link was
// made; otherwise leaves `out` empty and returns false.
bool autolink_html(char const* first, char const* last, std::string& out);

} // namespace html
