/*
 * Copies HTML and wraps the content of blockquotes past a nesting limit in a closed disclosure
 * element. One pass looks for '<', counts the blockquote depth and copies everything between the
 * tags unchanged; the limit comes from the user default unless the caller passes one.
 */
#include <display/quote_collapsing.h>

#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstring>

namespace html {

namespace {

// A blockquote tag at `position` ("<blockquote…>" or "</blockquote…>", any
// letter case, the tag on one line): where it ends, or null.
char const* blockquote_tag(char const* position, char const* last, bool& closing)
{
  static constexpr char name[] = "blockquote";
  static constexpr std::size_t length = sizeof(name) - 1;
  char const* p = position + 1;
  closing = p < last && *p == '/';
  if(closing)
    ++p;
  // The length test comes first, so that a '<' near the end never leads to a read past `last`.
  if(static_cast<std::size_t>(last - p) < length || !text::ascii_iequals({ p, length }, { name, length }))
    return nullptr;
  for(p += length; p < last && *p != '\n'; ++p)
    if(*p == '>')
      return p + 1;
  return nullptr;
}

} // namespace

std::optional<int> quoted_text_limit()
{
  auto const value = vez::defaults::get("KsShowQuotedTextLimit");
  int32_t limit = -1;
  if(!value || !plist::convert_to(*value, limit) || limit == -1)
    return std::nullopt;
  return limit;
}

void hide_quoted_text(char const* first, char const* last, std::string& out)
{
  auto const limit = quoted_text_limit();
  hide_quoted_text(first, last, out, limit ? *limit : -1);
}

void hide_quoted_text(char const* first, char const* last, std::string& out, int limit)
{
  if(limit < 0)
  {
    out.append(first, last);
    return;
  }
  long depth = 0;
  char const* copied = first;
  for(char const* p = first; (p = static_cast<char const*>(std::memchr(p, '<', last - p))); )
  {
    bool closing = false;
    char const* const end = blockquote_tag(p, last, closing);
    if(!end)
    {
      ++p;
      continue;
    }
    out.append(copied, p);
    if(closing)
    {
      if(depth == limit + 1)
        out += "</details>";
      --depth;
      out.append(p, end);
    }
    else
    {
      out.append(p, end);
      // With limit 1 the second opening tag meets depth 1 and opens the element; its closing tag
      // meets depth 2 and ends it. Quotes nested deeper add no element of their own.
      if(depth == limit)
        out += "<details><summary></summary>";
      ++depth;
    }
    copied = p = end;
  }
  out.append(copied, last);
}

} // namespace html
