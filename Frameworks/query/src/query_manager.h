#pragma once
// The front of the query system: every other part of the program turns a
// query string into a live query here and gets the same object back for the
// same query (identity is by structure: "a=1" and "a = 1" are one query).
// It owns every query object for the whole run, shares identical queries,
// keeps the table of named aliases ("$Inbox" standing for what its owner
// defines), makes the store's persistent id sets, builds unions and
// intersections, removes deleted ids from every stored set, and checks query
// strings for editors. The store creates one manager and gives it its oracle
// manager before the first query is made.
//
// A query string that does not compile makes query_for_query_string stop
// the program: callers holding text from a user or a file check it first
// with verify_query_string.
//
// Main thread only, like the whole graph.
#include <query/query.h>
#include <query/logical_query.h>

#include <foundation/flat_set.h>

#include <VezMIME/field_path.h>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class oracle_manager_t;

namespace query {

class alias_query_t;
class field_query_t;
class persistent_set_query_t;
class set_query_t;

// Set names of a query format string and the queries they stand for.
using named_queries_t = std::map<std::string, query_t*>;

class manager_implementation_t {
public:
  manager_implementation_t() = default;
  // Releases and destroys every query, targets before their sources.
  ~manager_implementation_t();
  manager_implementation_t(manager_implementation_t const&) = delete;
  manager_implementation_t& operator=(manager_implementation_t const&) = delete;

  // Set by the store while it opens, before the first query is made.
  oracle_manager_t* oracle_manager = nullptr;

  // The shared query identical to `query` (which is then dropped), or
  // `query` itself, given its identity and edges and kept from now on.
  query_t* unique_query_for_query(std::unique_ptr<query_t> query);

  // ---------------------------------------------------------------------
  // Compiling

  // The query of a string within `context` (null: the default context),
  // with `named` consulted first for set names; null when the string does
  // not parse or cannot be made. A blank string is the default context.
  query_t* query_for_query_format_string(std::string const& text, named_queries_t const& named, query_t* context);
  // The shared field query of a path (implicit steps added) within `context`.
  field_query_t* field_query_for_specifier(field_path_t path, query_t* context);
  // The persistent set "Msgs", made on first use: the context of every query
  // compiled without one.
  query_t* default_context();
  // A set nothing fills.
  query_t* empty_set();
  // The shared logical query over the queries (see logical_query.h).
  query_t* logical_query(std::vector<query_t*> subqueries, LogicalType type, query_t* context);

  // ---------------------------------------------------------------------
  // Aliases

  // Defines or redefines an alias; a live alias reports the difference to
  // everything built on it. A string that would make the alias refer to
  // itself, directly or through other aliases, is replaced by the empty set
  // (with a warning). A string that does not compile stops the program.
  // `compiled`, when given, is what the caller just compiled `text` to (with
  // no context), so that the string is not parsed and made a second time.
  alias_query_t* set_alias(std::string const& name, std::string const& text, query_t* compiled = nullptr);
  // The alias of the name, defined as the empty set when it is new, so that
  // a query may name an alias before its owner defines it.
  alias_query_t* get_or_initialize_alias(std::string const& name);
  // The alias of the name, or null.
  alias_query_t* alias_for_name(std::string const& name) const;
  // The string an alias was last defined with (empty for an unknown name).
  std::string alias_string(std::string const& name) const;
  // Adds every alias the alias's string uses, directly or through others.
  void get_aliases_used_by_alias(std::string const& name, std::set<std::string>& result);

  // ---------------------------------------------------------------------
  // Sets

  // The persistent set of the name, loaded from its file below the
  // support folder `folder`. Each name is asked for once.
  persistent_set_query_t* persistent_set_query_for_name(std::string const& name, std::string const& folder);
  // Whether a set name of a query string refers to a persistent set.
  bool is_persistent_set_name(std::string const& name) const { return _persistent_set_names.contains(name); }

  // Takes the ids out of every persistent and temporary set that holds
  // them, with callbacks (the caller's coalescing scope delivers them).
  void delete_body_part_ids(id_set_t const& ids);

  // The bytes used by query results (sizes, then capacities, also written
  // to standard error).
  size_t dump_space_usage();

  size_t query_count() const { return _owned.size(); }

private:
  struct identity_less_t {
    bool operator()(query_t const* lhs, query_t const* rhs) const;
  };

  struct alias_entry_t {
    std::string query_string;
    alias_query_t* query = nullptr;
  };

  // Gives a new potential hint query the smallest live query known to hold
  // its answer.
  void choose_hint_query(query_t* query);

  std::vector<std::unique_ptr<query_t>> _owned; // in order of creation: sources first
  std::set<query_t*, identity_less_t> _unique_queries;
  std::set<set_query_t*> _stored_sets;
  std::map<std::string, alias_entry_t> _aliases;
  query_t* _default_context = nullptr;
  ks::flat_set<std::string> _persistent_set_names;
  // Comparisons that may give a new one a smaller start, by address. Kept
  // per manager (their objects live as long as it does), and cleaned of one
  // query that is no longer live each time a new one joins.
  std::set<query_t*> _potential_hint_queries;
  // Aliases whose strings are being expanded (names may come to resolve to
  // aliases after a string was stored, so the strings may refer in a circle).
  std::set<std::string> _expanding_aliases;
};

class query_manager_t {
public:
  query_manager_t();

  // The live query of a string within `context` (null: the default
  // context). A string that does not compile prints
  // "Error: Failed parsing query: '...'" and stops the program.
  query_t* query_for_query_string(std::string const& text, query_t* context = nullptr);
  // Whether the string compiles (its queries are made and kept).
  bool verify_query_string(std::string const& text, query_t* context = nullptr);
  // query_for_query_string with named sets consulted first.
  query_t* query_for_query_format_string(std::string const& text, named_queries_t const& named, query_t* context = nullptr);
  // The aliases an alias uses, in name order.
  std::set<std::string> get_aliases_used_by_alias(std::string const& name);
  // The shared or (and) query over the queries, whatever their order; the
  // union of none is the empty set, the intersection of none the default
  // context.
  query_t* union_of_queries(std::vector<query_t*> const& queries);
  query_t* intersection_of_queries(std::vector<query_t*> const& queries);

  manager_implementation_t& implementation() const { return *_implementation; }
  std::shared_ptr<manager_implementation_t> const& shared_implementation() const { return _implementation; }

private:
  std::shared_ptr<manager_implementation_t> _implementation;
};

} // namespace query
