/*
 * Compiles a parse tree bottom-up into live queries. std::visit picks the overload for a tree
 * node, the overload builds a candidate, and the manager answers with the shared object that the
 * next level up must use. Field conditions are evaluated in the creator's context, and a filter on
 * a set is compiled by a nested creator whose context is that set. Null means the tree cannot be
 * made: lists, set comparisons and filter chains stop at the first null and pass it up. Queries
 * finished by then stay with the manager.
 */
#include "query_creator.h"
#include "alias_query.h"
#include "comparison_query.h"
#include "date_comparison_query.h"
#include "exists_query.h"
#include "field_query.h"
#include "logical_query.h"
#include "persistent_set_query.h"
#include "query_manager.h"
#include "selection_set_query.h"
#include "set_comparison_query.h"
#include "set_query.h"

#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <variant>
#include <vector>

namespace query {

using namespace query_parser;

namespace {

// The size test must come first: with a text shorter than the suffix the unsigned subtraction
// would wrap around and compare() would throw.
bool ends_with(std::string const& text, std::string_view suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Options are single letters in no particular order, so "ca" sets both 'c' and 'a', and a repeated
// letter changes nothing.
bool has_option(std::string const& options, char letter)
{
  return options.find(letter) != std::string::npos;
}

// "=", "<", ">", "~", each optionally after "!".
struct operator_t {
  ComparisonType type;
  bool negated;
};

// Reads only the two ends of the operator: "!<" gives '!' in front (negated) and '<' at the back
// (less). In a one-character operator both ends are the same character. An empty operator means
// plain equality, and any unlisted last character also falls through to equality.
operator_t read_operator(std::string const& op)
{
  bool const negated = !op.empty() && op.front() == '!';
  char const symbol = op.empty() ? '=' : op.back();
  ComparisonType const type = symbol == '<' ? comparison_less
    : symbol == '>'                         ? comparison_greater
    : symbol == '~'                         ? comparison_contains
                                            : comparison_equal;
  return { type, negated };
}

// Header names know no case; the columns are named in lower case.
field_path_t lowercase_path(field_path_t path)
{
  // The path was taken by value, so the parse tree keeps the spelling it was written with.
  for(std::string& component : path)
    component = text::ascii_lowercase(component);
  return path;
}

} // namespace

query_t* query_creator::create(parsed_query_t const& query)
{
  // std::visit demands one return type for all alternatives, so a new kind of tree needs a visit
  // overload returning exactly query_t*.
  return std::visit([this](auto const& tree) { return visit(tree); }, query);
}

// ---------------------------------------------------------------------------
// Lists

template <typename Operand>
query_t* query_creator::visit_lists(parsed_lists_t<Operand> const& lists)
{
  // One level: a single element is itself, more become a logical query.
  auto level = [this](std::vector<query_t*> elements, LogicalType type) -> query_t* {
    // Without this shortcut a lone condition would be wrapped in three one-member logical queries,
    // one per level.
    if(elements.size() == 1)
      return elements.front();
    // Equal members of an xor cancel out; when nothing is left the list
    // stands for no message at all.
    if(logical_query_t::normalized_subqueries(elements, type).empty())
      return _manager.empty_set();
    // The context is null because the members were already compiled within theirs; only a negation
    // needs a set to subtract from.
    return _manager.logical_query(std::move(elements), type, nullptr);
  };

  // The nesting follows precedence: or holds xors, xor holds ands. "a and b or c" arrives as [[[a,
  // b]], [[c]]]; the first alternative becomes and(a, b), the second is just c, and the last call
  // makes or(and(a, b), c).
  std::vector<query_t*> alternatives;
  for(auto const& xors : lists)
  {
    std::vector<query_t*> operands;
    for(auto const& ands : xors)
    {
      std::vector<query_t*> members;
      for(Operand const& operand : ands)
      {
        query_t* const member = visit_operand(operand);
        // One operand that cannot be made voids the whole list, since leaving it out would change
        // what the list means.
        if(!member)
          return nullptr;
        members.push_back(member);
      }
      operands.push_back(level(std::move(members), logical_and));
    }
    alternatives.push_back(level(std::move(operands), logical_xor));
  }
  return level(std::move(alternatives), logical_or);
}

query_t* query_creator::visit(parsed_filter_t const& filter)
{
  return visit_lists(filter.alternatives);
}

query_t* query_creator::visit(parsed_set_union_t const& set_union)
{
  return visit_lists(set_union.alternatives);
}

query_t* query_creator::visit_operand(parsed_term_t const& term)
{
  return std::visit([this](auto const& t) { return visit(t); }, term);
}

query_t* query_creator::visit_operand(parsed_set_operand_t const& operand)
{
  return std::visit([this](auto const& set) { return visit(set); }, operand);
}

// ---------------------------------------------------------------------------
// Terms

field_query_t* query_creator::visit(field_path_t const& field_path)
{
  // Binding the field to the context is what restricts a term: the same path in another context is
  // a different field query.
  return _manager.field_query_for_specifier(lowercase_path(field_path), _context);
}

query_t* query_creator::visit(parsed_exists_term_t const& term)
{
  field_query_t* const field = visit(term.field_path);
  auto query = std::make_unique<exists_query_t>(field, term.negated, has_option(term.options, 'a'));
  // The text is set before sharing, so when an identical query already exists this text is dropped
  // with the candidate and the shared query keeps the text it was first made with.
  query->set_query_string(term.text);
  return _manager.unique_query_for_query(std::move(query));
}

query_t* query_creator::visit(parsed_comparison_term_t const& term)
{
  operator_t const op = read_operator(term.op);
  field_path_t path = lowercase_path(term.field_path);
  std::string value = term.value;
  bool exact = has_option(term.options, 'c');
  // Asked about the first path component before expansion, while it is still the plain header
  // name.
  if(!exact && _manager.oracle_manager->is_lowercase_header(path.front()))
  {
    // Compared exactly against the lower-cased companion column.
    field_parsers_singleton.expand_implicit_field_path(path);
    // The implicit steps are added under the plain name, so the suffix comes after the expansion.
    // For "subject = Hello" without 'c' the first component becomes "subject#lc" and the constant
    // "hello".
    path.front() += "#lc";
    value = folded_constant(value);
    exact = true;
  }
  field_query_t* const field = _manager.field_query_for_specifier(std::move(path), _context);
  auto query = std::make_unique<comparison_query_t>(field, std::move(value), op.type, op.negated, exact,
    has_option(term.options, 'x'), has_option(term.options, 'a'), has_option(term.options, 'n'));
  query->set_query_string(term.text);
  return _manager.unique_query_for_query(std::move(query));
}

query_t* query_creator::visit(parsed_set_comparison_term_t const& term)
{
  operator_t const op = read_operator(term.op);
  field_path_t left_path = lowercase_path(term.field_path);
  field_path_t right_path = lowercase_path(term.other_set.field_path);
  bool exact = has_option(term.options, 'c');
  // Both sides must have the companion column. Lowering just one would compare "bob" with "Bob"
  // exactly and miss the match.
  if(!exact && _manager.oracle_manager->is_lowercase_header(left_path.front())
    && _manager.oracle_manager->is_lowercase_header(right_path.front()))
  {
    // Both sides through their lower-cased companion columns, exactly.
    for(field_path_t* path : { &left_path, &right_path })
    {
      field_parsers_singleton.expand_implicit_field_path(*path);
      path->front() += "#lc";
    }
    exact = true;
  }
  field_query_t* const left = _manager.field_query_for_specifier(std::move(left_path), _context);
  // The other set is compiled by this same creator, so names and negation inside it use this
  // creator's named map and context.
  query_t* const other = visit(term.other_set.set);
  if(!other)
    return nullptr;
  // The other set is the right field's context.
  field_query_t* const right = _manager.field_query_for_specifier(std::move(right_path), other);
  auto query = std::make_unique<set_comparison_query_t>(left, right, op.type, op.negated, exact, has_option(term.options, 'a'));
  query->set_query_string(term.text);
  return _manager.unique_query_for_query(std::move(query));
}

query_t* query_creator::visit(parsed_date_comparison_term_t const& term)
{
  // Dates are compared as stored: no case rule, no companion column.
  operator_t const op = read_operator(term.op);
  // Goes through visit, which lowercases the path and binds it to the context, with no "#lc" step
  // in between.
  field_query_t* const field = visit(term.field_path);
  auto query = std::make_unique<date_comparison_query_t>(_manager.oracle_manager, field, op.type, op.negated, term.count,
    term.unit, has_option(term.options, 'f'));
  query->set_query_string(term.text);
  return _manager.unique_query_for_query(std::move(query));
}

// Brackets only group: the inner filter is compiled in the same context and leaves no query of its
// own.
query_t* query_creator::visit(parsed_group_term_t const& term)
{
  return visit(*term.filter);
}

// ---------------------------------------------------------------------------
// Sets

query_t* query_creator::visit(parsed_set_with_actions_t const& set)
{
  // The set is resolved first and then narrowed action by action. For a set S with filters f and
  // g, f is compiled with S as its context, and g with the result of f as its context.
  query_t* current = nullptr;
  if(auto const* name = std::get_if<std::string>(&set.set))
    current = set_for_name(*name);
  else
    current = visit(*std::get<indirect_t<parsed_set_union_t>>(set.set));
  if(!current)
    return nullptr;

  for(parsed_action_t const& action : set.actions)
  {
    auto const* filter = std::get_if<indirect_t<parsed_filter_t>>(&action);
    if(!filter)
      return nullptr; // ".reduce(" is not supported
    // The nested creator shares the named map but replaces the context, so field conditions in the
    // filter see only messages of the set narrowed so far.
    current = query_creator(_manager, current, _named).visit(**filter);
    if(!current)
      return nullptr;
  }
  // Negation comes last and uses the outer context: the result is the context minus the fully
  // narrowed set, not a narrowing of the negated set.
  return set.negated ? negated(current) : current;
}

query_t* query_creator::visit(parsed_group_set_t const& set)
{
  query_t* const current = visit(*set.set_union);
  if(!current)
    return nullptr;
  return set.negated ? negated(current) : current;
}

// An or is taken apart so that its members are subtracted directly. With context {1, 2, 3, 4} and
// or({1}, {2, 3}) the members are {1} and {2, 3}, leaving {4}. Any other query, an and or xor
// included, is subtracted as a single member.
query_t* query_creator::negated(query_t* query)
{
  std::vector<query_t*> members{ query };
  if(auto const* logical = dynamic_cast<logical_query_t const*>(query); logical && logical->type() == logical_or)
    members = logical->subqueries();
  return _manager.logical_query(std::move(members), logical_not, _context);
}

// The order of the tests decides the meaning of a name, so moving one can change what existing
// query strings refer to.
query_t* query_creator::set_for_name(std::string const& name)
{
  if(auto const found = _named.find(name); found != _named.end())
    return found->second;
  if(query_t* const alias = _manager.alias_for_name(name))
    return alias;

  // Without a colon, find gives npos and substr keeps the whole name. "INBOX:work" is judged by
  // "INBOX" and becomes an alias; "Sent" has lower-case letters and goes on to the later tests.
  // Digits and punctuation do not count as lower case.
  std::string const before_colon = name.substr(0, name.find(':'));
  bool const partition = ends_with(name, ":set");
  bool const upper = std::none_of(before_colon.begin(), before_colon.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if(upper && !partition)
    return _manager.get_or_initialize_alias(name);

  oracle_manager_t* const oracles = _manager.oracle_manager;
  if(name.front() == '$')
    return _manager.unique_query_for_query(std::make_unique<selection_set_query_t>(oracles, name.substr(1)));
  // Tested before the ":set" ending, so a registered persistent set keeps its name even when it
  // ends that way.
  if(_manager.is_persistent_set_name(name))
    return _manager.unique_query_for_query(std::make_unique<persistent_set_query_t>(oracles, name, oracles->changes_callback_info()));
  if(partition)
    return _manager.unique_query_for_query(std::make_unique<partition_set_query_t>(oracles, name));
  // This prefix is lower case, so the upper-case rule above did not catch it. An alias lets its
  // owner define the set later while queries built on it stay valid.
  if(name.compare(0, 5, "imap:") == 0)
    return _manager.get_or_initialize_alias(name);
  // An unknown name is no error: a misspelt one quietly yields a temporary set.
  return _manager.unique_query_for_query(std::make_unique<temporary_set_query_t>(oracles, name));
}

} // namespace query
