// The test whether HTML made from a text says more than the text itself: if
// not, a message can go out as plain text alone.
#include "markdown_to_html.h"

#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>

#include <set>
#include <string_view>

namespace {

std::set<std::string> const& tag_exceptions()
{
  static std::set<std::string> const exceptions = [] {
    std::set<std::string> result;
    for(auto& name : text::split(get_cf_preferences_string("KsMarkdownGenerationTagExceptions", ""), " "))
      result.insert(std::move(name));
    return result;
  }();
  return exceptions;
}

enum class link_t { none, automatic, written };

// A link "<a href=\"…\">…</a>" starting at `tag` whose label is its address,
// with or without the scheme, is the autolink extension's work unless the
// text spells it out as a Markdown link. Anything else is `none`, including
// links with other labels.
link_t classify_link(std::string const& source, std::string_view html, size_t tag)
{
  std::string_view const start = "<a href=\"";
  if(html.compare(tag, start.size(), start) != 0)
    return link_t::none;
  size_t const href_begin = tag + start.size();
  size_t const href_end = html.find('"', href_begin);
  if(href_end == std::string_view::npos || html.compare(href_end, 2, "\">") != 0)
    return link_t::none;
  size_t const label_begin = href_end + 2;
  size_t const label_end = html.find('<', label_begin);
  if(label_end == std::string_view::npos || html.compare(label_end, 4, "</a>") != 0)
    return link_t::none;

  std::string const href = url::replace_percent_escapes(html.substr(href_begin, href_end - href_begin));
  std::string const label = url::replace_percent_escapes(html.substr(label_begin, label_end - label_begin));

  std::string_view bare = href;
  for(std::string_view scheme : { "http://", "https://", "mailto:" })
  {
    if(bare.substr(0, scheme.size()) == scheme)
    {
      bare.remove_prefix(scheme.size());
      break;
    }
  }
  if(label != href && label != bare)
    return link_t::written;
  return source.find("[" + label + "](" + href + ")") == std::string::npos ? link_t::automatic : link_t::written;
}

bool is_trivial_tag(std::string_view tag)
{
  return tag.starts_with("<p dir=\"auto\"") || tag == "<br>" || tag == "<br />"
    || tag.starts_with("<blockquote") || tag == "</blockquote>" || tag == "<div class=\"markdown\">"
    || tag == "</div>";
}

std::string tag_name(std::string_view tag)
{
  static regexp::pattern_t const name_pattern("(?i:</?([a-z]+)[^>]*>)");
  auto const m = regexp::search(name_pattern, tag.data(), tag.data() + tag.size());
  if(!m)
    return std::string(tag);
  return std::string(tag.substr(m.begin(1), m.end(1) - m.begin(1)));
}

} // namespace

bool html_has_nontrivial_tags(std::string const& source, std::string const& html, bool use_exceptions)
{
  if(html.find('\\') != std::string::npos)
    return true;

  static regexp::pattern_t const start_tag("<[^/>\n][^>\n]*>");
  char const* const first = html.data();
  char const* const last = first + html.size();
  for(char const* from = first; from < last; )
  {
    auto const m = regexp::search(start_tag, first, last, from, last);
    if(!m)
      break;
    std::string_view const tag(first + m.begin(), m.end() - m.begin());
    from = first + m.end();

    switch(classify_link(source, html, m.begin()))
    {
      case link_t::written: return true;
      case link_t::automatic: continue;
      case link_t::none: break;
    }
    if(is_trivial_tag(tag))
      continue;
    if(!use_exceptions || !tag_exceptions().count(tag_name(tag)))
      return true;
  }
  return false;
}
