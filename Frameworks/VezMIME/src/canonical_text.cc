#include "canonical_text.h"

#include "body_decode.h"
#include "part_queries.h"
#include "sanitized_markdown.h"
#include "tidy_html.h"
#include "utf8_validate.h"

#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/utf8.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include <unicode/uchar.h>

namespace {

using vez::error::handler_t;

void note(handler_t* collector, char const* description)
{
  if(collector)
    collector->push_back({ { "description", description } });
}

template <typename Out>
void append(Out& out, std::string_view text)
{
  out.insert(out.end(), text.begin(), text.end());
}

// Calls `line` with each line of the text and whether a line feed ended it;
// a text ending in a line feed has no empty line after it.
template <typename Function>
void for_each_line(std::string_view text, Function const& line)
{
  size_t start = 0;
  while(start < text.size())
  {
    size_t const newline = text.find('\n', start);
    if(newline == std::string_view::npos)
    {
      line(text.substr(start), false);
      return;
    }
    line(text.substr(start, newline - start), true);
    start = newline + 1;
  }
}

template <typename Out>
void write_fixed_line(std::string_view line, bool line_feed, Out& out)
{
  if(line.size() > 1 && line[0] == ' ' && line[1] == '>')
    line.remove_prefix(1);

  size_t depth = 0, position = 0;
  auto const at = [&](size_t offset, char c) { return position + offset < line.size() && line[position + offset] == c; };
  while(at(0, '>'))
  {
    ++depth;
    ++position;
    if(at(0, ' ') && at(1, '>'))
      position += 1;
    else if(at(0, ' ') && at(1, ' ') && at(2, '>'))
      position += 2;
  }
  if(depth > 0 && at(0, ' '))
    ++position;

  std::string_view text = line.substr(position);
  if(text != "-- ")
  {
    size_t const end = text.find_last_not_of(' ');
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  }

  // The space goes in front of indented text too: the reading drops one
  // space after the markers, so leaving it out would take a blank of the
  // text's own indentation at every reading (and a quoted ">" so indented
  // would read one level deeper).
  out.insert(out.end(), depth, '>');
  if(depth > 0 && !text.empty())
    out.push_back(' ');
  append(out, text);
  if(line_feed)
    out.push_back('\n');
}

template <typename Out>
void fixed_reading(std::string_view text, Out& out)
{
  for_each_line(text, [&](std::string_view line, bool line_feed) { write_fixed_line(line, line_feed, out); });
}

// A line ending in a space is a soft break, except the signature separator
// "-- " alone (quoted, it may have blanks before it and still be alone).
bool is_flowed(std::string_view text, bool quoted)
{
  if(text.empty() || text.back() != ' ')
    return false;
  if(text.size() < 3 || text.substr(text.size() - 3) != "-- ")
    return true;
  std::string_view const before = text.substr(0, text.size() - 3);
  return quoted ? before.find_first_not_of(" \t") != std::string_view::npos : !before.empty();
}

template <typename Out>
void flowed_reading(std::string_view text, bool delsp, Out& out)
{
  bool in_paragraph = false;
  size_t previous_depth = 0;
  size_t start = 0;
  while(true)
  {
    size_t const newline = text.find('\n', start);
    bool const last = newline == std::string_view::npos;
    std::string_view const line = text.substr(start, last ? std::string_view::npos : newline - start);

    size_t depth = 0;
    while(depth < line.size() && line[depth] == '>')
      ++depth;
    std::string_view rest = line.substr(depth);
    if(depth > 0 && !rest.empty() && rest[0] == ' ')
      rest.remove_prefix(1);

    if(in_paragraph && depth != previous_depth)
    {
      out.push_back('\n');
      in_paragraph = false;
    }
    previous_depth = depth;

    // Space-stuffing; spaces before a ">" were not added by the sender's
    // program and stay.
    if(depth == 0 && !rest.empty() && rest[0] == ' ')
    {
      size_t const text_start = rest.find_first_not_of(' ');
      if(text_start == std::string_view::npos || rest[text_start] != '>')
        rest.remove_prefix(1);
    }

    if(!in_paragraph && depth > 0)
    {
      out.insert(out.end(), depth, '>');
      if(rest.find_first_not_of(' ') != std::string_view::npos)
        out.push_back(' ');
    }

    if(rest.empty())
    {
      in_paragraph = false;
      if(!last)
        out.push_back('\n');
    }
    else if(is_flowed(rest, depth > 0))
    {
      append(out, delsp ? rest.substr(0, rest.size() - 1) : rest);
      in_paragraph = true;
    }
    else
    {
      append(out, rest);
      if(!last)
        out.push_back('\n');
      in_paragraph = false;
    }

    if(last)
      return;
    start = newline + 1;
  }
}

std::string charset_for_undeclared_text(body_part_t& part)
{
  std::string charset = part.get_guessed_charset();
  return charset.empty() ? "iso-8859-1" : charset;
}

// Charsets whose code units are wider than a byte: a CR byte in their text
// may be half of any character, so line ends are only found once the text is
// UTF-8.
std::string const utf8_charset = "utf-8";

bool has_wide_code_units(std::string const& charset)
{
  static std::string_view const prefixes[] = {
    "utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4", "iso-10646-ucs-", "csunicode", "unicode",
  };
  return std::any_of(std::begin(prefixes), std::end(prefixes), [&charset](std::string_view prefix) {
    return std::string_view(charset).starts_with(prefix) && !std::string_view(charset).starts_with("unicode-1-1-utf-");
  });
}

bool show_parser_details()
{
  static bool const value = vez::defaults::get_bool("KsShowParserDetails");
  return value;
}

// The last code point of UTF-8 text; 0 for empty text.
uint32_t last_code_point(std::string_view text)
{
  if(text.empty())
    return 0;
  size_t start = text.size() - 1;
  while(start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto const lead = static_cast<unsigned char>(text[start]);
  if(lead < 0x80)
    return lead;
  size_t const length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if(length != text.size() - start)
    return 0xFFFD; // a broken sequence is no letter
  uint32_t code_point = lead & (0x7F >> length);
  for(size_t i = start + 1; i < text.size(); ++i)
    code_point = code_point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
  return code_point;
}

bool allows_joining_next(std::string const& line)
{
  if(line.size() < 60 || std::strchr("\t *->", line[0]))
    return false;
  uint32_t const last = last_code_point(line);
  return last == ',' || text::is_alnum(last);
}

// A character of \w: a letter, mark, decimal or letter number, or connector
// punctuation ("_").
bool is_word_character(uint32_t c)
{
  if(c < 0x80)
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if(c > 0x10FFFF)
    return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_PC_MASK)) != 0;
}

