#include "tidy_html.h"

#include <foundation/html_attribute_limit.h>
#include <foundation/html_elements.h>
#include <foundation/html_tag_walk.h>
#include <foundation/profiling_timer.h>

#include <foundation/text.h>
#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Owns a document and its two buffers.
struct tidy_doc_t {
  TidyDoc doc = tidyCreate();
  TidyBuffer errors{};
  TidyBuffer output{};

  tidy_doc_t()
  {
    tidyBufInit(&errors);
    tidyBufInit(&output);
  }
  ~tidy_doc_t()
  {
    tidyBufFree(&errors);
    tidyBufFree(&output);
    tidyRelease(doc);
  }
  tidy_doc_t(tidy_doc_t const&) = delete;
  tidy_doc_t& operator=(tidy_doc_t const&) = delete;

  // Without `report` the warnings are not even formatted: tidy keeps every
  // one in the error buffer, hundreds of megabytes for a crafted mail.
  bool configure(bool report)
  {
    return (report || tidyOptSetBool(doc, TidyShowWarnings, no)) && tidyOptSetBool(doc, TidyHtmlOut, yes)
      && tidyOptSetBool(doc, TidyForceOutput, yes) && tidyOptSetInt(doc, TidyWrapLen, 0) && tidyOptSetBool(doc, TidyQuiet, yes)
      && tidyOptSetBool(doc, TidyWarnPropAttrs, no) && tidyOptParseValue(doc, "mute", "MISSING_TITLE_ELEMENT")
      && tidySetErrorBuffer(doc, &errors) >= 0 && tidySetCharEncoding(doc, "utf8") >= 0;
  }
};

std::string text_of(TidyBuffer const& buffer)
{
  return buffer.bp ? std::string(reinterpret_cast<char const*>(buffer.bp), buffer.size) : std::string();
}

// Markup tidy cannot be trusted with, which is left as it came:
// - tidy parses nested elements recursively: a mail of a hundred thousand
//   unclosed <font> tags overflows the stack inside it (a reply to the mail
//   quotes it through here). The estimate of the nesting counts every start
//   tag that is not closed, except those of elements that never hold others
//   or that the next one of their kind closes (<br>, <p>, <td> ...);
// - list items outside any list take tidy time that grows with the square
//   of their number inside table cells (4,000 "<td><li>": a second; a
//   crafted mail of a few hundred kilobytes: minutes). Real mail has a few.
constexpr size_t max_tidy_nesting = 2000;
constexpr size_t max_stray_items = 200;

bool beyond_tidy(std::string_view html)
{
  size_t depth = 0;
  size_t lists = 0;        // open <ul>, <ol>, <menu>, <dir> and <dl>
  size_t stray_items = 0;  // <li>, <dd> and <dt> while none is open
  bool beyond = false;
  html::walk_tags(html, [&](html::tag_t const& tag) {
    std::string name(tag.name);
    for(char& c : name)
      c = text::ascii_lower(c);
    bool const list = name == "ul" || name == "ol" || name == "menu" || name == "dir" || name == "dl";
    if(tag.closing)
    {
      depth -= depth > 0 && !html::leaves_nothing_open(name) ? 1 : 0;
      lists -= list && lists > 0 ? 1 : 0;
      return true;
    }
    if(tag.end >= html.size())
      return false; // an unfinished tag ends the markup
    if((name == "li" || name == "dd" || name == "dt") && lists == 0 && ++stray_items > max_stray_items)
    {
      beyond = true;
      return false;
    }
    // Script and style text is no markup (the walk passes over it).
    if(tag.self_closing || html::leaves_nothing_open(name) || name == "script" || name == "style")
      return true;
    lists += list ? 1 : 0;
    beyond = ++depth > max_tidy_nesting;
    return !beyond;
  });
  return beyond;
}

} // namespace

void tidy_html(std::string& html, vez::error::handler_t* collector)
{
  vez::timer_t const timer("tidy_html");
  if(std::string limited; html::limit_attributes(html, limited))
    html = std::move(limited);
  if(beyond_tidy(html))
  {
    std::fputs("Warning: Failed to clean up HTML (nested too deep, or too many list items outside a list)\n", stderr);
    return;
  }
  tidy_doc_t tidy;
  bool ok = tidy.configure(collector != nullptr) && html.size() <= std::numeric_limits<uint>::max();
  if(ok)
  {
    // A buffer, not a C string: a NUL byte in the mail must not end the text.
    TidyBuffer input{};
    tidyBufInit(&input);
    tidyBufAttach(&input, reinterpret_cast<byte*>(html.data()), static_cast<uint>(html.size()));
    ok = tidyParseBuffer(tidy.doc, &input) >= 0;
    tidyBufDetach(&input);
  }
  ok = ok && tidyCleanAndRepair(tidy.doc) >= 0;
  ok = ok && (!collector || tidyRunDiagnostics(tidy.doc) >= 0);
  ok = ok && tidySaveBuffer(tidy.doc, &tidy.output) >= 0;
  if(!ok)
  {
    std::fputs("Warning: Failed to clean up HTML\n", stderr);
    return;
  }
  html = text_of(tidy.output);
  if(collector && tidy.errors.size > 0)
    collector->push_back({ { "description", "HTML validation failed" }, { "output", text_of(tidy.errors) } });
}
