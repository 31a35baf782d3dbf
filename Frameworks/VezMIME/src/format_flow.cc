#include "format_flow.h"
#include "header_scan.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t flow_check_columns = 79;
constexpr std::size_t flow_width = 72;

using header::scan::is_blank;

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix)
{
  return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// The end of the segment that starts at `start`: the latest break point (the
// position after a space that follows a non-blank of the segment) once the
// column before a character reaches the width; the end of the content when
// the segment fits or cannot be broken.
std::size_t segment_end(std::string_view content, std::size_t start, std::size_t prefix_length)
{
  std::size_t column = prefix_length;
  std::size_t break_point = 0;
  for(std::size_t i = start; i < content.size(); ++i)
  {
    if(content[i] == ' ' && i > start && !is_blank(content[i - 1]))
      break_point = i + 1;
    if(column >= flow_width && break_point != 0)
      return break_point;
    ++column;
  }
  return content.size();
}

template <typename Out>
void append(Out& out, std::string_view text)
{
  out.insert(out.end(), text.begin(), text.end());
}

template <typename Out>
void flow_line(std::string_view line, bool write_last_linefeed, Out& out)
{
  std::string_view rest = line;
  while(!rest.empty() && rest.back() == ' ')
    rest.remove_suffix(1);

  std::size_t quotes = 0;
  while(quotes < rest.size() && rest[quotes] == '>')
    ++quotes;
  std::string_view const quote_marks = rest.substr(0, quotes);
  std::size_t content_start = quotes;
  if(quotes != 0 && content_start < rest.size() && rest[content_start] == ' ')
    ++content_start;
  std::string_view const content = rest.substr(content_start);

  bool signature = false;
  if(quotes == 0)
  {
    signature = line == "-- ";
  }
  else
  {
    std::string_view after = line.substr(content_start);
    std::size_t blanks = 0;
    while(blanks < after.size() && is_blank(after[blanks]))
      ++blanks;
    signature = after.substr(blanks) == "-- ";
  }

  std::size_t start = 0;
  bool first_segment = true;
  do
  {
    std::string prefix(quote_marks);
    if(quotes != 0)
    {
      if(!content.empty())
        prefix += ' ';
    }
    else
    {
      // A reader removes one leading space as stuffing and takes a leading
      // ">" for a quote mark: a piece that begins with a space, or after a
      // soft break with ">", gets a stuffing space; so does "From", which
      // mailbox files mangle.
      bool const stuffed = starts_with(content, start, "From")
        || (start < content.size() && content[start] == ' ')
        || (!first_segment && start < content.size() && content[start] == '>');
      if(stuffed)
        prefix += ' ';
    }

    std::size_t const end = segment_end(content, start, prefix.size());
    append(out, prefix);
    append(out, content.substr(start, end - start));
    if(signature)
      append(out, " ");
    bool const last_segment = end >= content.size();
    if(!last_segment || write_last_linefeed)
      append(out, "\n");
    start = end;
    first_segment = false;
  }
  while(start < content.size());
}

template <typename Out>
void format_flow_into(char const* first, char const* last, Out& out)
{
  if(!first || first == last)
    return;
  std::string_view const text(first, last - first);
  bool const ends_with_linefeed = text.back() == '\n';
  std::size_t line_start = 0;
  while(line_start < text.size())
  {
    std::size_t line_end = text.find('\n', line_start);
    bool const last_line = line_end == std::string_view::npos || line_end + 1 == text.size();
    if(line_end == std::string_view::npos)
      line_end = text.size();
    flow_line(text.substr(line_start, line_end - line_start), !last_line || ends_with_linefeed, out);
    line_start = line_end + 1;
  }
}

} // namespace

bool should_format_flow(char const* first, char const* last, bool& delsp)
{
  delsp = false;
  if(!first)
    return false;
  for(char const* line = first; line < last;)
  {
    char const* eol = static_cast<char const*>(std::memchr(line, '\n', last - line));
    if(!eol)
      eol = last;
    std::size_t columns = eol - line;
    if(columns != 0 && (*line == '>' || *line == ' '))
      ++columns;
    if(columns >= flow_check_columns)
      return true;
    line = eol + 1;
  }
  return false;
}

void format_flow(char const* first, char const* last, std::vector<char>& out)
{
  format_flow_into(first, last, out);
}

void format_flow(char const* first, char const* last, std::string& out)
{
  format_flow_into(first, last, out);
}
