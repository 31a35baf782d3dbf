/*
 * Finds the HTML element around a position by searching the text for tags, without building a
 * tree. The identifier lookup passes the range from the identifier to the end of the input, gets
 * it widened to the whole div, then cuts the tags off.
 */
#include "html_enclosing.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The tag text [lt, gt) starts with `prefix`, letters compared in lower case.
bool tag_starts_with(char const* lt, char const* gt, std::string const& prefix)
{
  // The prefix must already be in lower case, since only the tag text is folded.
  return text::ascii_lowercase(std::string_view(lt, std::min<size_t>(gt - lt, prefix.size()))) == prefix;
}

} // namespace

bool include_enclosing_tag(char const* first, char const*& from, char const*& to, std::string const& tag)
{
  std::string const open = "<" + tag;
  std::string const close = "</" + tag;

  size_t const start = std::string_view(first, from - first).rfind(open);
  if(start == std::string_view::npos)
    return false;

  // Counts the start tag found above; the scan begins past its name, so it is not counted twice.
  // In "<div>a<div>b</div></div>" the depth runs 1, 2, 1, 0.
  int depth = 1;
  for(char const* it = first + start + open.size(); it < to; )
  {
    char const* const lt = std::find(it, to, '<');
    if(lt == to)
      return false;
    char const* const gt = std::find(lt + 1, to, '>');
    if(gt == to)
      return false;

    if(tag_starts_with(lt, gt, open))
      ++depth;
    else if(tag_starts_with(lt, gt, close))
      --depth;
    it = gt + 1;

    if(depth == 0)
    {
      from = first + start;
      to = gt + 1;
      return true;
    }
  }
  return false;
}

bool html_for_uuid(char const*& first, char const* last, std::string const& uuid, std::string& html)
{
  size_t const found = std::string_view(first, last - first).find(uuid);
  if(found == std::string_view::npos)
    return false;

  char const* from = first + found;
  char const* to = last;
  if(include_enclosing_tag(first, from, to, "div"))
  {
    char const* const content_begin = std::find(from, to, '>') + 1;
    // The widened range ends just past the end tag's ">", so walking back to "<" finds where the
    // content stops.
    char const* content_end = to - 1;
    while(content_end > from && *content_end != '<')
      --content_end;
    // A start tag whose ">" lies beyond the end tag ("<div</div>") has no
    // content to give.
    if(content_begin <= content_end)
    {
      html.assign(content_begin, content_end);
      first = content_end;
    }
  }
  return true;
}
