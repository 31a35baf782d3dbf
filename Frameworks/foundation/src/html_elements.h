#pragma once
// What HTML says about its elements, for the scans over mail markup that do
// not build a document. Any thread.
#include <string_view>

namespace html {

// An element that never has content or an end tag ("br", "img" ...), named
// in lower case; "doctype" counts, as the scans meet "<!doctype>" as a tag.
bool is_void_element(std::string_view name);

// A void element, or one the next of its kind (or its parent's end) closes
// ("p", "li", "td" ...): its start tag leaves no element open that only its
// end tag closes. Lower case.
bool leaves_nothing_open(std::string_view name);

} // namespace html
