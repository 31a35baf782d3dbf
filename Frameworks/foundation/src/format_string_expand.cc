/*
 * Walks parsed nodes and builds the result text, charging a shared budget for the work as it goes.
 * Patterns and replacements of substitutions are expanded in visitors of their own that hold the
 * same budget, so nested work counts against one limit, and their finished text flows back into
 * the visitor that started them. Case changes are noted as offsets while text is appended and
 * applied in one pass at the end, so that pass must come before the result is read.
 */
#include "format_string_expand.h"

#include <foundation/diacritics.h>
#include <foundation/format_string_transform.h>
#include <foundation/text.h>

#include <atomic>
#include <cstdio>

namespace format_string {

namespace {

std::atomic<uint64_t> expansion_limit{ default_expansion_limit };

// Decimal text without leading zeros, the form in which numbered groups are named.
bool is_group_number(std::string const& name, size_t& number)
{
  // Nine digits at most, so the number can't overflow; "0" passes, "01" doesn't.
  if(name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == '0'))
    return false;
  number = 0;
  for(char ch : name)
  {
    if(ch < '0' || '9' < ch)
      return false;
    number = number * 10 + (ch - '0');
  }
  return true;
}

// The length of the UTF-8 sequence that starts with `lead`, at least 1.
size_t sequence_length(unsigned char lead)
{
  if(lead < 0xC0) return 1;
  if(lead < 0xE0) return 2;
  if(lead < 0xF0) return 3;
  if(lead < 0xF8) return 4;
  if(lead < 0xFC) return 5;
  return 6;
}

} // namespace

uint64_t set_expansion_limit(uint64_t limit)
{
  return expansion_limit.exchange(limit ? limit : default_expansion_limit);
}

expansion_budget_t::expansion_budget_t() : _remaining(expansion_limit.load())
{
}

bool expansion_budget_t::charge(uint64_t units)
{
  if(_exhausted)
    return false;
  if(units <= _remaining)
  {
    _remaining -= units;
    return true;
  }
  // Exhaustion is final: with 10 units left a charge of 12 fails, and so does a later charge of 1.
  // The output thus ends at one point instead of going on with gaps.
  _exhausted = true;
  std::fprintf(stderr, "Warning: format string expansion exceeded its work limit; the result is cut short.\n");
  return false;
}

expand_visitor::expand_visitor(variables_t const& variables, expansion_budget_t& budget, size_t depth)
  : _variables(variables), _budget(budget), _depth(depth)
{
}

std::optional<std::string> expand_visitor::lookup(std::string const& name)
{
  std::optional<std::string> value = _variables ? _variables(name) : std::nullopt;
  // Deeper levels add nothing: a value looked up once per match would otherwise raise the limit
  // along with the work.
  if(value && _depth == 0)
    _budget.credit(8 * uint64_t(value->size()));
  return value;
}

void expand_visitor::append(std::string_view text)
{
  if(_budget.charge(text.size()))
    _result.append(text);
}

void expand_visitor::visit(parser::nodes_t const& nodes)
{
  for(auto const& node : nodes)
  {
    if(!_budget.charge(1))
      return;
    std::visit(*this, node.base());
  }
}

void expand_visitor::operator()(parser::text_t const& node)
{
  append(node.text);
}

void expand_visitor::operator()(parser::variable_t const& node)
{
  if(auto const value = lookup(node.name))
    append(*value);
}

void expand_visitor::operator()(parser::variable_fallback_t const& node)
{
  if(auto const value = lookup(node.name))
    append(*value);
  else
    visit(node.fallback);
}

void expand_visitor::operator()(parser::variable_condition_t const& node)
{
  visit(lookup(node.name) ? node.if_set : node.if_not_set);
}

void expand_visitor::operator()(parser::variable_change_t const& node)
{
  auto const value = lookup(node.name);
  // An undefined variable yields nothing, whereas an empty one is still transformed. The input is
  // charged here and the output in append.
  if(!value || !_budget.charge(value->size()))
    return;
  append(transformation::apply(*value, node.change));
}

void expand_visitor::operator()(parser::case_change_t const& node)
{
  _case_changes.emplace_back(_result.size(), node.type);
}

