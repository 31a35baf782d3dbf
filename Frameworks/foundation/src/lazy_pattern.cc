#include "lazy_pattern.h"

#include <utility>

namespace regexp {

lazy_pattern_t::lazy_pattern_t(std::string text)
  : _text(std::move(text))
{
}

pattern_t const& lazy_pattern_t::get() const
{
  std::call_once(_once, [this]() { _pattern.init(_text, options::none); });
  return _pattern;
}

} // namespace regexp
