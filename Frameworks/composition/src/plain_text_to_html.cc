/*
 * Turns plain text into HTML in one pass: the text is cut at line feeds and each line handed to a
 * converter, which escapes it, links its URLs and gathers it into the open paragraph. The
 * converter writes straight into the caller's string and carries the paragraph, the quote level
 * and the line numbers from line to line. Lines must therefore come in text order, and the closing
 * call last, since it ends what is still open.
 */
#include "plain_text_to_html.h"

#include <foundation/html_entities.h>
#include <foundation/url.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

void append_escaped(std::string& out, char const* first, char const* last)
{
  html_copy(first, last, std::back_inserter(out), false);
}

// The line escaped, every URL in it written as a link whose address and text
// are both the escaped URL. URLs are found one after the other from the start
// of the line; one whose scheme may not be a link stays text.
void append_line(std::string& out, char const* first, char const* last, bool no_links)
{
  // A line without a colon is taken to hold no URL, which spares the search.
  if(no_links || !memchr(first, ':', last - first))
    return append_escaped(out, first, last);

  char const* begin = nullptr;
  char const* end = nullptr;
  while(first < last && url::find_linkable(first, last, begin, end))
  {
    append_escaped(out, first, begin);
    std::string escaped;
    append_escaped(escaped, begin, end);
    out += "<a href=\"";
    out += escaped;
    out += "\">";
    out += escaped;
    out += "</a>";
    first = end;
  }
  append_escaped(out, first, last);
}

class plain_text_converter_t {
public:
  plain_text_converter_t(std::string& html, bool source_positions, bool per_line, bool no_links)
    : _html(html), _source_positions(source_positions), _per_line(per_line), _no_links(no_links) { }

  void line(char const* first, char const* last);
  void finish();

private:
  void source_positions();
  void end_paragraph(bool line_is_empty);

  std::string& _html;
  bool const _source_positions, _per_line, _no_links;
  // Already escaped HTML of the open paragraph; empty means that none is open.
  std::string _paragraph;
  size_t _level = 0;
  size_t _start_line = 1;
  size_t _line_no = 1;
};

void plain_text_converter_t::source_positions()
{
  if(!_source_positions)
    return;
  // Two 20-digit numbers and 23 fixed characters make 63, so 64 bytes hold the longest attribute
  // with its terminator.
  char buffer[64];
  int const length = snprintf(buffer, sizeof(buffer), " data-sourcepos=\"%zu:1-%zu:1\"", _start_line, _line_no);
  _html.append(buffer, length);
}

void plain_text_converter_t::end_paragraph(bool line_is_empty)
{
  // The first blank line after a paragraph ends it and a further one becomes a break: "a", two
  // empty lines and "b" give one "<br />" between the two paragraphs.
  if(_paragraph.empty())
  {
    if(line_is_empty)
      _html += "<br />";
    return;
  }
  if(_paragraph.back() == '\n')
    _paragraph.pop_back();
  _html += "<p dir=\"auto\"";
  source_positions();
  _html += '>';
  _html += _paragraph;
  _html += "</p>\n";
  _paragraph.clear();
  _start_line = _line_no;
}

// One line without its line feed, [first, last).
void plain_text_converter_t::line(char const* first, char const* last)
{
  char const* quote_end = first;
  while(quote_end < last && *quote_end == '>')
    ++quote_end;
  size_t const depth = quote_end - first;

  if(!_per_line)
  {
    char const* rest = quote_end;
    while(rest < last && *rest == ' ')
      ++rest;
    // The old paragraph has to be written before the quote level changes, or it would land inside
    // the wrong blockquote.
    if(depth != _level || rest == last)
      end_paragraph(first == last);
  }

  if(depth > _level)
  {
    for(size_t i = _level; i < depth; ++i)
      _html += "<blockquote>";
  }
  else
  {
    for(size_t i = depth; i < _level; ++i)
      _html += "</blockquote>";
  }
  _level = depth;

  // One blank after the quote marks goes with them; so does the first of the
  // blanks in front of a ">" that is no quote mark.
  char const* content = quote_end;
  if(depth > 0)
  {
    if(content < last && *content == ' ')
      ++content;
  }
  else
  {
    char const* it = first;
    while(it < last && *it == ' ')
      ++it;
    if(it != first && it < last && *it == '>')
      ++content;
  }

  if(content != last)
  {
    // The previous line left its line feed in the paragraph, so "a" and "b" join as "a", line
    // feed, "<br />", line feed, "b".
    if(!_paragraph.empty())
      _paragraph += "<br />\n";
    append_line(_paragraph, content, last, _no_links);
    _paragraph += '\n';
  }

  if(_per_line)
  {
    _html += "<div dir=\"auto\"";
    source_positions();
    _html += '>';
    if(_paragraph.empty())
      _html += '\n';
    else
      _html += _paragraph;
    _html += "</div>";
    _paragraph.clear();
    _start_line = _line_no;
  }
  ++_line_no;
}

void plain_text_converter_t::finish()
{
  if(!_per_line && !_paragraph.empty())
    end_paragraph(false);
  for(size_t i = 0; i < _level; ++i)
    _html += "</blockquote>";
  _html += "</div>\n";
}

} // namespace

void canonical_to_html(char const* first, char const* last, std::string& html,
  bool source_positions, bool per_line, bool no_links)
{
  // The text must not lie in `html` itself, which is overwritten before the text is read.
  html.assign("<div class=\"plaintext\">");
  html.reserve(html.size() + (last - first) * 11 / 10 + 64);

  plain_text_converter_t converter(html, source_positions, per_line, no_links);
  for(char const* line = first; ; )
  {
    char const* const line_end = line < last ? static_cast<char const*>(memchr(line, '\n', last - line)) : nullptr;
    if(!line_end)
    {
      // The piece after the last line feed is passed on even when empty: "a" with a line feed
      // makes two lines, and empty text makes one.
      converter.line(line, last);
      break;
    }
    converter.line(line, line_end);
    line = line_end + 1;
  }
  converter.finish();
}