// Calls `word` with every run of two or more word characters in the text, in
// order, until it returns false. Walked by hand: a pattern search per word
// was most of the time a fetched message with an HTML alternative took.
template <typename Function>
void for_each_word(char const* first, char const* last, Function const& word)
{
  if(!first || first >= last)
    return;
  char const* start = nullptr;
  std::size_t characters = 0;
  for(utf8::iterator_t<char const*> it(first, last), end(last, last); it != end; ++it)
  {
    if(is_word_character(*it))
    {
      if(!start)
        start = it.position();
      ++characters;
      continue;
    }
    if(start && characters >= 2 && !word(std::string_view(start, it.position() - start)))
      return;
    start = nullptr;
    characters = 0;
  }
  if(start && characters >= 2)
    word(std::string_view(start, last - start));
}

} // namespace

// ---------------------------------------------------------------------------
// The rules

void decode_to_canonical_format(char const* first, char const* last, std::string const& subtype, bool flowed,
  bool delsp, byte_vector_t& out, handler_t* collector)
{
  std::string_view const text = first && last > first ? std::string_view(first, last - first) : std::string_view();
  if(subtype == "plain")
  {
    if(delsp && !flowed)
    {
      note(collector, "Ignoring 'delsp=yes' since 'format!=flowed");
      delsp = false;
    }
    if(flowed)
      flowed_reading(text, delsp, out);
    else
      fixed_reading(text, out);
    return;
  }
  if(subtype == "html")
  {
    if(flowed)
      note(collector, "Ignoring 'format=flowed' which should not be used for text/html");
    if(delsp)
      note(collector, "Ignoring 'delsp=yes' which should not be used for text/html");
  }
  append(out, text);
}

