// Any bytes as plain text, as Markdown and as received HTML to sanitise, the
// way a message's HTML alternative and the viewer's safe rendering are made.
// Besides crashes, leaks and runaway conversions it checks the promises: the
// plain-text fragment is balanced and all its tags are its own, the Markdown
// HTML holds no tag the text could have smuggled in and no dangerous link or
// image address, and sanitised HTML keeps to the same.
#include <composition/html_tags.h>
#include <composition/markdown_to_html.h>
#include <composition/plain_text_to_html.h>
#include <composition/sanitize.h>
#include "support/fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using fuzz::check;

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return a == ((b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b);
  });
}

void check_plain_text_html(std::string const& html)
{
  std::string_view const start = "<div class=\"plaintext\">";
  check(html.compare(0, start.size(), start) == 0);
  check(html.size() >= 7 && html.compare(html.size() - 7, 7, "</div>\n") == 0);

  std::string closing, reopening;
  check(balance_html(html.data(), html.data() + html.size(), closing, reopening));
  check(closing.empty());

  static std::string_view const own[] = {
    "<div class=\"plaintext\">", "<div dir=\"auto\"", "</div>", "<p dir=\"auto\"", "</p>\n", "<br />",
    "<blockquote>", "</blockquote>", "<a href=\"", "</a>",
  };
  for(size_t lt = html.find('<'); lt != std::string::npos; lt = html.find('<', lt + 1))
  {
    std::string_view const rest = std::string_view(html).substr(lt);
    check(std::any_of(std::begin(own), std::end(own), [rest](std::string_view tag) { return rest.starts_with(tag); }));
  }
}

// Tags the renderer writes; the Markdown text cannot add others.
void check_markdown_html(std::string const& html)
{
  if(html.empty())
    return;
  check(html.starts_with("<div class=\"markdown\">\n") && html.ends_with("\n</div>"));

  static std::set<std::string> const allowed = {
    "a", "blockquote", "br", "code", "del", "div", "em", "h", "hr", "img", "input", "li", "ol", "p", "pre",
    "section", "strong", "sup", "table", "tbody", "td", "th", "thead", "tr", "ul",
  };
  for(auto const& [name, text] : get_all_html_tags(html.data(), html.data() + html.size(), kHTMLTagsWithVoidElements))
  {
    std::string const bare = name[0] == '/' ? name.substr(1) : name;
    if(!allowed.count(bare))
    {
      fprintf(stderr, "Unexpected tag %s\n", text.c_str());
      check(false);
    }
    for(std::string_view attribute : { " href=\"", " src=\"" })
    {
      size_t const at = text.find(attribute);
      if(at == std::string::npos)
        continue;
      std::string_view const url = std::string_view(text).substr(at + attribute.size());
      check(!starts_with_ignoring_case(url, "javascript:") && !starts_with_ignoring_case(url, "vbscript:")
        && !starts_with_ignoring_case(url, "file:"));
      check(!starts_with_ignoring_case(url, "data:") || starts_with_ignoring_case(url, "data:image/"));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size == 0 || size > 64 * 1024)
    return 0;
  unsigned const flags = data[0];
  std::string const text(reinterpret_cast<char const*>(data) + 1, size - 1);

  std::string html;
  canonical_to_html(text.data(), text.data() + text.size(), html, flags & 1, flags & 2, flags & 4);
  check_plain_text_html(html);

  bool const nontrivial = commonmark_to_html(text.data(), text.data() + text.size(), html, flags & 8);
  check_markdown_html(html);
  check(nontrivial == html_has_nontrivial_tags(text, html, false));
  html_has_nontrivial_tags(text, html, true);

  html_to_sanitized_html(nullptr, -1, text, html);
  if(html.starts_with("<div class=\"markdown\">"))
    check_markdown_html(html);
  else
    check(html.find('<') == std::string::npos);
  return 0;
}