void expand_visitor::operator()(parser::variable_transform_t const& node)
{
  // A separate visitor keeps the case changes of the pattern out of the surrounding text.
  expand_visitor pattern_state(_variables, _budget, _depth);
  pattern_state.visit(node.pattern);
  pattern_state.handle_case_changes();
  // Once the budget is spent the pattern may be cut short, so it is not compiled.
  if(_budget.exhausted())
    return;

  // The option bits past "no option" are the engine's compile options in order.
  regexp::pattern_t const pattern(pattern_state.result(), (node.options >> 2) & 0xF);
  // Undefined counts as empty here, so a pattern that matches the empty string still yields its
  // replacement.
  std::string const value = lookup(node.name).value_or(std::string());
  replace(value, pattern, node.format, node.options & parser::regexp_options::g);
}

void expand_visitor::replace(std::string const& text, regexp::pattern_t const& pattern, parser::nodes_t const& replacement, bool repeat)
{
  char const* const first = text.data();
  char const* const last = first + text.size();
  size_t p = 0;

  while(true)
  {
    regexp::match_t const match = regexp::search(pattern, first, last, first + p, nullptr, 0);
    if(!match)
    {
      _budget.charge(text.size() - p + 1);
      break;
    }

    size_t const begin = match.begin(), end = match.end();
    if(begin < p || end < begin || text.size() < end || !_budget.charge(end - p + 1))
      break;

    append(std::string_view(text).substr(p, begin - p));

    // Names resolve to captures first, then to the outer variables. A group number below
    // match.size() without a capture stays undefined: with a size of 3, an unmatched 2 is
    // undefined while 7 goes on to the outer lookup.
    variables_t const captures = [&](std::string const& name) -> std::optional<std::string> {
      auto const& map = match.captures();
      auto const it = map.find(name);
      if(it != map.end())
        return it->second;
      size_t group;
      if(is_group_number(name, group) && group < match.size())
        return std::nullopt; // a group that took no part in the match
      return _variables ? _variables(name) : std::nullopt;
    };

    expand_visitor replacement_state(captures, _budget, _depth + 1);
    replacement_state.visit(replacement);
    replacement_state.handle_case_changes();
    append(replacement_state.result());

    p = end;
    if(!repeat || _budget.exhausted())
      break;

    // An empty match leaves p where it was, so without a step the same match would come up again.
    // Replacing `x*` by "-" in "ab" copies "a" and then "b" between the matches and gives "-a-b-".
    if(begin == end)
    {
      if(p == text.size())
        break;
      // Step over a whole character, so that an empty match never lands inside one.
      size_t const step = std::min(sequence_length(text[p]), text.size() - p);
      append(std::string_view(text).substr(p, step));
      p += step;
    }
  }

  append(std::string_view(text).substr(p));
}

void expand_visitor::handle_case_changes()
{
  if(_case_changes.empty())
    return;
  // The closing entry ends the last segment. For "a\Ubc\Ed" the text is "abcd" and the entries
  // stand at 1, 3 and 4, giving "a", "BC" and "d".
  _case_changes.emplace_back(_result.size(), parser::case_change::none);

  std::string res(_result, 0, _case_changes.front().first);
  for(size_t i = 0; i + 1 < _case_changes.size(); ++i)
  {
    std::string_view const segment = std::string_view(_result).substr(_case_changes[i].first, _case_changes[i + 1].first - _case_changes[i].first);
    switch(_case_changes[i].second)
    {
      case parser::case_change::upper:
        res += text::uppercase(segment);
        break;

      case parser::case_change::lower:
        res += text::lowercase(segment);
        break;

      case parser::case_change::upper_next:
      case parser::case_change::lower_next:
      {
        diacritics::iterator_t<char const*> const character(segment.data(), segment.data() + segment.size());
        std::string_view const head = segment.substr(0, character.next() - segment.data());
        res += _case_changes[i].second == parser::case_change::upper_next ? text::uppercase(head) : text::lowercase(head);
        res += segment.substr(head.size());
      }
      break;

      default:
        res += segment;
        break;
    }
  }

  _result = std::move(res);
  _case_changes.clear();
}

} // namespace format_string