bool canonicalize(body_part_t& part, char const* first, char const* last, std::string const& type,
  std::string const& subtype, std::string const& charset, bool flowed, bool delsp, byte_vector_t& out,
  handler_t* collector)
{
  out.clear();
  auto const charset_provider = [&part] { return charset_for_undeclared_text(part); };
  std::string wide_text;
  bool const wide = first && last > first && has_wide_code_units(charset);
  if(wide)
  {
    convert_to_utf8(first, last, std::back_inserter(wide_text), charset, charset_provider, collector);
    first = wide_text.data();
    last = first + wide_text.size();
  }
  std::string const& text_charset = wide ? utf8_charset : charset;

  std::string without_returns;
  if(first && last > first && std::memchr(first, '\r', last - first))
  {
    without_returns.reserve(last - first);
    std::remove_copy(first, last, std::back_inserter(without_returns), '\r');
    first = without_returns.data();
    last = first + without_returns.size();
  }

  if(type == "text")
  {
    decode_text(first, last, out, subtype, flowed, delsp, text_charset, charset_provider, collector);
    return true;
  }
  utf8::validate_t validator;
  if(!wide && validator.scan(first, last) && validator.complete())
    return false;
  convert_to_utf8(first, last, std::back_inserter(out), text_charset, charset_provider, collector);
  return true;
}

