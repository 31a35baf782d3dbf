/*
 * Puts a body element into a complete document and later cuts the content out again as a div,
 * using string searches and no parser.
 */
#include "html_wrapper.h"

#include <foundation/regexp.h>

std::string html::add_simple_wrapper(std::string const& head, std::string const& body)
{
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/xhtml; charset=utf-8\">\n"
    + head + "</head>\n" + body + "\n" + "</html>\n";
}

std::string html::remove_simple_wrapper(std::string const& html)
{
  static regexp::pattern_t const body_start("(?im:<body(\\s*[^>]+)?>)\\s*(?im:<style[^>]*>.*?</style>)?\\s*");

  char const* const first = html.data();
  auto const m = regexp::search(body_start, first, first + html.size());
  if(!m)
    return html;

  // The group includes the blank before the first attribute, so <body class="x"> becomes <div
  // class="x">. A plain body tag leaves the group out and gives a bare div.
  std::string const attributes = m.participated(1) ? html.substr(m.begin(1), m.end(1) - m.begin(1)) : std::string();
  size_t end_tag = html.rfind("</body>");
  if(end_tag == std::string::npos)
    end_tag = html.rfind("</BODY>");
  size_t const content = m.end();
  if(end_tag == std::string::npos || end_tag < content)
    return html;
  return "<div" + attributes + ">" + html.substr(content, end_tag - content) + "\n</div>\n";
}
