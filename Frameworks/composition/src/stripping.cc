#include "stripping.h"

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>

#include "rule_reach.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace {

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

// A rule with what its source says of how far an attempt of it reads.
struct rule_t {
  regexp::pattern_t pattern;
  bool by_lines = false; // keeps to its line
  stripping::reach_t reach;
};

// The rules of a user default, compiled; rules that do not compile are left
// out after a warning.
std::vector<rule_t> rules(char const* key)
{
  std::vector<rule_t> result;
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
    result.push_back({ std::move(pattern), stays_in_its_line(*text), stripping::reach_of(*text) });
  }
  return result;
}

using range_t = std::pair<size_t, size_t>; // [begin, end) of the text

// The text a rule is applied to, held as two pieces with what was erased
// between them: [0, gap) of the bytes, then [rest, end). Offsets are those
// of the text as it stands, the first piece and then the second. Moving the
// gap costs the bytes it passes, so an erasure costs what lies between it
// and the last one, not all the text after it. Refers to the caller's
// string, which holds the text again after close().
class gap_text_t {
public:
  explicit gap_text_t(std::string& bytes) : _bytes(bytes), _gap(bytes.size()), _rest(bytes.size()) {}

  size_t size() const { return _gap + (_bytes.size() - _rest); }
  char operator[](size_t offset) const { return offset < _gap ? _bytes[offset] : _bytes[_rest + (offset - _gap)]; }
  std::string_view first_piece() const { return { _bytes.data(), _gap }; }
  std::string_view second_piece() const { return { _bytes.data() + _rest, _bytes.size() - _rest }; }

  void move_gap(size_t offset)
  {
    char* const data = _bytes.data();
    if(offset < _gap)
    {
      size_t const count = _gap - offset;
      if(_rest != _gap)
        std::memmove(data + _rest - count, data + offset, count);
      _rest -= count;
    }
    else if(offset > _gap)
    {
      size_t const count = offset - _gap;
      if(_rest != _gap)
        std::memmove(data + _gap, data + _rest, count);
      _rest += count;
    }
    _gap = offset;
  }

  void erase(size_t begin, size_t end)
  {
    move_gap(begin);
    _rest += end - begin;
  }

  void close()
  {
    move_gap(size());
    _bytes.resize(_gap);
    _rest = _gap;
  }

  // The first `c` in [from, limit), or npos.
  size_t find(char c, size_t from, size_t limit = std::string_view::npos) const
  {
    limit = std::min(limit, size());
    if(from >= limit)
      return std::string_view::npos;
    if(from < _gap)
    {
      size_t const until = std::min(limit, _gap);
      if(void const* const hit = std::memchr(_bytes.data() + from, c, until - from))
        return static_cast<char const*>(hit) - _bytes.data();
      from = _gap;
      if(from >= limit)
        return std::string_view::npos;
    }
    std::string_view const second = second_piece().substr(0, limit - _gap);
    size_t const at = second.find(c, from - _gap);
    return at == std::string_view::npos ? std::string_view::npos : _gap + at;
  }

  // The last `c` in [lowest, at], or npos.
  size_t rfind(char c, size_t at, size_t lowest = 0) const
  {
    if(at >= _gap)
    {
      size_t const start = std::max(lowest, _gap);
      if(at >= start)
      {
        size_t const hit = second_piece().substr(start - _gap, at - start + 1).rfind(c);
        if(hit != std::string_view::npos)
          return start + hit;
      }
      if(_gap == 0 || lowest >= _gap)
        return std::string_view::npos;
      at = _gap - 1;
    }
    if(at < lowest)
      return std::string_view::npos;
    size_t const hit = first_piece().substr(lowest, at - lowest + 1).rfind(c);
    return hit == std::string_view::npos ? std::string_view::npos : lowest + hit;
  }

  bool equal(size_t offset, std::string_view text) const
  {
    if(offset + text.size() > size())
      return false;
    for(size_t i = 0; i < text.size(); ++i)
    {
      if((*this)[offset + i] != text[i])
        return false;
    }
    return true;
  }

private:
  std::string& _bytes;
  size_t _gap;
  size_t _rest;
};

// Where a rule is searched from after the text changed at `offset`, given
// the text before it: `from`, the first place a match may begin that could
// read the change, and `first`, where the engine's view of the text begins.
// A rule that keeps to its line reads nothing before its line, whose start
// is to it as the text's start; any other sees what look-behind and the
// like may read. An unknown rule is searched from the start.
struct restart_t {
  size_t first, from;
};

