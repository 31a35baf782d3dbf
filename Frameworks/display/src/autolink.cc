#include <display/autolink.h>

#include <foundation/html_reader.h>
#include <foundation/profiling_timer.h>
#include <foundation/url.h>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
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

  // Finds the address within [lower, upper), which holds the text it came
  // from, and records where it is. An address whose source form differs
  // from its text is looked for only there, so a line of megabytes with
  // many such addresses is not searched to its end for each one.
  void link_within(std::string_view address, char const* lower, char const* upper)
  {
    char const* const from = std::max(lower, _after_link.position);
    if(from >= upper)
      return;
    char const* const found = url::relocate(from, upper, address.data(), address.data() + address.size());
    if(found == upper)
      return;
    ranges.emplace_back(found, found + address.size());
    // Lines are not counted here: a document is linked either by places or
    // by lines, never both.
    _after_link = { found + address.size(), _after_link.line };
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

// Where in the source the parser read each text node's characters.
class places_t {
public:
  places_t(std::vector<html::text_run_t> runs, std::size_t source_size) : _runs(std::move(runs)), _size(source_size)
  {
    for(std::size_t i = 0; i < _runs.size(); ++i)
      if(i == 0 || _runs[i - 1].node != _runs[i].node)
        _first_runs.emplace_back(_runs[i].node, i);
    std::sort(_first_runs.begin(), _first_runs.end());
  }

  bool empty() const { return _runs.empty(); }

  // The offsets [lower, upper) of the source that hold the characters
  // [begin, end) of the text of `node`, `length` long; false when the
  // parser's runs of the node do not add up to its text.
  bool bounds(xmlNode const* node, std::size_t length, std::size_t begin, std::size_t end, std::size_t& lower,
    std::size_t& upper) const
  {
    auto const found = std::lower_bound(_first_runs.begin(), _first_runs.end(), std::make_pair(node, std::size_t(0)));
    if(found == _first_runs.end() || found->first != node || begin >= end || end > length)
      return false;
    std::size_t const first = found->second;
    std::size_t const opening = first_run(first, [&](html::text_run_t const& run) { return run.text_end > begin; });
    std::size_t const closing = first_run(first, [&](html::text_run_t const& run) { return run.text_end >= end; });
    // The address lies beyond the runs recorded for its node.
    if(closing == _runs.size() || _runs[closing].node != node)
      return false;
    lower = opening == 0 ? 0 : _runs[opening - 1].source_offset;
    upper = std::min(_runs[closing].source_offset + html::text_run_slack, _size);
    return lower < upper;
  }

private:
  // The first run from `first` on that is past the runs of their node or
  // meets `reached`, which holds from some run of the node on: searched in
  // steps that double, then halve, so a node of a million runs is not walked
  // for each of its addresses.
  template <typename predicate_t>
  std::size_t first_run(std::size_t first, predicate_t const& reached) const
  {
    xmlNode const* const node = _runs[first].node;
    auto const done = [&](std::size_t i) { return i >= _runs.size() || _runs[i].node != node || reached(_runs[i]); };
    std::size_t below = first, step = 1;
    if(done(below))
      return below;
    // done(below) is false; find an above with done(above) true.
    std::size_t above = first + step;
    while(!done(above))
    {
      below = above;
      step *= 2;
      above = std::min(first + step, _runs.size());
    }
    while(above - below > 1)
    {
      std::size_t const middle = below + (above - below) / 2;
      (done(middle) ? above : below) = middle;
    }
    return above;
  }

  std::vector<html::text_run_t> _runs;
  std::size_t _size;
  // Each node with its first run, by node.
  std::vector<std::pair<xmlNode const*, std::size_t>> _first_runs;
};

void visit_text(xmlNode const* node, source_t& source, places_t const& places, char const* first)
{
  long const line = xmlGetLineNo(const_cast<xmlNode*>(node));
  if(!node->content || (places.empty() && line <= 0))
    return;
  char const* const text = reinterpret_cast<char const*>(node->content);
  std::string_view const content(text);
  // Every address holds one of these: most text nodes need no pattern search.
  if(content.find("://") == std::string_view::npos && content.find("mailto:") == std::string_view::npos)
    return;
  char const* const end = text + content.size();
  std::size_t const breaks = places.empty() ? std::count(text, end, '\n') : 0;
  char const* begin = nullptr;
  char const* address_end = nullptr;
  // A script, data or file address stays the text it is, as in plain text.
  for(char const* from = text; url::find_linkable(from, end, begin, address_end); from = address_end)
  {
    std::string_view const address(begin, address_end - begin);
    std::size_t lower = 0, upper = 0;
    if(places.empty())
      source.link(address, line, breaks);
    else if(places.bounds(node, content.size(), begin - text, address_end - text, lower, upper))
      source.link_within(address, first + lower, first + upper);
  }
}

// Siblings in order, depth first, without recursion: nesting depth is the
// sender's to choose.
void walk(xmlNode const* root, source_t& source, places_t const& places, char const* first)
{
  xmlNode const* node = root;
  while(node)
  {
    if(node->type == XML_TEXT_NODE)
      visit_text(node, source, places, first);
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
  std::vector<html::text_run_t> runs;
  auto const document = html::read(std::string_view(first, last - first),
    HTML_PARSE_NODEFDTD | HTML_PARSE_NOIMPLIED | XML_PARSE_BIG_LINES, runs);
  xmlNode const* const root = document ? xmlDocGetRootElement(document.get()) : nullptr;
  if(!root)
    return false;

  // Where the parser read each text node bounds the search of its addresses;
  // without those places (the markup had to be changed to be read), the
  // lines a node covers do.
  places_t const places(std::move(runs), static_cast<std::size_t>(last - first));
  source_t source(first, last);
  for(xmlNode const* top = root; top; top = top->next)
    walk(top, source, places, first);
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
