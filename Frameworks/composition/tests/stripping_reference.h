#pragma once
// The plain-text stripping rules applied the plain way, for comparing the
// stripper against: each rule of KsPlainTextStrippingRegexps in order,
// searched from the start of the text again and again, its match and the
// line feeds right after it erased, until it no longer matches or would
// erase nothing.
#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>

#include <string>
#include <variant>

namespace composition_test {

inline void strip_plain_text_from_the_start(std::string& text)
{
  for(auto const& element : get_cf_preferences_array("KsPlainTextStrippingRegexps"))
  {
    auto const* source = std::get_if<std::string>(&element);
    if(!source || is_no_header_value(*source))
      continue;
    regexp::pattern_t const rule(*source);
    while(auto const m = regexp::search(rule, text.data(), text.data() + text.size()))
    {
      size_t end = m.end();
      while(end < text.size() && text[end] == '\n')
        ++end;
      if(size_t(m.begin()) == end)
        break;
      text.erase(m.begin(), end - m.begin());
    }
  }
}

} // namespace composition_test
