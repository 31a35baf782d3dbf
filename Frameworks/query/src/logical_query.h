#pragma once
// A logical query joins its subqueries with and, or or xor, or takes a
// context's messages that none of its subqueries holds (not, the form of
// negated sets). It keeps its result up to date from the change sets of
// the subqueries that changed, testing only the ids they added or removed.
#include <query/query.h>

#include <cstdint>
#include <string>
#include <vector>

namespace query {

enum LogicalType : int32_t {
  logical_and = 0,
  logical_or = 1,
  logical_xor = 2,
  logical_not = 3, // the context minus the union of the subqueries
};

class logical_query_t : public query_t {
public:
  // Subqueries are kept as normalized_subqueries gives them (they must
  // have their global ids). The not kind needs a context.
  logical_query_t(std::vector<query_t*> subqueries, LogicalType type, query_t* context);

  // In ascending global id without repeats; for xor, members that occur
  // an even number of times are dropped and the others kept once, since
  // equal members of an xor cancel each other (possibly leaving none).
  static std::vector<query_t*> normalized_subqueries(std::vector<query_t*> subqueries, LogicalType type);

  void init() override;
  bool same_title_prefix(std::string const& prefix) const override;
  using query_t::title;
  std::string title(bool flag, std::string& prefix) const override;
  // By type, number of subqueries, their global ids, then the context's
  // (none first).
  bool blindly_less_than(query_t const& other) const override;
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  // "(a and b)", "!(a or b)"
  std::string derive_query_string() const override;
  void perform_full_query(id_set_t& result) override;
  // The union of the members' (and the context's) bounds.
  bool change_bound(id_set_t& ids, int depth) const override;
  // For an "and" without context: an indexed equality member other than
  // `source` (every message gained or lost through `source` is in it).
  query_t* routing_guard(query_t const* source) const override;

  // Whether one id belongs to the result, from the subqueries' (and the
  // context's) current results.
  bool include(int32_t id) const;

  std::vector<query_t*> const& subqueries() const { return _subqueries; }
  LogicalType type() const { return _type; }
  query_t* context() const { return _context; }

private:
  std::vector<query_t*> _subqueries;
  LogicalType _type;
  query_t* _context;
};

// The word between two parts of a combination (" and ", " or ", " xor ").
char const* joining_word(LogicalType type);

} // namespace query