namespace {

// The first pass of the canonical form of text outside parts: carriage
// returns become line feeds (one for CR LF), NUL bytes go, then U+2028
// becomes a line feed, so that none is left made of bytes NULs kept apart.
void unify_line_breaks(std::string_view text, std::string& out)
{
  std::string lines;
  lines.reserve(text.size());
  for(size_t i = 0; i < text.size(); ++i)
  {
    char const c = text[i];
    if(c == '\r')
    {
      lines += '\n';
      if(i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    }
    else if(c != '\0')
    {
      lines += c;
    }
  }
  out.reserve(out.size() + lines.size());
  for(size_t i = 0; i < lines.size(); ++i)
  {
    if(lines[i] == '\xE2' && lines.compare(i, 3, "\xE2\x80\xA8") == 0)
    {
      out += '\n';
      i += 2;
    }
    else
    {
      out += lines[i];
    }
  }
}

// Whether a canonical line (without its line feed) reads the same however it
// goes on: its text after the quote prefix is longer than "-- " and ends in
// no space, so text appended to it only has its own trailing spaces trimmed.
// The reading of the prefix looks at most two bytes past where it stops, so
// with more than three bytes after it, it never looked past the line.
bool settled_line(std::string_view line)
{
  if(line.size() < 2)
    return false;
  auto const at = [&](size_t index, char c) { return index < line.size() && line[index] == c; };
  size_t const start = line[0] == ' ' && line[1] == '>' ? 1 : 0;
  size_t position = start;
  while(at(position, '>'))
  {
    ++position;
    if(at(position, ' ') && at(position + 1, '>'))
      position += 1;
    else if(at(position, ' ') && at(position + 1, ' ') && at(position + 2, '>'))
      position += 2;
  }
  if(position > start && at(position, ' '))
    ++position;
  std::string_view const text = line.substr(position);
  return text.size() > 3 && text.back() != ' ';
}

} // namespace

std::string canonicalize_plain_text(std::string const& text)
{
  std::string lines;
  unify_line_breaks(text, lines);
  std::string result;
  result.reserve(lines.size());
  fixed_reading(lines, result);
  return result;
}

void canonicalize_plain_text(std::string& text, canonical_extent_t& extent)
{
  if(extent.size > text.size() || extent.line_start > extent.size)
    extent = { };
  // The first bytes of a U+2028 at the end may become a line break with what
  // follows; they are read again with it.
  std::string_view const kept(text.data(), extent.size);
  if(kept.ends_with("\xE2") || kept.ends_with("\xE2\x80"))
  {
    extent.size -= kept.ends_with("\xE2") ? 1 : 2;
    extent.settled = false;
  }

  std::string appended;
  unify_line_breaks(std::string_view(text).substr(extent.size), appended);
  text.resize(extent.size);
  size_t from = extent.line_start;
  if(extent.settled)
  {
    // Only the appended text's first line joins the settled last line.
    std::string_view const rest(appended);
    size_t const newline = rest.find('\n');
    std::string_view const first = rest.substr(0, newline);
    size_t const end = first.find_last_not_of(' ');
    text.append(first.substr(0, end == std::string_view::npos ? 0 : end + 1));
    if(newline == std::string_view::npos)
    {
      extent.size = text.size();
      return;
    }
    text += '\n';
    from = text.size();
    fixed_reading(rest.substr(newline + 1), text);
  }
  else
  {
    std::string line(text, extent.line_start);
    line += appended;
    text.resize(extent.line_start);
    fixed_reading(line, text);
  }
  size_t const last_newline = std::string_view(text).substr(from).rfind('\n');
  extent.line_start = last_newline == std::string_view::npos ? from : from + last_newline + 1;
  extent.size = text.size();
  extent.settled = settled_line(std::string_view(text).substr(extent.line_start));
}

void format_deflow(char const* first, char const* last, std::string& out, bool delsp)
{
  flowed_reading(first && last > first ? std::string_view(first, last - first) : std::string_view(), delsp, out);
}

void unwrap(char const* first, char const* last, std::string& out)
{
  std::string_view const text = first && last > first ? std::string_view(first, last - first) : std::string_view();
  std::vector<std::string> const lines = text::split(text, "\n");

  static regexp::pattern_t const link("[a-z]{3,6}:");
  bool const natural = std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
    return line.size() > 80 && line[0] != '>' && !regexp::search(link, line.data(), line.data() + line.size());
  });

  std::vector<std::string> joined;
  bool previous_allows = false;
  for(auto const& line : lines)
  {
    if(!natural && previous_allows && !line.empty() && line[0] != '>' && !joined.empty())
    {
      std::string& target = joined.back();
      if(target.back() != ' ' && line[0] != ' ')
        target += ' ';
      target += line;
    }
    else
    {
      joined.push_back(line);
    }
    previous_allows = allows_joining_next(line);
  }
  for(auto const& line : joined)
  {
    out += line;
    out += '\n';
  }
}

void compare_html_with_plain_alternative(body_part_t& html)
{
  body_part_t* alternative = html.parent;
  while(alternative && alternative->mime_type() != "multipart/alternative")
    alternative = alternative->parent;
  body_part_t* plain = nullptr;
  if(alternative)
  {
    for(auto& subpart : alternative->subparts)
    {
      if(subpart.is_plain())
        plain = &subpart;
    }
  }
  if(!plain)
  {
    html.canonicalize_html();
    return;
  }
  if(plain->markup() == "markdown")
    return;
  html.canonicalize_html();

  std::unordered_set<std::string_view> words;
  for_each_word(plain->canonical_begin(), plain->canonical_end(), [&](std::string_view word) {
    words.insert(word);
    return true;
  });
  size_t const limit = words.size() / 5;
  size_t added = 0;
  bool more = false;
  std::string const& markdown = html.html_as_markdown;
  for_each_word(markdown.data(), markdown.data() + markdown.size(), [&](std::string_view word) {
    if(words.insert(word).second && ++added > limit)
      more = true;
    return !more;
  });
  if(!more)
    html.html_as_markdown = no_header_value;
}

