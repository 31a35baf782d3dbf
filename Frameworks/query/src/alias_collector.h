#pragma once
// Collects the alias names a parsed query string refers to, wherever a set
// name stands: set unions and their nested groups, the filters of sets, and
// the sets of set comparisons inside filters. The alias table's owner uses
// it to refuse an alias that would refer to itself.
#include <query/query_parser.h>

#include <functional>
#include <set>
#include <string>

namespace query {

class alias_collector {
public:
  using is_alias_t = std::function<bool(std::string const& name)>;

  explicit alias_collector(is_alias_t is_alias) : _is_alias(std::move(is_alias)) { }

  // The names, in name order. A name ending in ":set" (a partition of what
  // an alias stands for) counts as the part before its first colon.
  std::set<std::string> collect(query_parser::parsed_query_t const& query);

  void visit(query_parser::parsed_filter_t const& filter);
  void visit(query_parser::parsed_set_union_t const& set_union);
  void visit(query_parser::parsed_set_with_actions_t const& set);
  void visit(std::string const& name);

private:
  is_alias_t _is_alias;
  std::set<std::string> _names;
};

} // namespace query
