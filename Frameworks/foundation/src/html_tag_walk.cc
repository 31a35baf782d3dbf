#include "html_tag_walk.h"
#include "text.h"

#include <algorithm>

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

size_t name_end(std::string_view text, size_t at)
{
  while(at < text.size() && continues_name(text[at]))
    ++at;
  return at;
}

// The start tag whose "<" is at `at`.
tag_t read_start_tag(std::string_view text, size_t at, size_t mark_after)
{
  tag_t tag;
  tag.begin = at;
  at = name_end(text, at + 1);
  tag.name = text.substr(tag.begin + 1, at - tag.begin - 1);
  for(;;)
  {
    at = skip_blanks(text, at);
    if(at >= text.size() || ends_tag(text, at))
      break;
    if(++tag.attributes == mark_after + 1 && mark_after != 0)
      tag.marked = at;
    at = after_attribute(text, at);
  }
  tag.end = at;
  tag.self_closing = at < text.size() && text[at] == '/';
  return tag;
}

// An end tag: the library passes over everything up to the next ">".
tag_t read_end_tag(std::string_view text, size_t at)
{
  tag_t tag;
  tag.begin = at;
  tag.closing = true;
  size_t const end_of_name = name_end(text, at + 2);
  tag.name = text.substr(at + 2, end_of_name - at - 2);
  tag.end = std::min(text.find('>', end_of_name), text.size());
  return tag;
}

bool names_raw_text(std::string_view name)
{
  return text::ascii_iequals(name, "script") || text::ascii_iequals(name, "style");
}

// After the text of a "script" or "style" element: at its end tag, which the
// library finds by the element's name alone.
size_t after_raw_text(std::string_view text, size_t at, std::string_view name)
{
  for(; (at = text.find("</", at)) != std::string_view::npos; ++at)
    if(text.size() - at - 2 >= name.size() && text::ascii_iequals(text.substr(at + 2, name.size()), name))
      return at;
  return text.size();
}

} // namespace

void walk_tags(std::string_view text, std::function<bool(tag_t const&)> const& visit, size_t mark_after)
{
  for(size_t at = text.find('<'); at != std::string_view::npos && at < text.size(); at = text.find('<', at))
  {
    std::string_view const rest = text.substr(at);
    if(rest.starts_with("<!--"))
      at = after_comment(text, at + 4);
    else if(rest.size() > 2 && rest[1] == '/' && is_letter(rest[2]))
    {
      tag_t const tag = read_end_tag(text, at);
      if(!visit(tag))
        return;
      at = tag.end;
    }
    else if(rest.size() > 1 && is_letter(rest[1]))
    {
      tag_t const tag = read_start_tag(text, at, mark_after);
      if(!visit(tag))
        return;
      at = tag.end;
      if(at < text.size() && text[at] == '>' && names_raw_text(tag.name))
        at = after_raw_text(text, at, tag.name);
    }
    else
      at += 1;
  }
}

} // namespace html
