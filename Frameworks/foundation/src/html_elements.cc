/*
 * Answers both questions by searching short fixed lists for an exact match, so callers must pass
 * names already in lower case: "BR" is not found.
 */
#include "html_elements.h"

#include <algorithm>
#include <iterator>

namespace html {

bool is_void_element(std::string_view name)
{
  static constexpr std::string_view names[] = {
    "area", "base", "br", "col", "command", "doctype", "embed", "hr", "img",
    "input", "keygen", "link", "meta", "param", "source", "track", "wbr",
  };
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool leaves_nothing_open(std::string_view name)
{
  static constexpr std::string_view optional_end[] = { "p", "li", "dt", "dd", "td", "th", "tr", "thead", "tbody", "tfoot",
    "option", "optgroup", "colgroup", "caption", "rt", "rp" };
  // "br" passes by the first test, "li" by the second; "div" is in neither list and gives false.
  return is_void_element(name) || std::find(std::begin(optional_end), std::end(optional_end), name) != std::end(optional_end);
}

} // namespace html
