#include "markdown_to_html.h"

#include <foundation/format_string.h>
#include <foundation/html_entities.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>

#include <cmark-gfm.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>


namespace {

constexpr int kOptions = CMARK_OPT_HARDBREAKS | CMARK_OPT_FOOTNOTES | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE
  | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES | CMARK_OPT_UNSAFE;
static_assert(kOptions == 0x2E004);

struct free_t {
  void operator()(char* text) const { free(text); }
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using c_text_t = std::unique_ptr<char, free_t>;
using document_t = std::unique_ptr<cmark_node, free_t>;

// Never destroyed: conversions may run until the process ends.
struct converter_t {
  std::mutex lock;
  cmark_parser* parser = nullptr;
  cmark_llist* extensions = nullptr;
  bool allow_headers_without_space = false;
};

converter_t& converter()
{
  static converter_t* const shared = [] {
    auto* result = new converter_t;
    cmark_gfm_core_extensions_ensure_registered();
    result->parser = cmark_parser_new(kOptions);
    for(char const* name : { "table", "tasklist", "strikethrough", "autolink" })
    {
      cmark_syntax_extension* const extension = cmark_find_syntax_extension(name);
      if(!extension)
      {
        fprintf(stderr, "Fatal: Failed to enable the “%s” extension\n", name);
        abort();
      }
      cmark_parser_attach_syntax_extension(result->parser, extension);
      result->extensions = cmark_llist_append(cmark_get_default_mem_allocator(), result->extensions, extension);
    }
    result->allow_headers_without_space = vez::defaults::get_bool("KsCommonMarkAllowHeadersWithoutSpace", false);
    return result;
  }();
  return *shared;
}

// A text whose only headings are top-level headings gets second-level ones:
// in a message the subject plays the part of the title.
void adapt_heading_levels(cmark_node* document)
{
  std::set<int> levels;
  cmark_iter* iter = cmark_iter_new(document);
  while(cmark_iter_next(iter) != CMARK_EVENT_DONE)
  {
    cmark_node* const node = cmark_iter_get_node(iter);
    if(cmark_iter_get_event_type(iter) == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING)
      levels.insert(cmark_node_get_heading_level(node));
  }
  if(levels == std::set<int>{ 1 })
  {
    cmark_iter_reset(iter, document, CMARK_EVENT_ENTER);
    while(cmark_iter_next(iter) != CMARK_EVENT_DONE)
    {
      cmark_node* const node = cmark_iter_get_node(iter);
      if(cmark_iter_get_event_type(iter) == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING)
        cmark_node_set_heading_level(node, 2);
    }
  }
  cmark_iter_free(iter);
}

std::string escaped(char const* literal)
{
  std::string result;
  if(literal)
    html_copy(literal, literal + strlen(literal), std::back_inserter(result), false);
  return result;
}

// Raw HTML typed into the text is shown as text: an HTML block becomes the
// paragraphs of its escaped text, inline HTML its escaped text.
void escape_raw_html(cmark_node* document)
{
  cmark_iter* iter = cmark_iter_new(document);
  while(cmark_iter_next(iter) != CMARK_EVENT_DONE)
  {
    cmark_node* const node = cmark_iter_get_node(iter);
    cmark_node_type const type = cmark_node_get_type(node);
    if(type == CMARK_NODE_HTML_BLOCK)
    {
      std::string const text = escaped(cmark_node_get_literal(node));
      c_text_t const html(cmark_markdown_to_html(text.data(), text.size(), kOptions));
      cmark_node_set_literal(node, html && *html ? html.get() : text.c_str());
    }
    else if(type == CMARK_NODE_HTML_INLINE)
    {
      cmark_node_set_literal(node, escaped(cmark_node_get_literal(node)).c_str());
    }
  }
  cmark_iter_free(iter);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
  return text::ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

// The library's safe mode drops exactly these addresses.
bool is_dangerous_url(std::string_view url)
{
  if(starts_with_ignoring_case(url, "data:"))
  {
    for(std::string_view image : { "data:image/png", "data:image/gif", "data:image/jpeg", "data:image/webp" })
    {
      if(starts_with_ignoring_case(url, image))
        return false;
    }
    return true;
  }
  return starts_with_ignoring_case(url, "javascript:") || starts_with_ignoring_case(url, "vbscript:")
    || starts_with_ignoring_case(url, "file:");
}

// Empties dangerous addresses of the links and images of rendered HTML. Every
// "<" of it starts a tag the renderer wrote (raw HTML was escaped before), and
// the renderer escapes ">" and "\"" inside attribute values, so a tag ends at
// its first ">" and a value at its next "\"".
void drop_dangerous_urls(std::string& html)
{
  for(size_t lt = html.find('<'); lt != std::string::npos; lt = html.find('<', lt + 1))
  {
    std::string_view attribute;
    if(html.compare(lt, 3, "<a ") == 0)
      attribute = " href=\"";
    else if(html.compare(lt, 5, "<img ") == 0)
      attribute = " src=\"";
    else
      continue;

    size_t const gt = html.find('>', lt);
    size_t const at = html.find(attribute, lt);
    if(at == std::string::npos || (gt != std::string::npos && at > gt))
      continue;
    size_t const value = at + attribute.size();
    size_t const value_end = html.find('"', value);
    if(value_end == std::string::npos)
      continue;
    if(is_dangerous_url(std::string_view(html).substr(value, value_end - value)))
      html.erase(value, value_end - value);
  }
}

// Every occurrence of `from` replaced by `to` in one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
  size_t found = text.find(from);
  if(found == std::string::npos)
    return;
  std::string result;
  result.reserve(text.size() + text.size() / 16);
  size_t done = 0;
  for(; found != std::string::npos; found = text.find(from, done))
  {
    result.append(text, done, found - done);
    result.append(to);
    done = found + from.size();
  }
  result.append(text, done, std::string::npos);
  text = std::move(result);
}

// Text that cmark-gfm 0.29 takes time for that grows with the square of its
// length: a table row of many cells, many autolinks in angle brackets, many
// image openers before links. Twenty thousand of any of them, a mail of a
// hundred or two hundred kilobytes, held the converter (and every other
// conversion waiting on its lock) for seconds; nine hundred kilobytes of
// "<http://a" for a minute and a half. Real text stays far below these.
constexpr size_t max_cells_in_a_line = 200;    // "|"
constexpr size_t max_angle_autolinks = 500;    // "<http:", "<https:", "<ftp:"
constexpr size_t max_image_openers = 1000;     // "!["

bool starts_autolink_scheme(std::string_view text)
{
  for(std::string_view const scheme : { "http:", "https:", "ftp:" })
    if(text.size() >= scheme.size() && text::ascii_iequals(text.substr(0, scheme.size()), scheme))
      return true;
  return false;
}

bool beyond_cmark(std::string_view text)
{
  size_t cells = 0, autolinks = 0, images = 0;
  for(size_t at = 0; at < text.size(); ++at)
  {
    switch(text[at])
    {
    case '\n': cells = 0; break;
    case '|':
      if(++cells > max_cells_in_a_line)
        return true;
      break;
    case '!':
      if(at + 1 < text.size() && text[at + 1] == '[' && ++images > max_image_openers)
        return true;
      break;
    case '<':
      if(starts_autolink_scheme(text.substr(at + 1)) && ++autolinks > max_angle_autolinks)
        return true;
      break;
    default: break;
    }
  }
  return false;
}

// Text the converter is not given: one paragraph of it, escaped, each line
// break kept.
std::string as_escaped_paragraph(std::string_view text)
{
  std::string html = "<div class=\"markdown\">\n<p dir=\"auto\">";
  for(size_t line = 0; line <= text.size();)
  {
    size_t const end = std::min(text.find('\n', line), text.size());
    if(line > 0)
      html += "<br />\n";
    html_copy(text.data() + line, text.data() + end, std::back_inserter(html), false);
    line = end + 1;
  }
  html += "</p>\n</div>";
  return html;
}

} // namespace

bool commonmark_to_html(char const* first, char const* last, std::string& html, bool source_positions)
{
  if(beyond_cmark(std::string_view(first, last - first)))
  {
    std::fputs("Warning: Showing Markdown as plain text: it holds more table cells in a line, autolinks or images than "
               "the converter can take in time\n", stderr);
    html = as_escaped_paragraph(std::string_view(first, last - first));
    return html_has_nontrivial_tags(std::string(first, last), html, false);
  }
  converter_t& shared = converter();

  std::string text(first, last);
  if(shared.allow_headers_without_space)
  {
    static regexp::pattern_t const heading("^(#+)([^ #])");
    text = format_string::replace(text, heading, format_string::format_string_t("$1 $2"), true);
  }

  int const options = kOptions | (source_positions ? CMARK_OPT_SOURCEPOS : 0);
  c_text_t rendered;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    cmark_parser_feed(shared.parser, text.data(), text.size());
    document_t const document(cmark_parser_finish(shared.parser));
    if(vez::defaults::get_bool("KsCommonMarkDynamicallyAdaptHeaders", true))
      adapt_heading_levels(document.get());
    escape_raw_html(document.get());
    rendered.reset(cmark_render_html_with_mem(document.get(), options, shared.extensions, cmark_get_default_mem_allocator()));
  }

  html.clear();
  if(rendered && *rendered)
  {
    std::string body(rendered.get());
    drop_dangerous_urls(body);
    replace_all(body, "<p ", "<p dir=\"auto\" ");
    replace_all(body, "<p>", "<p dir=\"auto\">");
    replace_all(body, "><input type=\"checkbox\"", " class=\"task-list-item\"><input type=\"checkbox\"");
    html.reserve(body.size() + 32);
    html += "<div class=\"markdown\">\n";
    html += body;
    html += "\n</div>";
  }
  return html_has_nontrivial_tags(text, html, false);
}
