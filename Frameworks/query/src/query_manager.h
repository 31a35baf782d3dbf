#pragma once
// The front of the query system: it owns every query object and shares
// identical queries, so that a term used by many mailboxes and rules is
// computed once. The store creates one manager, gives it its oracle
// manager before the first query is made, and makes its persistent id sets
// through it.
//
// This holds the sharing, the persistent sets and the removal of deleted
// ids; compiling query strings and the alias table build on it.
//
// Main thread only, like the whole graph.
#include <query/query.h>

#include <store/flat_set.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

class oracle_manager_t;

namespace query {

class persistent_set_query_t;
class set_query_t;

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

  std::vector<std::unique_ptr<query_t>> _owned; // in order of creation: sources first
  std::set<query_t*, identity_less_t> _unique_queries;
  std::set<set_query_t*> _stored_sets;
  ks::flat_set<std::string> _persistent_set_names;
};

class query_manager_t {
public:
  query_manager_t();

  manager_implementation_t& implementation() const { return *_implementation; }
  std::shared_ptr<manager_implementation_t> const& shared_implementation() const { return _implementation; }

private:
  std::shared_ptr<manager_implementation_t> _implementation;
};

} // namespace query
