/*
 * Converts the HTML, then cleans the converter's output in one pass that holds spaces back until
 * the next character shows whether they are kept.
 */
#include "sanitized_markdown.h"

#include <foundation/html_to_markdown.h>

#include <utility>

bool non_async_html_to_sanitized_markdown(int, std::string_view html, std::string& markdown)
{
  std::string converted;
  if(!html_to_markdown(html, converted))
    return false;

  std::string result;
  result.reserve(converted.size());
  size_t spaces = 0; // spaces read but not yet written: they are dropped before a line feed
  for(size_t i = 0; i < converted.size(); ++i)
  {
    bool const no_break_space = converted.compare(i, 2, "\xC2\xA0") == 0;
    if(converted[i] == ' ' || no_break_space)
    {
      ++spaces;
      // In UTF-8 this space is two bytes; the second is skipped here.
      i += no_break_space;
      continue;
    }
    if(converted[i] != '\n')
      result.append(spaces, ' ');
    spaces = 0;
    result += converted[i];
  }
  // Spaces that end the text precede no line feed, so they stay.
  result.append(spaces, ' ');
  markdown = std::move(result);
  return true;
}
