/*
 * Scans HTML for tags with one regular expression and checks their nesting with a stack of open
 * elements. The balance check builds on the tag list with void elements left out, since a "br"
 * would otherwise stay open forever.
 */
#include "html_tags.h"

#include <foundation/html_elements.h>
#include <foundation/regexp.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

bool is_frequently_unclosed(std::string_view name)
{
  static constexpr std::string_view names[] = { "dt", "dd", "li", "ol", "ul", "th", "tr", "td" };
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

} // namespace

std::vector<html_tag_t> get_all_html_tags(char const* first, char const* last, int mode)
{
  static regexp::pattern_t const tag_pattern("(?i:<(/?[a-z]+)[^>]*>)");

  std::vector<html_tag_t> tags;
  for(char const* from = first; from < last; )
  {
    // The search starts at `from` but gets `first` as the start of the buffer, so match positions
    // count from `first`.
    auto const m = regexp::search(tag_pattern, first, last, from, last);
    if(!m)
      break;
    std::string name(first + m.begin(1), first + m.end(1));
    if(mode == kHTMLTagsWithVoidElements || !html::is_void_element(name))
      tags.emplace_back(std::move(name), std::string(first + m.begin(), first + m.end()));
    from = first + m.end();
  }
  return tags;
}

bool balance_html(char const* first, char const* last, std::string& closing, std::string& reopening)
{
  std::vector<html_tag_t> open;
  for(auto& tag : get_all_html_tags(first, last, 0))
  {
    if(tag.first.front() != '/')
    {
      open.push_back(std::move(tag));
      continue;
    }

    std::string_view const name = std::string_view(tag.first).substr(1);
    auto const match = std::find_if(open.rbegin(), open.rend(), [name](html_tag_t const& entry) {
      return entry.first == name;
    });
    if(match == open.rend())
      return false;
    for(auto it = open.rbegin(); it != match; ++it)
    {
      if(!is_frequently_unclosed(it->first))
        fprintf(stderr, "Warning: Unexpectedly unclosed tag (%s)\n", it->first.c_str());
    }
    // Removes the matched element and everything opened inside it. With div, ul, li open, "</ul>"
    // matches ul; the base of the next reverse iterator points at ul itself, so only div stays.
    open.erase(std::next(match).base(), open.end());
  }

  for(auto it = open.rbegin(); it != open.rend(); ++it)
    closing += "</" + it->first + ">";
  for(auto const& entry : open)
    reopening += entry.second;
  return true;
}
