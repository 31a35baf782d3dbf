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

} // namespace html
