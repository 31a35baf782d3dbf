/*
 * Converts field paths between component lists and dotted text, quoting a component that holds a
 * dot so that the reader does not split it there.
 */
#include "field_path.h"

#include <algorithm>

namespace {

// Plain ASCII ranges, independent of the locale, so any UTF-8 byte above 127 puts its component in
// quotes.
bool is_plain_byte(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '_' || c == '-';
}

} // namespace

std::string to_s(field_path_t const& path)
{
  std::string result;
  for(size_t i = 0; i < path.size(); ++i)
  {
    if(i != 0)
      result += '.';
    std::string const& component = path[i];
    // True for an empty component too, which is written as nothing: a, empty, b gives "a..b".
    if(std::all_of(component.begin(), component.end(), is_plain_byte))
      result += component;
    else
      result.append("'").append(component).append("'");
  }
  return result;
}

field_path_t string_to_field_path(std::string_view text)
{
  field_path_t path;
  size_t pos = 0;
  while(pos < text.size())
  {
    if(text[pos] == '\'')
    {
      size_t const close = text.find('\'', pos + 1);
      if(close == std::string_view::npos)
      {
        path.emplace_back(text.substr(pos + 1));
        break;
      }
      // For 'x.y'.z the closing quote is at 4: the component is x.y and reading resumes at 6, on
      // z.
      path.emplace_back(text.substr(pos + 1, close - pos - 1));
      // The byte after the closing quote is normally the "." that ends the
      // component; it is passed over whatever it is.
      pos = std::min(close + 2, text.size());
    }
    else
    {
      size_t const dot = text.find('.', pos);
      size_t const end = dot == std::string_view::npos ? text.size() : dot;
      path.emplace_back(text.substr(pos, end - pos));
      // A dot that ends the text ends the loop as well, so "a." gives one component.
      pos = dot == std::string_view::npos ? text.size() : dot + 1;
    }
  }
  return path;
}

bool less_than_length_cmp::operator()(field_path_t const& lhs, field_path_t const& rhs) const
{
  // Length decides before content: "b" sorts before "a.a".
  if(lhs.size() != rhs.size())
    return lhs.size() < rhs.size();
  return lhs < rhs;
}
