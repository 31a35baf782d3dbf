#include "stripping.h"

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// The rules of a user default, compiled; rules that do not compile are left
// out after a warning.
std::vector<regexp::pattern_t> rules(char const* key)
{
  std::vector<regexp::pattern_t> result;
  for(auto const& element : get_cf_preferences_array(key))
  {
    auto const* text = std::get_if<std::string>(&element);
    if(!text || is_no_header_value(*text))
      continue;
    regexp::pattern_t pattern(*text);
    if(!pattern.compiled())
    {
      fprintf(stderr, "Warning: Skipping stripping rule that does not compile (%s): %s\n", key, text->c_str());
      continue;
    }
    result.push_back(std::move(pattern));
  }
  return result;
}

using range_t = std::pair<size_t, size_t>; // [begin, end) of the text

// Applies each rule until it no longer matches; `grow` turns a match into the
// range to erase. A range that is empty ends the rule (nothing would change).
void strip(std::string& text, char const* key, std::function<range_t(std::string const&, range_t)> const& grow)
{
  for(auto const& rule : rules(key))
  {
    while(true)
    {
      auto const m = regexp::search(rule, text.data(), text.data() + text.size());
      if(!m)
        break;
      auto const [begin, end] = grow(text, { m.begin(), m.end() });
      if(begin == end)
        break;
      text.erase(begin, end - begin);
    }
  }
}

// The name of a start tag: the text after "<" up to a blank or ">", or up to
// `limit` when neither comes first.
std::string_view start_tag_name(std::string_view html, size_t lt, size_t limit)
{
  size_t end = html.find_first_of(" >", lt + 1);
  if(end == std::string_view::npos || end > limit)
    end = limit;
  return html.substr(lt + 1, end - lt - 1);
}

// Widens the range to the element around it, outwards, while the start tag
// before it and the end tag after it have the same name.
range_t grow_over_elements(std::string_view html, range_t range)
{
  auto [begin, end] = range;
  while(begin != 0 && end != html.size())
  {
    size_t const lt = html.rfind('<', begin - 1);
    size_t const gt = html.find('>', end);
    if(lt == std::string_view::npos || gt == std::string_view::npos)
      break;
    size_t const next_lt = html.find('<', end);
    if(next_lt == html.size() - 1)
      break;
    size_t const close_begin = next_lt != std::string_view::npos ? next_lt + 2 : end + 1;
    if(close_begin > gt)
      break;
    if(start_tag_name(html, lt, begin) != html.substr(close_begin, gt - close_begin))
      break;
    begin = lt;
    end = gt + 1;
  }
  return { begin, end };
}

bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\n';
}

range_t extend_over_breaks(std::string_view html, range_t range)
{
  auto [begin, end] = range;
  std::string_view const br = "<br>";
  while(begin != 0)
  {
    if(is_blank(html[begin - 1]))
      --begin;
    else if(begin >= br.size() && html.substr(begin - br.size(), br.size()) == br)
      begin -= br.size();
    else
      break;
  }
  while(end != html.size())
  {
    if(is_blank(html[end]))
      ++end;
    else if(html.substr(end, br.size()) == br)
      end += br.size();
    else
      break;
  }
  return { begin, end };
}

