#include <display/autolink.h>

#include <foundation/html_reader.h>
#include <foundation/profiling_timer.h>
#include <foundation/url.h>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace html {

namespace {

bool named(xmlNode const* node, char const* name)
{
  return xmlStrcasecmp(node->name, reinterpret_cast<xmlChar const*>(name)) == 0;
}

// Elements whose text must not get links: inside a link already, kept as
// written, or not shown as text at all.
bool leaves_text_alone(xmlNode const* node)
{
  for(char const* name : { "a", "pre", "script", "style", "title", "textarea" })
    if(named(node, name))
      return true;
  return false;
}

// libxml2's HTML parser stores line numbers in 16 bits: a node on a later
// line reports this number.
constexpr long line_number_limit = 65535;

// The source, read line by line from a place that only moves forward.
class source_t {
public:
  source_t(char const* first, char const* last) : _last(last), _cursor{ first, 0 }, _after_link{ first, 0 } { }

  // Finds the address text of a text node that ends on line `end_line`
  // (1-based) and covers `breaks` line breaks, and records where it is.
  void link(std::string_view address, long end_line, std::size_t breaks)
  {
    // The parser counts lines only so far: past that, search from the
    // cursor on to the end.
    bool const unknown = end_line >= line_number_limit;
    if(unknown)
      end_line = std::numeric_limits<long>::max();
    long const begin_line = unknown ? 0 : end_line - static_cast<long>(breaks) - 1;
    while(begin_line > 0 && _cursor.line < static_cast<std::size_t>(begin_line) && _cursor.position < _last)
      next_line(_cursor);

    place_t place = _after_link.position > _cursor.position ? _after_link : _cursor;
    while(true)
    {
      char const* const line_end = end_of_line(place.position);
      char const* const found = url::relocate(place.position, line_end, address.data(), address.data() + address.size());
      if(found != line_end)
      {
        ranges.emplace_back(found, found + address.size());
        _after_link = { found + address.size(), place.line };
        return;
      }
      if(static_cast<long>(place.line) >= end_line - 1 || line_end == _last)
        return;
      next_line(place);
    }
  }

  std::vector<std::pair<char const*, char const*>> ranges;

private:
  struct place_t {
    char const* position;
    std::size_t line;
  };

  // The end of the line found last is kept: on a line of megabytes (HTML
  // written without breaks) every address of it would otherwise search
  // again to its end.
  char const* end_of_line(char const* position) const
  {
    if(position >= _line_searched_from && position <= _line_end)
      return _line_end;
    auto const found = static_cast<char const*>(std::memchr(position, '\n', _last - position));
    _line_searched_from = position;
    _line_end = found ? found : _last;
    return _line_end;
  }

  void next_line(place_t& place) const
  {
    char const* const end = end_of_line(place.position);
    place.position = end == _last ? _last : end + 1;
    ++place.line;
  }

  char const* _last;
  // No line break lies in [_line_searched_from, _line_end).
  mutable char const* _line_searched_from = nullptr;
  mutable char const* _line_end = nullptr;
  place_t _cursor;
  place_t _after_link;
};

void visit_text(xmlNode const* node, source_t& source)
{
  long const line = xmlGetLineNo(const_cast<xmlNode*>(node));
  if(line <= 0 || !node->content)
    return;
  char const* const text = reinterpret_cast<char const*>(node->content);
  std::string_view const content(text);
  // Every address holds one of these: most text nodes need no pattern search.
  if(content.find("://") == std::string_view::npos && content.find("mailto:") == std::string_view::npos)
    return;
  char const* const end = text + content.size();
  std::size_t const breaks = std::count(text, end, '\n');
  char const* begin = nullptr;
  char const* address_end = nullptr;
  // A script, data or file address stays the text it is, as in plain text.
  for(char const* from = text; url::find_linkable(from, end, begin, address_end); from = address_end)
    source.link(std::string_view(begin, address_end - begin), line, breaks);
}

// Siblings in order, depth first, without recursion: nesting depth is the
// sender's to choose.
void walk(xmlNode const* root, source_t& source)
{
  xmlNode const* node = root;
  while(node)
  {
    if(node->type == XML_TEXT_NODE)
      visit_text(node, source);
    else if(node->type == XML_ELEMENT_NODE && node->children && !leaves_text_alone(node))
    {
      node = node->children;
      continue;
    }
    while(node && !node->next && node != root)
      node = node->parent;
    if(!node || node == root)
      break;
    node = node->next;
  }
}

} // namespace

bool autolink_html(char const* first, char const* last, std::string& out)
{
  vez::timer_t timer("autolink_html");
  out.clear();
  auto const document = html::read(std::string_view(first, last - first),
    HTML_PARSE_NODEFDTD | HTML_PARSE_NOIMPLIED | XML_PARSE_BIG_LINES);
  xmlNode const* const root = document ? xmlDocGetRootElement(document.get()) : nullptr;
  if(!root)
    return false;

  source_t source(first, last);
  for(xmlNode const* top = root; top; top = top->next)
    walk(top, source);
  if(source.ranges.empty())
    return false;

  char const* copied = first;
  for(auto const& [begin, end] : source.ranges)
  {
    out.append(copied, begin);
    std::string_view const address(begin, end - begin);
    out += "<a href=\"";
    out += address;
    out += "\">";
    out += address;
    out += "</a>";
    copied = end;
  }
  out.append(copied, last);
  return !out.empty();
}

} // namespace html