// ---------------------------------------------------------------------------
// Members of body_part_t

void body_part_t::canonicalize_body()
{
  if(is_canonicalized)
    return;
  decode_if_possible(*this);
  auto const [first, last] = decoded_or_raw_body(*this);
  // Its label is made only when timers report: every arriving text part
  // passes here.
  vez::timer_t const timer(vez::timers::enabled() ? text::format("canonicalize (%zu)", static_cast<size_t>(last - first)) : std::string());
  is_canonicalized = true;

  std::string const part_type = type();
  std::string const subtype = get_header_lowercased("content-type.subtype", "plain");
  std::string const charset = get_header_lowercased("content-type.parameter.split.charset", "");
  bool const text = part_type == "text";
  bool const flowed = text && get_header_lowercased("content-type.parameter.split.format", "") == "flowed";
  bool const delsp = text && get_header_lowercased("content-type.parameter.split.delsp", "") == "yes";

  handler_t collector;
  {
    std::string const full_type = part_type + "/" + subtype;
    vez::error::scoped_context_t const context(collector, "content-type", full_type, "charset", charset);
    has_canonical_text = canonicalize(*this, first, last, part_type, subtype, charset, flowed, delsp, canonical_text, &collector);
  }

  if(show_parser_details() && text && subtype == "html")
  {
    // Only for the diagnostics: the text itself stays as it was sent.
    char const* const begin = canonical_begin();
    std::string copy = begin ? std::string(begin, canonical_end()) : std::string();
    tidy_html(copy, &collector);
  }

  details.erase(details::canonicalization);
  if(subparts.empty() && !collector.empty())
  {
    details::entries_t entries;
    collector.get_errors({}, entries);
    set_details(details::canonicalization, entries);
  }
}

char const* body_part_t::canonical_begin()
{
  canonicalize_body();
  if(has_canonical_text)
    return canonical_text.empty() ? nullptr : canonical_text.data();
  return decoded_or_raw_body(*this).first;
}

char const* body_part_t::canonical_end()
{
  canonicalize_body();
  if(has_canonical_text)
    return canonical_text.empty() ? nullptr : canonical_text.data() + canonical_text.size();
  return decoded_or_raw_body(*this).second;
}

void body_part_t::canonicalize_html()
{
  // The canonical text is the HTML in UTF-8: the decoded body may be in any
  // charset, and the HTML reader takes UTF-8 only.
  char const* const first = canonical_begin();
  char const* const last = canonical_end();
  html_as_markdown.clear();
  // Read in place: a copy would be held, as large as the part, beside the
  // parser's tree of it.
  std::string_view const html = first ? std::string_view(first, static_cast<std::size_t>(last - first)) : std::string_view();
  // An empty HTML body has no document to read, and no text either.
  if(html.find_first_not_of(" \t\r\n") == std::string::npos)
    return;
  if(!non_async_html_to_sanitized_markdown(-1, html, html_as_markdown))
    std::fprintf(stderr, "Warning: Failed to convert HTML to canonical text (%s)\n", message_for_diagnostics(*this).c_str());
}

bool body_part_t::is_format_flowed() const
{
  return is_text() && get_header_lowercased("content-type.parameter.split.format", "") == "flowed";
}

bool body_part_t::is_format_fixed() const
{
  return is_text() && get_header_lowercased("content-type.parameter.split.format", "") == "fixed";
}

std::string message_for_diagnostics(body_part_t const& part)
{
  body_part_t const* message = &part;
  std::string identity;
  for(body_part_t const* each = &part; each && identity.empty(); each = each->parent)
  {
    message = each;
    identity = each->get_header("message-id", "");
  }
  std::string text = identity.empty() ? "message without Message-ID" : "message " + identity;
  if(identity.empty())
  {
    std::string const subject = message->get_header("subject", "");
    if(!subject.empty())
      text += ", subject \"" + subject + "\"";
  }
  if(part.unique_id > 0)
    text += ", part " + std::to_string(part.unique_id);
  return text;
}