// Where the line that holds the byte before `position` begins (0 for the
// first line); for the text's end, the start of its last line.
size_t last_line_start(std::string_view text, size_t position)
{
  if(position == 0)
    return 0;
  size_t const newline = text.rfind('\n', position - 1);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

bool is_harmless_posix_bracket(std::string_view rest)
{
  for(std::string_view const name : { "alpha:]", "digit:]", "alnum:]", "upper:]", "lower:]", "punct:]", "xdigit:]", "word:]" })
  {
    if(rest.starts_with(name))
      return true;
  }
  return false;
}

// Whether no match attempt of the pattern reads past the line feed ending
// the line it starts on, nor tells the text's end from a line end: nothing
// in it takes a line feed (no \s, \n, negated classes, dot-all and the
// like), and no \z, \Z or \G. Judged on the source text alone, so anything
// not known to be harmless counts as reaching further.
bool stays_in_its_line(std::string_view source)
{
  for(size_t i = 0; i < source.size(); ++i)
  {
    unsigned char const c = source[i];
    std::string_view const rest = source.substr(i + 1);
    if(c < 0x20 || c == 0x7f)
      return false; // a line feed itself, or a tab that may start a range over it
    if(c == '\\')
    {
      if(rest.empty())
        return false;
      unsigned char const escaped = rest[0];
      // Letters and digits name classes, anchors, code points and groups;
      // of them only these four keep to the line.
      if(std::isalnum(escaped) && std::string_view("wdbB").find(char(escaped)) == std::string_view::npos)
        return false;
      ++i;
    }
    else if(c == '[')
    {
      if(rest.starts_with("^") || (rest.starts_with(":") && !is_harmless_posix_bracket(rest.substr(1))))
        return false;
    }
    else if(c == '(')
    {
      if(rest.starts_with("*"))
        return false;
      if(!rest.starts_with("?"))
        continue;
      std::string_view const group = rest.substr(1);
      if(group.starts_with(":") || group.starts_with("=") || group.starts_with("!") || group.starts_with(">")
         || group.starts_with("<=") || group.starts_with("<!"))
        continue;
      if(group.starts_with("<") && group.size() > 1 && (std::isalpha(static_cast<unsigned char>(group[1])) || group[1] == '_'))
        continue;
      // Options: ignoring case and free spacing only (m lets the dot take line feeds).
      size_t const options_end = group.find_first_not_of("ix-");
      if(options_end == 0 || options_end == std::string_view::npos || (group[options_end] != ')' && group[options_end] != ':'))
        return false;
    }
  }
  return true;
}

// Plain-text rules: the range of a match goes on over the line feeds
// that directly follow it; `erased_at` hears of every range erased, with
// the start of its line, both as offsets into the text as it stands after.
using erased_t = std::function<void(size_t position, size_t line)>;

size_t end_of_range(std::string_view text, size_t end)
{
  while(end < text.size() && text[end] == '\n')
    ++end;
  return end;
}

// A rule that may read across lines: searched from the start after every
// erasure.
void strip_anywhere(regexp::pattern_t const& rule, std::string& text, erased_t const& erased_at)
{
  while(true)
  {
    auto const m = regexp::search(rule, text.data(), text.data() + text.size());
    if(!m)
      return;
    size_t const begin = m.begin();
    size_t const end = end_of_range(text, m.end());
    if(begin == end)
      return;
    text.erase(begin, end - begin);
    erased_at(begin, last_line_start(text, begin));
  }
}

// How far past its start an attempt of a rule made of plain characters
// alone (no operator, class or anchor; escaped punctuation counts as plain)
// can read: its length and a character more. 0 for any other rule.
size_t literal_reach(std::string_view source)
{
  size_t length = 0;
  for(size_t i = 0; i < source.size(); ++i, ++length)
  {
    char const c = source[i];
    if(std::string_view(".[](){}|?*+^$").find(c) != std::string_view::npos)
      return 0;
    if(c == '\\')
    {
      if(i + 1 == source.size() || std::isalnum(static_cast<unsigned char>(source[i + 1])))
        return 0;
      ++i;
    }
  }
  return length == 0 ? 0 : length + 4;
}

// A rule that keeps to its line, searched from `from`, a line start before
// which it is known not to match: after an erasure only from the start of
// the line it was in, since no attempt before that line can read what
// changed (for a rule of plain characters, only from as far back as it
// reads). What comes before is final for this rule and goes to the front
// of the text; the rest is moved up to the text after the range, so no
// erasure moves all the text after it. The search sees the text from where
// it starts only: to a rule that cannot take a line feed (nor tells \A),
// the line feed before a line reads as the text's start does, and a rule of
// plain characters looks at nothing before its match. Returns the rule's
// new boundary.
size_t strip_by_lines(regexp::pattern_t const& rule, std::string& text, size_t from, erased_t const& erased_at)
{
  size_t const reach = literal_reach(rule.source());
  // The text is held in two pieces, [0, written) and [start, size), with
  // what was erased between them. Offsets below are those of the text as
  // it will stand, which is the first piece and then the second.
  size_t written = from;
  size_t start = from; // where the searched text starts
  size_t line = from;  // the start of the line being searched
  auto const byte_at = [&](size_t offset) { return text[offset < written ? offset : start + (offset - written)]; };
  std::optional<size_t> boundary;
  while(true)
  {
    auto const m = regexp::search(rule, text.data() + start, text.data() + text.size());
    if(!m)
      break;
    size_t const begin = written + m.begin();
    size_t const end = end_of_range(text, start + m.end()); // in the second piece
    size_t const newline = std::string_view(text).substr(start, m.begin()).rfind('\n');
    if(newline != std::string_view::npos)
      line = written + newline + 1;
    if(start + m.begin() == end)
    {
      boundary = line;
      break;
    }
    // What the next search reads again: the match's line, or the bytes
    // before the match that an attempt reaching it starts in (whole
    // characters), which may lie in the first piece.
    size_t again = reach == 0 || begin - line <= reach ? line : begin - reach;
    while(again > line && (static_cast<unsigned char>(byte_at(again)) & 0xC0) == 0x80)
      --again;
    if(again < written)
    {
      size_t const back = written - again;
      std::memmove(text.data() + start - back, text.data() + again, back);
      start -= back;
    }
    else
    {
      std::memmove(text.data() + written, text.data() + start, again - written);
      start += again - written;
    }
    written = again;
    size_t const kept = begin - again; // the text before the range still searched
    std::memmove(text.data() + end - kept, text.data() + start, kept);
    start = end - kept;
    erased_at(begin, line);
  }
  std::memmove(text.data() + written, text.data() + start, text.size() - start);
  text.resize(written + (text.size() - start));
  // Without a match only the last line may still read differently with
  // what is appended.
  return boundary ? *boundary : last_line_start(text, text.size());
}

} // namespace

