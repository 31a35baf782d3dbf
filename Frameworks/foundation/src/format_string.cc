/*
 * Joins parsing and expansion: a format string is parsed on construction, and a later expand call
 * runs a visitor with its own budget over the stored nodes. Visiting comes first, then
 * handle_case_changes, then take_result, because case changes are recorded as offsets and take
 * effect in a separate pass. The map overloads wrap the map in a lookup function and then share
 * the path of the general ones.
 */
#include "format_string.h"

#include <foundation/format_string_expand.h>
#include <foundation/regexp.h>

namespace format_string {

format_string_t::format_string_t(std::string const& text, std::string const& stop_chars)
{
  init(text, stop_chars);
}

format_string_t::format_string_t(char const* text, std::string const& stop_chars)
{
  init(text ? std::string_view(text) : std::string_view(), stop_chars);
}

void format_string_t::init(std::string_view text, std::string_view stop_chars)
{
  size_t consumed = 0;
  _nodes = std::make_shared<parser::nodes_t const>(parser::parse_format_string(text, stop_chars, &consumed));
  _length = consumed;
}

namespace {

variables_t map_variables(variable_map_t const& map)
{
  // The function refers to the map instead of copying it, so it must not outlive the map.
  return [&map](std::string const& name) -> std::optional<std::string> {
    auto const it = map.find(name);
    return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

} // namespace

std::string format_string_t::expand(variables_t const& variables) const
{
  expansion_budget_t budget;
  expand_visitor visitor(variables, budget);
  visitor.visit(*_nodes);
  visitor.handle_case_changes();
  return visitor.take_result();
}

std::string format_string_t::expand(variable_map_t const& variables) const
{
  return expand(map_variables(variables));
}

std::string expand(std::string const& text, variables_t const& variables)
{
  if(text.find_first_of("$(\\") == std::string::npos)
    return text;
  return format_string_t(text).expand(variables);
}

std::string expand(std::string const& text, variable_map_t const& variables)
{
  return expand(text, map_variables(variables));
}

std::string replace(std::string const& text, regexp::pattern_t const& pattern, format_string_t const& replacement, bool repeat, variable_map_t const& variables)
{
  // Named because the visitor stores a reference to it; a temporary would be gone before the
  // replacement runs.
  variables_t const lookup = map_variables(variables);
  expansion_budget_t budget;
  // The text is input of the outermost level: 1,000 bytes add 8,000 units.
  budget.credit(8 * uint64_t(text.size()));
  expand_visitor visitor(lookup, budget);
  visitor.replace(text, pattern, replacement.nodes(), repeat);
  // No case changes are pending here: each replacement applies its own before it is appended.
  return visitor.take_result();
}

namespace {

void collect_variables(parser::nodes_t const& nodes, std::set<std::string>& names)
{
  for(auto const& node : nodes)
  {
    if(auto const* v = std::get_if<parser::variable_t>(&node))
    {
      names.insert(v->name);
    }
    else if(auto const* v = std::get_if<parser::variable_transform_t>(&node))
    {
      names.insert(v->name);
    }
    else if(auto const* v = std::get_if<parser::variable_change_t>(&node))
    {
      names.insert(v->name);
    }
    else if(auto const* v = std::get_if<parser::variable_fallback_t>(&node))
    {
      names.insert(v->name);
      collect_variables(v->fallback, names);
    }
    else if(auto const* v = std::get_if<parser::variable_condition_t>(&node))
    {
      names.insert(v->name);
      collect_variables(v->if_set, names);
      // Both branches count, since which one is taken is known only on expansion.
      collect_variables(v->if_not_set, names);
    }
  }
}

} // namespace

std::set<std::string> get_variables(format_string_t const& format)
{
  std::set<std::string> names;
  collect_variables(format.nodes(), names);
  return names;
}

} // namespace format_string
