#pragma once
// Turns a parse tree of the query language (query_parser.h) into live
// queries: a comparison or exists query per term, logical queries for the
// and, xor and or lists, set queries for named sets, and the narrowing of a
// set by its filters. Every query it makes goes through the manager's
// sharing, so identical subqueries anywhere are one object, and the creator
// always goes on with the shared one.
//
// This is where the language gets its meaning:
//   "=" equal, "<" less, ">" greater, "~" contains; a leading "!" negates.
//   "c" compares case-sensitively. Without it a field that keeps a
//       lower-cased companion column is compared exactly against it with a
//       lowered constant; any other field is compared ignoring ASCII case.
//   "x" every value, "a" all body parts, "n" numeric: see comparison_query.h.
//   Letters a term kind does not use are ignored.
// Field names are matched without regard to case ("Subject" is "subject").
//
// A set name resolves, first match winning, to: the caller's named query;
// an alias of the manager's table; an alias created undefined (empty until
// defined) when the part before its first ":" has no lower-case letter and
// it does not end in ":set" ("INBOX"); a selection set for "$Name" (written
// "$$Name"); a persistent set the manager knows by that name; a partition
// set for a name ending in ":set"; an alias created undefined for a name
// starting "imap:"; otherwise a temporary set, empty until its owner fills
// it. A negated set is the context's messages minus the set (minus every
// member of an or).
//
// Relative dates ("#date-received >[f] 1 days ago") are compared as stored,
// with no case rule (date_comparison_query.h). A set comparison ("from =
// $Sent.to") takes the right field within the other set; without "c" both
// fields go through their lower-cased companion columns exactly when both
// have one, and are compared ignoring ASCII case otherwise
// (set_comparison_query.h).
//
// A creator lives for one compilation; it owns nothing. It refuses
// ".reduce(" actions by returning null for the whole query.
#include <query/query_parser.h>

#include <map>
#include <string>

namespace query {

class field_query_t;
class manager_implementation_t;
class query_t;

class query_creator {
public:
  using named_queries_t = std::map<std::string, query_t*>;

  // `context` is the message set field conditions are evaluated in (never
  // null); `named` is consulted before any other name lookup.
  query_creator(manager_implementation_t& manager, query_t* context, named_queries_t const& named)
    : _manager(manager), _context(context), _named(named)
  {
  }

  // The query of a whole tree, or null when it cannot be made.
  query_t* create(query_parser::parsed_query_t const& query);

  query_t* visit(query_parser::parsed_filter_t const& filter);
  query_t* visit(query_parser::parsed_set_union_t const& set_union);
  field_query_t* visit(field_path_t const& field_path);
  query_t* visit(query_parser::parsed_exists_term_t const& term);
  query_t* visit(query_parser::parsed_comparison_term_t const& term);
  query_t* visit(query_parser::parsed_set_comparison_term_t const& term);
  query_t* visit(query_parser::parsed_date_comparison_term_t const& term);
  query_t* visit(query_parser::parsed_group_term_t const& term);
  query_t* visit(query_parser::parsed_set_with_actions_t const& set);
  query_t* visit(query_parser::parsed_group_set_t const& set);

private:
  template <typename Operand>
  query_t* visit_lists(query_parser::parsed_lists_t<Operand> const& lists);
  query_t* visit_operand(query_parser::parsed_term_t const& term);
  query_t* visit_operand(query_parser::parsed_set_operand_t const& operand);
  query_t* set_for_name(std::string const& name);
  query_t* negated(query_t* query);

  manager_implementation_t& _manager;
  query_t* _context;
  named_queries_t const& _named;
};

} // namespace query