restart_t restart(rule_t const& rule, std::string_view before, size_t offset)
{
  size_t const from = rule.reach.earliest_reaching(before, offset);
  size_t const context = rule.reach.context_start(before, from);
  if(!rule.by_lines)
    return { context, from };
  size_t const newline = offset == 0 ? std::string_view::npos : before.substr(context, offset - context).rfind('\n');
  if(newline == std::string_view::npos)
    return { context, from };
  size_t const line = context + newline + 1;
  return { line, std::max(line, from) };
}

// Applies one rule until it no longer matches, from `clean`: no attempt
// that cannot look at the text from there on matches. `grow` turns a match
// into the range to erase; an empty range ends the rule (nothing would
// change). `erased_at` hears of each range erased. Returns the rule's new
// clean offset.
using grow_t = std::function<range_t(gap_text_t const&, range_t)>;
using erased_t = std::function<void(range_t erased)>;

size_t strip_rule(rule_t const& rule, std::string& bytes, size_t clean, grow_t const& grow, erased_t const& erased_at)
{
  gap_text_t text(bytes);
  restart_t at = restart(rule, bytes, clean);
  while(true)
  {
    text.move_gap(at.first);
    std::string_view const view = text.second_piece();
    auto const m = regexp::search(rule.pattern, view.data(), view.data() + view.size(), view.data() + (at.from - at.first));
    if(!m)
    {
      clean = text.size();
      break;
    }
    auto const [begin, end] = grow(text, { at.first + m.begin(), at.first + m.end() });
    if(begin == end)
    {
      clean = at.first + m.begin();
      break;
    }
    text.erase(begin, end);
    erased_at({ begin, end });
    at = restart(rule, text.first_piece(), begin);
  }
  text.close();
  return clean;
}

// The "<" and ">" found around the matches of one rule so far, kept true
// through its erasures, so that many matches in one long run of text
// between tags do not each scan all of it for the tags around them.
class tag_scanner_t {
public:
  // The last "<" before `position`, or npos.
  size_t last_before(gap_text_t const& html, size_t position)
  {
    size_t found;
    if(_behind.known && position <= _behind.upto && (_behind.found == npos || _behind.found < position))
      return _behind.found;
    if(_behind.known && position > _behind.upto)
    {
      found = html.rfind('<', position - 1, _behind.upto);
      if(found == npos)
        found = _behind.found; // nothing between
    }
    else
      found = position == 0 ? npos : html.rfind('<', position - 1);
    _behind = { true, found, position };
    return found;
  }

  // The first `c` ("<" or ">") at or after `position`, or npos.
  size_t first_from(gap_text_t const& html, char c, size_t position)
  {
    ahead_t& ahead = c == '<' ? _lt_ahead : _gt_ahead;
    if(ahead.known && ahead.from <= position && (ahead.found == npos || position <= ahead.found))
      return ahead.found;
    bool const before = ahead.known && position < ahead.from;
    size_t found = html.find(c, position, before ? ahead.from : npos);
    if(before && found == npos)
      found = ahead.found; // nothing between
    ahead = { true, position, found };
    return found;
  }

  void erased(range_t range)
  {
    auto const [begin, end] = range;
    if(_behind.known && begin < _behind.upto)
    {
      if(_behind.found != npos && _behind.found >= begin)
        _behind.known = false;
      else
        _behind.upto = begin;
    }
    for(ahead_t* ahead : { &_lt_ahead, &_gt_ahead })
      ahead->erased(begin, end);
  }

private:
  static constexpr size_t npos = std::string_view::npos;

  // No "<" in (found, upto), and one at `found` unless that is npos.
  struct behind_t {
    bool known = false;
    size_t found = npos;
    size_t upto = 0;
  };

  // No such character in [from, found), and one at `found` unless that is
  // npos (none up to the end).
  struct ahead_t {
    bool known = false;
    size_t from = 0;
    size_t found = npos;

    void erased(size_t begin, size_t end)
    {
      size_t const length = end - begin;
      if(!known || (found != npos && begin > found))
        return;
      if(end <= from)
      {
        from -= length;
        found = found == npos ? npos : found - length;
      }
      else if(found != npos && found < end)
        known = false;
      else
      {
        // What followed the range, without such a character up to `found`,
        // now begins where the range did.
        from = std::min(from, begin);
        found = found == npos ? npos : found - length;
      }
    }
  };

