#pragma once
// The stripping rules applied the plain way, for comparing the stripper
// against: each rule in order, searched from the start of the text again
// and again, what its match takes erased, until it no longer matches or
// would erase nothing. A plain-text match takes the line feeds right after
// it; an HTML one the elements that hold nothing else, and the blanks and
// "<br>" tags on both sides.
#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>

#include <string>
#include <string_view>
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

inline void strip_html_from_the_start(std::string& html)
{
  auto const grow = [](std::string_view html, size_t begin, size_t end) {
    while(begin != 0 && end != html.size())
    {
      size_t const lt = html.rfind('<', begin - 1);
      size_t const gt = html.find('>', end);
      if(lt == std::string_view::npos || gt == std::string_view::npos)
        break;
      size_t const next_lt = html.find('<', end);
      if(next_lt == html.size() - 1)
        break;
      size_t const close_begin = next_lt != std::string_view::npos ? next_lt + 2 : end + 1;
      if(close_begin > gt)
        break;
      size_t name_end = html.find_first_of(" >", lt + 1);
      if(name_end == std::string_view::npos || name_end > begin)
        name_end = begin;
      if(html.substr(lt + 1, name_end - lt - 1) != html.substr(close_begin, gt - close_begin))
        break;
      begin = lt;
      end = gt + 1;
    }
    auto const blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while(begin != 0)
    {
      if(blank(html[begin - 1]))
        --begin;
      else if(begin >= 4 && html.substr(begin - 4, 4) == "<br>")
        begin -= 4;
      else
        break;
    }
    while(end != html.size())
    {
      if(blank(html[end]))
        ++end;
      else if(html.substr(end, 4) == "<br>")
        end += 4;
      else
        break;
    }
    return std::make_pair(begin, end);
  };
  for(auto const& element : get_cf_preferences_array("KsHTMLStrippingRegexps"))
  {
    auto const* source = std::get_if<std::string>(&element);
    if(!source || is_no_header_value(*source))
      continue;
    regexp::pattern_t const rule(*source);
    while(auto const m = regexp::search(rule, html.data(), html.data() + html.size()))
    {
      auto const [begin, end] = grow(html, m.begin(), m.end());
      if(begin == end)
        break;
      html.erase(begin, end - begin);
    }
  }
}

} // namespace composition_test
