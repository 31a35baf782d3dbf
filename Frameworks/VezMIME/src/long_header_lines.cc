#include "long_header_lines.h"

#include <algorithm>
#include <string_view>

namespace header {
namespace {

constexpr std::size_t longest_line = 998;

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

// Where a line of `text` from `begin` to `end` is broken: before the last
// blank within reach that follows text of the line; without one, before
// the first such blank beyond it; `end` when the line fits or has none.
std::size_t fold_point(std::string_view text, std::size_t begin, std::size_t end)
{
  if(end - begin <= longest_line)
    return end;
  std::size_t text_start = begin;
  while(text_start < end && is_blank(text[text_start]))
    ++text_start;
  for(std::size_t at = begin + longest_line; at > text_start; --at)
  {
    if(is_blank(text[at]))
      return at;
  }
  for(std::size_t at = std::max(text_start, begin + longest_line) + 1; at < end; ++at)
  {
    if(is_blank(text[at]))
      return at;
  }
  return end;
}

void append_folded(std::string_view line, std::string_view line_end, std::string& out)
{
  std::size_t begin = 0;
  // Each break moves on by a byte at least; the guard bounds a rule that would not.
  for(std::size_t guard = 0; guard <= line.size(); ++guard)
  {
    std::size_t const cut = fold_point(line, begin, line.size());
    out.append(line.substr(begin, cut - begin));
    if(cut == line.size())
      return;
    out.append(line_end);
    begin = cut;
  }
  out.append(line.substr(begin));
}

// The end of the header section: the offset of the line end of its last
// line (or of the text's end), so that [0, result) holds its lines.
std::size_t header_end(std::string_view text)
{
  for(std::size_t begin = 0; begin < text.size();)
  {
    std::size_t const feed = text.find('\n', begin);
    if(feed == std::string_view::npos)
      return text.size();
    std::size_t const content_end = feed > begin && text[feed - 1] == '\r' ? feed - 1 : feed;
    if(content_end == begin)
      return begin;
    begin = feed + 1;
  }
  return text.size();
}

} // namespace

bool fold_long_lines(std::string& text)
{
  std::string_view const all = text;
  std::size_t const end = header_end(all);
  bool any_long = false;
  for(std::size_t begin = 0; begin < end && !any_long;)
  {
    std::size_t const feed = std::min(all.find('\n', begin), all.size());
    std::size_t const content_end = feed > begin && feed <= all.size() && all[feed - 1] == '\r' ? feed - 1 : feed;
    any_long = content_end - begin > longest_line;
    begin = feed + 1;
  }
  if(!any_long)
    return false;
  std::string folded;
  folded.reserve(text.size() + text.size() / longest_line + 2);
  std::size_t begin = 0;
  while(begin < end)
  {
    std::size_t const feed = std::min(all.find('\n', begin), all.size());
    bool const crlf = feed > begin && all[feed - 1] == '\r';
    std::size_t const content_end = crlf ? feed - 1 : feed;
    append_folded(all.substr(begin, content_end - begin), crlf ? "\r\n" : "\n", folded);
    if(feed == all.size())
    {
      begin = feed;
      break;
    }
    folded.append(all.substr(content_end, feed + 1 - content_end));
    begin = feed + 1;
  }
  folded.append(all.substr(begin));
  if(folded == text)
    return false;
  text = std::move(folded);
  return true;
}

} // namespace header
