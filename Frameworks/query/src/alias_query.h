#pragma once
// An alias: a named pointer to another query ("$Inbox" standing for the
// query its owner defines). It has no result of its own; its result and
// change sets are its target's. Pointing it elsewhere reports the
// difference of the two results to everything built on it.
#include <query/query.h>

#include <string>

namespace query {

class alias_query_t : public query_t {
public:
  alias_query_t(oracle_manager_t* manager, std::string name, query_t* target);

  void init() override;
  bool inherits_current_set() const override { return true; }
  // By name, in byte order.
  bool blindly_less_than(query_t const& other) const override;
  void compute_changed_msg_ids(id_set_ptr_t&, id_set_ptr_t&) override { }
  // "$" name
  std::string derive_query_string() const override;
  void perform_full_query(id_set_t&) override { }

  // Points the alias at another query; a live alias reports the difference
  // of the two results (with callbacks).
  void set_query(query_t* target);

  std::string const& name() const { return _name; }
  query_t* target() const { return _target; }

private:
  oracle_manager_t* _oracle_manager;
  std::string _name;
  query_t* _target;
};

} // namespace query