void html_stripper(std::string& html)
{
  strip(html, "KsHTMLStrippingRegexps", [](std::string const& text, range_t match) {
    return extend_over_breaks(text, grow_over_elements(text, match));
  });
}

void plain_text_stripper(std::string& text)
{
  strip_extent_t none;
  plain_text_stripper(text, none);
}

size_t plain_text_stripper(std::string& text, strip_extent_t& extent)
{
  std::vector<regexp::pattern_t> const patterns = rules("KsPlainTextStrippingRegexps");
  std::vector<std::string> sources;
  for(auto const& pattern : patterns)
    sources.push_back(pattern.source());
  bool const kept = sources == extent.rules && extent.clean.size() == sources.size()
    && std::all_of(extent.clean.begin(), extent.clean.end(), [&](size_t clean) { return clean <= text.size(); });
  if(!kept)
  {
    extent.rules = std::move(sources);
    extent.clean.assign(patterns.size(), 0);
  }

  size_t first_erased = std::string::npos;
  auto const erased_at = [&](size_t position, size_t line) {
    first_erased = std::min(first_erased, position);
    // The line the range began in now goes on differently, for every rule.
    extent.rewritten_from(line);
  };
  for(size_t i = 0; i < patterns.size(); ++i)
  {
    if(stays_in_its_line(patterns[i].source()))
      extent.clean[i] = strip_by_lines(patterns[i], text, extent.clean[i], erased_at);
    else
      strip_anywhere(patterns[i], text, erased_at);
  }
  return first_erased;
}
