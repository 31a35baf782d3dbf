#include "sanitize.h"

#include "markdown_to_html.h"

#include <foundation/html_entities.h>

#include <iterator>

void html_to_sanitized_html(event_callback_t*, int, std::string const& html, std::string& result)
{
  // `html` and `result` may be one string.
  std::string converted;
  std::string markdown;
  if(non_async_html_to_sanitized_markdown(-1, html, markdown))
    commonmark_to_html(markdown.data(), markdown.data() + markdown.size(), converted, false);
  else
    html_copy(html.begin(), html.end(), std::back_inserter(converted), false);
  result = std::move(converted);
}
