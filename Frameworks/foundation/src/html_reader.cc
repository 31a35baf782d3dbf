#include "html_reader.h"
#include "html_attribute_limit.h"
#include "html_elements.h"
#include "html_tag_walk.h"
#include "text.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

namespace html {
namespace {

// What a reading past the parser's limit may cost: the deepest nesting of
// the markup (estimated) times its tags, every end tag that closes nothing
// searching all the elements open. A reply chain a thousand elements deep
// stays far below; markup crafted a hundred thousand deep, read whole, took
// time with the square of its size.
constexpr size_t deep_reading_budget = 100'000'000;

// Whether the markup's nesting times its tags stays within the budget. The
// nesting counts start tags that are not closed, except those of elements
// that hold no others or that the next of their kind closes.
bool within_deep_reading_budget(std::string_view text)
{
  size_t depth = 0, deepest = 0, tags = 0;
  walk_tags(text, [&](tag_t const& tag) {
    ++tags;
    std::string const name = text::ascii_lowercase(tag.name);
    if(tag.closing)
      depth -= depth > 0 && !leaves_nothing_open(name) ? 1 : 0;
    else if(!tag.self_closing && !leaves_nothing_open(name) && name != "script" && name != "style")
      deepest = std::max(deepest, ++depth);
    return deepest * tags <= deep_reading_budget;
  });
  return deepest * tags <= deep_reading_budget;
}

// One reading; `halted` tells whether the parser gave up before the end
// (nested past its limit), keeping only what it had read.
document_t parse(std::string_view text, int options, bool& halted)
{
  xmlResetLastError();
  document_t document(htmlReadMemory(text.data(), static_cast<int>(text.size()), "", "UTF-8", options));
  xmlErrorPtr const error = xmlGetLastError();
  halted = error && error->level == XML_ERR_FATAL && error->code == XML_ERR_INTERNAL_ERROR;
  return document;
}

} // namespace

void free_document_t::operator()(_xmlDoc* document) const
{
  xmlFreeDoc(document);
}

document_t read(std::string_view text, int options)
{
  // The library's global tables must be set up once before any thread parses.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  if(text.size() > static_cast<size_t>(INT_MAX))
  {
    fprintf(stderr, "Warning: HTML text of %zu bytes is too large to parse\n", text.size());
    return nullptr;
  }
  std::string limited;
  if(limit_attributes(text, limited))
    text = limited;
  // Mail is hostile input: never fetch anything it names, and keep the
  // parser's complaints about broken markup off standard error.
  options |= HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  bool halted = false;
  document_t document = parse(text, options, halted);
  // Stopped at 256 levels, the parser dropped the rest of the document: the
  // bottom of a long reply chain and whatever follows it. Markup that is
  // not crafted to be costly is read again without the limit.
  if(halted && within_deep_reading_budget(text))
    document = parse(text, options | XML_PARSE_HUGE, halted);
  return document;
}

} // namespace html
