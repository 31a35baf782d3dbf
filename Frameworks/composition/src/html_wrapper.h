#pragma once
// A minimal HTML document around generated HTML, and back: bundle commands
// that inline CSS want a whole document, the message wants a fragment.
#include <string>

namespace html {

// A document with a UTF-8 content-type meta line; `head` goes inside the head
// element (a style element ending in a line feed, say), `body` is the whole
// body element.
std::string add_simple_wrapper(std::string const& head, std::string const& body);

// The content of the body element as "<div" + the body's attributes + ">" ...
// "\n</div>\n", without a style element that directly follows the body start
// tag. Everything before the body start tag and after the last body end tag
// is dropped. Text without a body start tag, or whose last end tag lies
// before it, comes back unchanged.
std::string remove_simple_wrapper(std::string const& html);

} // namespace html
