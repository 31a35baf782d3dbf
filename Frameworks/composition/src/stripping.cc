#include "stripping.h"

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// The rules of a user default, compiled; rules that do not compile are left
// out after a warning.
std::vector<regexp::pattern_t> rules(char const* key)
{
  std::vector<regexp::pattern_t> result;
  for(auto const& element : get_cf_preferences_array(key))
  {
    auto const* text = std::get_if<std::string>(&element);
    if(!text || is_no_header_value(*text))
      continue;
    regexp::pattern_t pattern(*text);
    if(!pattern.compiled())
    {
      fprintf(stderr, "Warning: Skipping stripping rule that does not compile (%s): %s\n", key, text->c_str());
      continue;
    }
    result.push_back(std::move(pattern));
  }
  return result;
}

using range_t = std::pair<size_t, size_t>; // [begin, end) of the text

// Applies each rule until it no longer matches; `grow` turns a match into the
// range to erase. A range that is empty ends the rule (nothing would change).
void strip(std::string& text, char const* key, std::function<range_t(std::string const&, range_t)> const& grow)
{
  for(auto const& rule : rules(key))
  {
    while(true)
    {
      auto const m = regexp::search(rule, text.data(), text.data() + text.size());
      if(!m)
        break;
      auto const [begin, end] = grow(text, { m.begin(), m.end() });
      if(begin == end)
        break;
      text.erase(begin, end - begin);
    }
  }
}

// The name of a start tag: the text after "<" up to a blank or ">", or up to
// `limit` when neither comes first.
std::string_view start_tag_name(std::string_view html, size_t lt, size_t limit)
{
  size_t end = html.find_first_of(" >", lt + 1);
  if(end == std::string_view::npos || end > limit)
    end = limit;
  return html.substr(lt + 1, end - lt - 1);
}

// Widens the range to the element around it, outwards, while the start tag
// before it and the end tag after it have the same name.
range_t grow_over_elements(std::string_view html, range_t range)
{
  auto [begin, end] = range;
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
    if(start_tag_name(html, lt, begin) != html.substr(close_begin, gt - close_begin))
      break;
    begin = lt;
    end = gt + 1;
  }
  return { begin, end };
}

bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\n';
}

range_t extend_over_breaks(std::string_view html, range_t range)
{
  auto [begin, end] = range;
  std::string_view const br = "<br>";
  while(begin != 0)
  {
    if(is_blank(html[begin - 1]))
      --begin;
    else if(begin >= br.size() && html.substr(begin - br.size(), br.size()) == br)
      begin -= br.size();
    else
      break;
  }
  while(end != html.size())
  {
    if(is_blank(html[end]))
      ++end;
    else if(html.substr(end, br.size()) == br)
      end += br.size();
    else
      break;
  }
  return { begin, end };
}

} // namespace

void html_stripper(std::string& html)
{
  strip(html, "KsHTMLStrippingRegexps", [](std::string const& text, range_t match) {
    return extend_over_breaks(text, grow_over_elements(text, match));
  });
}

void plain_text_stripper(std::string& text)
{
  strip(text, "KsPlainTextStrippingRegexps", [](std::string const& text, range_t match) {
    while(match.second < text.size() && text[match.second] == '\n')
      ++match.second;
    return match;
  });
}
