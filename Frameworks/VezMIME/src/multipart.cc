/*
 * Cuts a multipart body into views at its delimiter lines, without copying text, and judges
 * whether a piece opens with header fields. The splitter looks for a line break followed by the
 * delimiter and lets a helper check the rest of that line, which also finds where the next piece
 * starts. Irregular input is reported to the optional handler and the split goes on. The views
 * point into the caller's buffer, which must outlive them. The header tests work on such views and
 * help to tell real parts from plain text under a multipart type.
 */
#include "multipart.h"
#include "header_block.h"
#include "header_scan.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstring>

std::string const dummy_boundary = "286F38ED-8A23-4489-8400-F7956E3D0DE4";

namespace {

using header::scan::is_blank;
using header::scan::is_space;

bool only_space(char const* first, char const* last)
{
  return std::all_of(first, last, is_space);
}

// closing_at_end means that the text stops after a closing delimiter without a line break; found
// means that the delimiter line ended properly, closing or not.
enum class delimiter_line_t { none, found, closing_at_end };

// Whether a delimiter line starts at `p`; when it does, `next` is where the
// following segment starts and `closing` tells whether it was the closing one.
delimiter_line_t delimiter_at(char const* p, char const* end, std::string const& delimiter, char const*& next, bool& closing)
{
  // At least one byte must follow the delimiter, so a bare "--b" as the very last bytes of the
  // text is not taken as a delimiter line.
  if(std::size_t(end - p) <= delimiter.size() || std::memcmp(p, delimiter.data(), delimiter.size()) != 0)
    return delimiter_line_t::none;
  p += delimiter.size();
  closing = end - p >= 2 && p[0] == '-' && p[1] == '-';
  if(closing)
    p += 2;
  if(p == end)
  {
    next = end;
    return delimiter_line_t::closing_at_end;
  }
  while(p != end && is_blank(*p))
    ++p;
  // Mail that kept its wire form ends lines in CR LF.
  if(p != end && *p == '\r' && p + 1 != end && p[1] == '\n')
    ++p;
  if(p != end && *p == '\n')
  {
    next = p + 1;
    return delimiter_line_t::found;
  }
  // A closing delimiter with trailing blanks at the very end still closes:
  // otherwise the last part would swallow the delimiter text.
  if(closing && std::all_of(p, end, [](char c) { return is_blank(c) || c == '\r'; }))
  {
    next = end;
    return delimiter_line_t::closing_at_end;
  }
  // Other text follows on the line. With boundary "b" the line "--bc" ends here, so a longer
  // boundary that merely begins with this one does not split the body.
  return delimiter_line_t::none;
}

void note(vez::error::handler_t* handler, vez::error::map_t const& entry)
{
  if(handler)
    handler->push_back(entry);
}

} // namespace

