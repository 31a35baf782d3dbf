/*
 * Walks a parsed query and gathers the set names that the owner's predicate accepts as aliases.
 * The visit overloads call one another down through groups, filters and unions until they reach a
 * name, which the string overload judges. Results gather in one member, so a collector serves one
 * walk at a time.
 */
#include "alias_collector.h"

#include <variant>

namespace query {

using namespace query_parser;

std::set<std::string> alias_collector::collect(parsed_query_t const& query)
{
  // The last call moved the set out, which leaves its contents unspecified, so it is cleared
  // before reuse.
  _names.clear();
  std::visit([this](auto const& tree) { visit(tree); }, query);
  return std::move(_names);
}

void alias_collector::visit(parsed_filter_t const& filter)
{
  for(auto const& xors : filter.alternatives)
  {
    for(auto const& ands : xors)
    {
      for(parsed_term_t const& term : ands)
      {
        // Other kinds of term are passed over.
        if(auto const* group = std::get_if<parsed_group_term_t>(&term))
          visit(*group->filter);
        else if(auto const* comparison = std::get_if<parsed_set_comparison_term_t>(&term))
          visit(comparison->other_set.set);
      }
    }
  }
}

void alias_collector::visit(parsed_set_union_t const& set_union)
{
  for(auto const& xors : set_union.alternatives)
  {
    for(auto const& ands : xors)
    {
      for(parsed_set_operand_t const& operand : ands)
      {
        if(auto const* group = std::get_if<parsed_group_set_t>(&operand))
          visit(*group->set_union);
        else
          visit(std::get<parsed_set_with_actions_t>(operand));
      }
    }
  }
}

void alias_collector::visit(parsed_set_with_actions_t const& set)
{
  if(auto const* name = std::get_if<std::string>(&set.set))
    visit(*name);
  else
    visit(*std::get<indirect_t<parsed_set_union_t>>(set.set));
  for(parsed_action_t const& action : set.actions)
  {
    if(auto const* filter = std::get_if<indirect_t<parsed_filter_t>>(&action))
      visit(**filter);
  }
}

void alias_collector::visit(std::string const& name)
{
  static std::string const partition_suffix = ":set";
  // The size test keeps the subtraction from wrapping on names shorter than the suffix.
  bool const partition = name.size() >= partition_suffix.size()
    && name.compare(name.size() - partition_suffix.size(), partition_suffix.size(), partition_suffix) == 0;
  // "work:a:set" is looked up as "work", while "work:a" is looked up whole.
  std::string const looked_up = partition ? name.substr(0, name.find(':')) : name;
  if(_is_alias(looked_up))
    _names.insert(looked_up);
}

} // namespace query
