#include "html_attribute_limit.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <vector>

namespace html {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool starts_name(char c) { return is_letter(c) || c == '_' || c == ':' || c == '.'; }
bool continues_name(char c) { return starts_name(c) || (c >= '0' && c <= '9') || c == '-'; }

// What libxml2 takes for no character: it ends a comment there.
bool is_no_character(std::string_view text, size_t at)
{
  unsigned char const c = static_cast<unsigned char>(text[at]);
  if(c < 0x20)
    return c != '\t' && c != '\n' && c != '\r';
  // U+FFFE and U+FFFF.
  return c == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF
    && (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE;
}

// Where the text goes on after a comment whose "<!--" ends before `at`.
size_t after_comment(std::string_view text, size_t at)
{
  size_t const first = at;
  for(; at < text.size(); ++at)
  {
    if(is_no_character(text, at))
      return at;
    if(text[at] == '>' && at >= first + 2 && text[at - 1] == '-' && text[at - 2] == '-')
      return at + 1;
  }
  return at;
}

struct tag_t {
  size_t name_end = 0;   // after the element's name
  size_t end = 0;        // at its ">" or "/>", or the text's end
  size_t excess = 0;     // where the attribute past the limit starts, or 0
};

size_t skip_blanks(std::string_view text, size_t at)
{
  while(at < text.size() && is_blank(text[at]))
    ++at;
  return at;
}

bool ends_tag(std::string_view text, size_t at)
{
  return text[at] == '>' || (text[at] == '/' && at + 1 < text.size() && text[at + 1] == '>');
}

// One attribute from `at`, which is no blank and does not end the tag: a
// name, optionally "=" and a value; or, when no name starts there, what the
// library passes over up to the next blank or the tag's end.
size_t after_attribute(std::string_view text, size_t at)
{
  if(!starts_name(text[at]))
  {
    while(at < text.size() && !is_blank(text[at]) && !ends_tag(text, at))
      ++at;
    return at;
  }
  while(at < text.size() && continues_name(text[at]))
    ++at;
  size_t const after_name = at;
  at = skip_blanks(text, at);
  if(at >= text.size() || text[at] != '=')
    return after_name;
  at = skip_blanks(text, at + 1);
  if(at < text.size() && (text[at] == '"' || text[at] == '\''))
  {
    size_t const close = text.find(text[at], at + 1);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  while(at < text.size() && !is_blank(text[at]) && text[at] != '>')
    ++at;
  return at;
}

// The start tag whose "<" is at `at`.
tag_t read_start_tag(std::string_view text, size_t at)
{
  tag_t tag;
  at += 1;
  while(at < text.size() && continues_name(text[at]))
    ++at;
  tag.name_end = at;
  size_t count = 0;
  for(;;)
  {
    at = skip_blanks(text, at);
    if(at >= text.size() || ends_tag(text, at))
      break;
    if(++count == max_attributes_per_tag + 1)
      tag.excess = at;
    at = after_attribute(text, at);
  }
  tag.end = at;
  return tag;
}

bool names_raw_text(std::string_view name)
{
  return (name.size() == 6 && strncasecmp(name.data(), "script", 6) == 0)
    || (name.size() == 5 && strncasecmp(name.data(), "style", 5) == 0);
}

// After the text of a "script" or "style" element: at its end tag, which the
// library finds by the element's name alone.
size_t after_raw_text(std::string_view text, size_t at, std::string_view name)
{
  for(; (at = text.find("</", at)) != std::string_view::npos; ++at)
    if(text.size() - at - 2 >= name.size() && strncasecmp(text.data() + at + 2, name.data(), name.size()) == 0)
      return at;
  return text.size();
}

} // namespace

bool limit_attributes(std::string_view text, std::string& out)
{
  std::vector<std::pair<size_t, size_t>> excess;
  for(size_t at = text.find('<'); at != std::string_view::npos && at < text.size(); at = text.find('<', at))
  {
    std::string_view const rest = text.substr(at);
    if(rest.starts_with("<!--"))
      at = after_comment(text, at + 4);
    else if(rest.size() > 1 && rest[1] == '/' && rest.size() > 2 && is_letter(rest[2]))
      at = std::min(text.find('>', at), text.size());
    else if(rest.size() > 1 && is_letter(rest[1]))
    {
      tag_t const tag = read_start_tag(text, at);
      if(tag.excess)
        excess.emplace_back(tag.excess, tag.end);
      std::string_view const name = text.substr(at + 1, tag.name_end - at - 1);
      at = tag.end;
      if(at < text.size() && text[at] == '>' && names_raw_text(name))
        at = after_raw_text(text, at, name);
    }
    else
      at += 1;
  }
  if(excess.empty())
    return false;
  std::fprintf(stderr, "Warning: Left out the attributes after the first %zu of %zu HTML tags\n", max_attributes_per_tag,
    excess.size());
  out.clear();
  out.reserve(text.size());
  size_t kept = 0;
  for(auto const& [first, last] : excess)
  {
    out.append(text.substr(kept, first - kept));
    kept = last;
  }
  out.append(text.substr(kept));
  return true;
}

} // namespace html
