#pragma once
// text/enriched (RFC 1896) and its ancestor text/richtext (RFC 1341) as HTML.
// Formatting commands become their HTML elements ("bold" b, "italic" i,
// "fixed" tt, "excerpt" blockquote, "nofill" pre), the other commands of
// the two formats pass through as elements of the same name, and anything
// else in angle brackets shows as text. Parameter text becomes attribute
// names of its "param" element, never values, and is never shown; "<<" is a
// literal "<".
//
// Line ends: in enriched text a single line feed is a space and each further
// one of a run a line break; in richtext every line feed is a space and only
// the "nl" command breaks the line; inside "nofill" line feeds stay as
// written (the element is a pre element).
#include <string>

namespace html {

std::string enriched_to_html(char const* first, char const* last, bool richtext);

} // namespace html