std::vector<std::string_view> parse_subparts(char const* begin, char const* end, std::string const& boundary,
  vez::error::handler_t* handler)
{
  bool const dummy = boundary.empty();
  if(dummy)
    note(handler, { { "description", "No boundary string provided for multipart. Treated as if message/*" } });
  std::string const delimiter = "--" + (dummy ? dummy_boundary : boundary);
  std::string const line_delimiter = "\n" + delimiter;

  std::vector<std::string_view> result;
  char const* segment = begin;
  char const* next = end;
  bool first_search = true;
  for(;;)
  {
    char const* line = nullptr;
    bool closing = false;
    delimiter_line_t kind = delimiter_line_t::none;
    // A delimiter in the very first line has no line break before it, so the search below would
    // miss it. Later segments skip this test, which is why the first line of a part is not a
    // delimiter.
    if(first_search)
    {
      kind = delimiter_at(segment, end, delimiter, next, closing);
      if(kind != delimiter_line_t::none)
        line = segment;
    }
    for(char const* p = segment; kind == delimiter_line_t::none && p != end;)
    {
      auto const hit = static_cast<char const*>(memmem(p, end - p, line_delimiter.data(), line_delimiter.size()));
      if(!hit)
        break;
      kind = delimiter_at(hit + 1, end, delimiter, next, closing);
      if(kind != delimiter_line_t::none)
        line = hit + 1;
      // After a rejected match the search resumes one byte on, at the false delimiter itself, so a
      // real one in the next line is still found.
      p = hit + 1;
    }
    first_search = false;

    char const* segment_end = end;
    if(kind != delimiter_line_t::none)
    {
      if(kind == delimiter_line_t::closing_at_end)
        note(handler, { { "description", "Missing newline after boundary string at end of body part" }, { "context", "delimiter" } });
      // The line break before a delimiter belongs to the delimiter.
      segment_end = line == segment ? segment : line - 1;
      if(segment_end != segment && segment_end[-1] == '\r')
        --segment_end;
    }
    else
    {
      note(handler, { { "description", "No closing MIME boundary found" }, { "context", delimiter } });
      // The rest of the body becomes the last segment, which leaves nothing for the epilogue.
      next = end;
    }
    // With boundary "b", the body "hi", "--b", "A", "--b--" gives the segments "hi" and "A", and
    // an empty epilogue is added at the end.
    result.emplace_back(segment, segment_end - segment);
    if(kind == delimiter_line_t::none && !dummy)
      note(handler, { { "description", "Missing boundary string in multipart" }, { "context", boundary } });

    if(next == end || closing)
      break;
    segment = next;
  }

  // One non-empty segment means that no part was opened. It is taken as the part, behind an empty
  // preamble placed at the start of the body, so the result has three ranges.
  if(result.size() == 1 && !result.front().empty())
  {
    if(!dummy)
      note(handler, { { "description", "Non-empty body found in multipart with no subparts. Treated as if it was message/*" }, { "context", boundary } });
    result.insert(result.begin(), std::string_view(begin, 0));
  }
  // This reference must not be used after the push_back below, which may move the elements.
  std::string_view& preamble = result.front();
  if(only_space(preamble.data(), preamble.data() + preamble.size()))
    preamble = std::string_view(preamble.data(), 0);

  std::string_view epilogue(next, end - next);
  if(only_space(next, end))
    epilogue = std::string_view(next, 0);
  else
    note(handler, { { "description", "Non-empty epilogue in MIME multipart" }, { "epilogue", std::string(epilogue) } });
  result.push_back(epilogue);
  return result;
}

// A text's own first line may look like a field ("Agenda: ..."), and a
// part's block may hold a line its sender folded badly; neither decides
// alone.
bool opens_part_header_block(std::string_view text)
{
  if(text.empty() || text.front() == '\n' || text.starts_with("\r\n"))
    return true;
  if(!opens_header_field(text.data(), text.data() + text.size()))
    return false;
  for(std::size_t at = 0; at < text.size();)
  {
    // A last line without a line break ends at the text's end; at then becomes larger than the
    // size and the loop stops.
    std::size_t const end = std::min(text.find('\n', at), text.size());
    std::string_view const line = text.substr(at, end - at);
    if(line.empty() || line == "\r")
      return false;
    if(line.size() > 8 && text::ascii_lowercase(line.substr(0, 8)) == "content-"
       && opens_header_field(line.data(), line.data() + line.size()))
      return true;
    at = end + 1;
  }
  return false;
}

bool is_headerless_whole_body(std::vector<std::string_view> const& ranges, char const* body)
{
  // The part can start at the body's first byte only when no delimiter line stands before it, as
  // in the one-segment case of parse_subparts.
  return ranges.size() == 3 && ranges[1].data() == body && !opens_part_header_block(ranges[1]);
}

bool opens_without_header_block(std::string_view text)
{
  // Emptiness is tested first because front() needs at least one character. Unlike
  // opens_part_header_block, this judges the first line alone.
  if(text.empty() || text.front() == '\n' || text.starts_with("\r\n") || is_blank(text.front()) || text.starts_with("From "))
    return false;
  return !opens_header_field(text.data(), text.data() + text.size());
}