  behind_t _behind;
  ahead_t _lt_ahead;
  ahead_t _gt_ahead;
};

// Where the name of a start tag ends: the text after "<" up to a blank or
// ">", or up to `limit` when neither comes first.
size_t start_tag_name_end(gap_text_t const& html, size_t lt, size_t limit)
{
  for(size_t at = lt + 1; at < limit; ++at)
  {
    if(html[at] == ' ' || html[at] == '>')
      return at;
  }
  return limit;
}

// Widens the range to the element around it, outwards, while the start tag
// before it and the end tag after it have the same name.
range_t grow_over_elements(gap_text_t const& html, tag_scanner_t& tags, range_t range)
{
  auto [begin, end] = range;
  size_t const npos = std::string_view::npos;
  while(begin != 0 && end != html.size())
  {
    size_t const gt = tags.first_from(html, '>', end);
    if(gt == npos)
      break;
    size_t const lt = tags.last_before(html, begin);
    if(lt == npos)
      break;
    // The end tag is the one the next "<" opens, when that comes before the
    // ">"; with no "<" after the range at all, what follows the range.
    size_t const next_lt = tags.first_from(html, '<', end);
    if(next_lt == html.size() - 1)
      break;
    size_t const close_begin = next_lt != npos ? next_lt + 2 : end + 1;
    if(close_begin > gt)
      break;
    size_t const name_end = start_tag_name_end(html, lt, begin);
    size_t const length = gt - close_begin;
    if(name_end - (lt + 1) != length)
      break;
    bool same = true;
    for(size_t i = 0; same && i < length; ++i)
      same = html[lt + 1 + i] == html[close_begin + i];
    if(!same)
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

range_t extend_over_breaks(gap_text_t const& html, range_t range)
{
  auto [begin, end] = range;
  std::string_view const br = "<br>";
  while(begin != 0)
  {
    if(is_blank(html[begin - 1]))
      --begin;
    else if(begin >= br.size() && html.equal(begin - br.size(), br))
      begin -= br.size();
    else
      break;
  }
  while(end != html.size())
  {
    if(is_blank(html[end]))
      ++end;
    else if(html.equal(end, br))
      end += br.size();
    else
      break;
  }
  return { begin, end };
}

// Plain-text rules: the range of a match goes on over the line feeds that
// directly follow it.
range_t over_line_feeds(gap_text_t const& text, range_t range)
{
  size_t end = range.second;
  while(end < text.size() && text[end] == '\n')
    ++end;
  return { range.first, end };
}

} // namespace

void html_stripper(std::string& html)
{
  for(rule_t const& rule : rules("KsHTMLStrippingRegexps"))
  {
    tag_scanner_t tags;
    strip_rule(rule, html, 0, [&tags](gap_text_t const& text, range_t match) {
      return extend_over_breaks(text, grow_over_elements(text, tags, match));
    }, [&tags](range_t erased) { tags.erased(erased); });
  }
}

void plain_text_stripper(std::string& text)
{
  strip_extent_t none;
  plain_text_stripper(text, none);
}

size_t plain_text_stripper(std::string& text, strip_extent_t& extent)
{
  std::vector<rule_t> const patterns = rules("KsPlainTextStrippingRegexps");
  std::vector<std::string> sources;
  for(auto const& rule : patterns)
    sources.push_back(rule.pattern.source());
  bool const kept = sources == extent.rules && extent.clean.size() == sources.size()
    && std::all_of(extent.clean.begin(), extent.clean.end(), [&](size_t clean) { return clean <= text.size(); });
  if(!kept)
  {
    extent.rules = std::move(sources);
    extent.clean.assign(patterns.size(), 0);
  }

  size_t first_erased = std::string::npos;
  auto const erased_at = [&](range_t erased) {
    size_t const position = erased.first;
    first_erased = std::min(first_erased, position);
    // The text goes on differently from there, for every rule.
    extent.rewritten_from(position);
  };
  for(size_t i = 0; i < patterns.size(); ++i)
  {
    size_t const clean = strip_rule(patterns[i], text, extent.clean[i], over_line_feeds, erased_at);
    extent.clean[i] = clean;
  }
  return first_erased;
}
