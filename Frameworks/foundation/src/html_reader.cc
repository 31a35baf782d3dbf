#include "html_reader.h"
#include "html_attribute_limit.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

namespace html {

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
  return document_t(htmlReadMemory(text.data(), static_cast<int>(text.size()), "", "UTF-8", options));
}

} // namespace html
