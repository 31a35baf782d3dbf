/*
 * Keeps marks, bracket pairs and symbols at their byte offsets through edits, and answers queries
 * about them and about misspelled runs. Every replace takes offsets from before the edit plus the
 * new length, so what must be dropped or rescued is picked out before the map shifts its keys.
 * Symbols are also rebuilt after a parse: the scope map says where text may be a symbol, bundle
 * settings say which scopes count, and a transform_t turns the text into the shown name. The scope
 * map must therefore be current before did_parse runs.
 */
#include "buffer_meta_data.h"
#include "buffer.h"
#include "index.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <platform/log.h>

#include <set>

namespace ng {

void marks_t::replace(buffer_t*, size_t from, size_t to, size_t length)
{
  for(auto& [type, marks] : _marks)
  {
    std::string text = no_header_value;
    auto last = marks.upper_bound(int64_t(to));
    --last;
    // Only a mark after `from` and up to and including `to` is rescued, so a pure insertion
    // rescues none. Replacing 4..10 by 3 bytes with marks at 5 and 8 keeps the text of 8, at 7.
    if(last != marks.end() && last.position() > int64_t(from))
      text = last->second;
    marks.replace(int64_t(from), int64_t(to), length, false);
    if(!is_no_header_value(text))
      marks.set(int64_t(from + length), text);
  }
}

std::map<size_t, std::string> marks_t::get(std::string const& type) const
{
  std::map<size_t, std::string> res;
  auto found = _marks.find(type);
  if(found != _marks.end())
  {
    for(auto const& [position, text] : found->second)
      res.emplace(size_t(position), text);
  }
  return res;
}

void pairs_t::replace(buffer_t*, size_t from, size_t to, size_t length)
{
  if(from < to)
  {
    std::set<unsigned long> ids;
    for(auto it = _pairs.lower_bound(int64_t(from)); it != _pairs.lower_bound(int64_t(to)); ++it)
    {
      // Either end may be the one hit, so both values of the pair are noted: 6 or 7 gives 6 and 7.
      ids.insert(it->second & ~1UL);
      ids.insert(it->second | 1UL);
    }
    if(!ids.empty())
    {
      // Positions are collected first so that the map isn't changed while it is walked.
      std::vector<int64_t> positions;
      for(auto const& [position, id] : _pairs)
      {
        if(ids.count(id))
          positions.push_back(position);
      }
      for(int64_t position : positions)
        _pairs.remove(position);
    }
  }
  // An end exactly at `to` moves with the text after it.
  _pairs.replace(int64_t(from), int64_t(to), length, true);
}

std::map<size_t, size_t> pairs_t::get() const
{
  std::map<size_t, size_t> res;
  for(auto const& [position, id] : _pairs)
    res.emplace(size_t(position), id);
  return res;
}

transform_t::transform_t(std::string const& text) : text(text)
{
  size_t const n = text.size();
  size_t i = 0;
  while(i < n)
  {
    char const c = text[i];
    if(c == '\t' || c == '\n' || c == ' ')
    {
      ++i;
    }
    else if(c == '#')
    {
      size_t const newline = text.find('\n', i);
      i = newline == std::string::npos ? n : newline + 1;
    }
    else if(c == 's' && i + 1 < n && text[i + 1] == '/')
    {
      i += 2;
      std::string expression;
      while(i < n && text[i] != '/')
      {
        expression += text[i];
        // An escaped character is copied with its backslash, so `\/` does not end the expression
        // and the pattern still sees the escape.
        if(text[i] == '\\' && i + 1 < n)
          expression += text[++i];
        ++i;
      }
      if(i >= n)
      {
        vez::log::error("Malformed symbol transformation at offset %zu (expected ‘/’): %s", n, text.c_str());
        return;
      }
      if(++i >= n)
      {
        vez::log::error("Malformed symbol transformation at offset %zu (expected /format string/): %s", i, text.c_str());
        return;
      }
      format_string::format_string_t format(text.substr(i), "/");
      i += format.length();
      std::string options;
      // Options are lowercase letters, and a semicolon after them is optional. `s/a\/b/x/g;` gives
      // the expression `a\/b`, the format `x` and a global record.
      while(i < n && text[i] >= 'a' && text[i] <= 'z')
        options += text[i++];
      if(i < n && text[i] == ';')
        ++i;
      records.push_back({ regexp::pattern_t(expression, options), format, options.find('g') != std::string::npos });
    }
    else
    {
      // After an `s` without a slash, the character behind it is the culprit: `sx` reports offset
      // 1. At the end of the text, 0 is reported and printed as a space.
      size_t const offset = c == 's' ? i + 1 : i;
      unsigned char const found = offset < n ? text[offset] : 0;
      vez::log::error("Malformed symbol transformation at offset %zu (expected ‘s’, ‘#’, or space, found %c (0x%02x)): %s",
        offset, found ? char(found) : ' ', unsigned(found), text.c_str());
      return;
    }
  }
}

std::string transform_t::expand(std::string const& input) const
{
  static regexp::pattern_t const newline("\n");
  static format_string::format_string_t const space(" ");
  // Newlines of the input become spaces first, so a ↵ in the result stands for a newline that a
  // record put in. Each record works on the output of the one before.
  std::string res = format_string::replace(input, newline, space, true);
  for(record_t const& record : records)
    res = format_string::replace(res, record.pattern, record.format, record.global);
  return text::replace_all(res, "\n", "↵");
}

void symbols_t::replace(buffer_t*, size_t from, size_t to, size_t length)
{
  _symbols.replace(int64_t(from), int64_t(to), length, true);
}

void symbols_t::did_parse(buffer_t const* buffer, size_t from, size_t to)
{
  _symbols.remove(_symbols.lower_bound(int64_t(from)), _symbols.lower_bound(int64_t(to)));

  auto const& map = buffer->scope_map();
  auto const first = map.lower_bound(int64_t(from)), last = map.lower_bound(int64_t(to));
  // Settings are looked up once per distinct scope, however often it occurs in the range.
  std::set<scope::scope_t> distinct;
  for(auto it = first; it != last; ++it)
    distinct.insert(it->second);

  std::map<scope::scope_t, transform_t> shown;
  for(scope::scope_t const& scope : distinct)
  {
    scope::context_t const context(scope, scope);
    bool show = false;
    if(!plist::convert_to(bundles::value_for_setting("showInSymbolList", context), show) || !show)
      continue;
    plist::any_t const transformation = bundles::value_for_setting("symbolTransformation", context);
    auto const* text = std::get_if<std::string>(&transformation);
    // Without a string setting the transform has no records, and expand only replaces newlines.
    shown.emplace(scope, transform_t(text ? *text : std::string()));
  }
  // Old symbols of the range are already removed here, so a range that lost its last one ends up
  // empty.
  if(shown.empty())
    return;

  bool open = false;
  size_t start = 0;
  transform_t const* transform = nullptr;
  for(auto it = first; it != last; ++it)
  {
    auto found = shown.find(it->second);
    if(found != shown.end())
    {
      if(!open)
        start = size_t(it->first);
      open = true;
      // Adjacent shown scopes form one symbol, with the transform of the last. Shown scopes at 10
      // and 14 and another scope at 20 give one symbol at 10 with the text 10..20.
      transform = &found->second;
    }
    else if(open)
    {
      _symbols.set(int64_t(start), transform->expand(buffer->substr(start, size_t(it->first))));
      open = false;
    }
  }
  // A run still open at the last scope change reaches to the end of the parsed range.
  if(open)
    _symbols.set(int64_t(start), transform->expand(buffer->substr(start, to)));
}

std::map<size_t, std::string> symbols_t::symbols() const
{
  std::map<size_t, std::string> res;
  for(auto const& [position, name] : _symbols)
    res.emplace(size_t(position), name);
  return res;
}

bool spelling_t::misspelled_at(size_t i) const
{
  // The last boundary at or before `i` decides, so the offset where a run ends is no longer
  // misspelled.
  auto it = _boundaries.upper_bound(int64_t(i));
  --it;
  return it != _boundaries.end() && it->second;
}

std::map<size_t, bool> spelling_t::misspellings(buffer_t const*, size_t from, size_t to) const
{
  std::map<size_t, bool> res;
  for(auto it = _boundaries.lower_bound(int64_t(from)); it != _boundaries.lower_bound(int64_t(to)); ++it)
    res.emplace(size_t(it->first) - from, it->second);
  // Keys are relative to `from`. If the first boundary is an end, its run began before the range,
  // so a start is added at 0: a run 5..12 asked from 8 gives true at 0 and false at 4.
  if(!res.empty() && !res.begin()->second && res.begin()->first > 0)
    res.emplace(0, true);
  return res;
}

} // namespace ng
