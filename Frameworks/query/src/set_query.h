#pragma once
// Sets: queries whose ids their owner puts in and takes out (the store's
// message and body-part lists, selections, temporary lists handed to
// filters). They are never computed; a change is recorded as a pending
// change of the set and propagated like any other.
//
// Within one coalescing scope the changes of a set add up: the pending
// change is always the difference between the set as it was when the
// scope began and the set as the last change left it, so an id added and
// removed again in one scope ends up untouched.
#include <query/query.h>

#include <string>

namespace query {

class set_query_t : public query_t {
public:
  set_query_t(oracle_manager_t* manager, std::string name);

  void init() override { }
  // By name, in byte order.
  bool blindly_less_than(query_t const& other) const override;
  // A set reached by a propagation already holds its pending change.
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  // The name itself.
  std::string derive_query_string() const override;
  // A set cannot be computed.
  void perform_full_query(id_set_t& result) override;
  // Ids already in (or not in) the set change nothing and call nobody.
  void add_remove_msg_ids(id_set_t const& added, id_set_t const& removed, change_msg_ids_type_t kind) override;

  // Empties the set (which must be live).
  virtual void clear_msg_ids(change_msg_ids_type_t kind);
  // Makes the ids the set's content.
  virtual void set_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind);

  std::string const& name() const { return _name; }
  oracle_manager_t* oracle_manager() const { return _oracle_manager; }

protected:
  bool holds_own_ids() const override { return true; }
  // Whether several changes in one scope are expected (else invariant
  // checks warn about them).
  virtual bool allows_multiple_updates() const { return false; }
  // Records (added, removed) as the pending change: queues the set with
  // callbacks, or propagates it silently at once.
  void record_change(id_set_t added, id_set_t removed, change_msg_ids_type_t kind, char const* name);

private:
  oracle_manager_t* _oracle_manager;
  std::string _name;
};

// Filled by its user, usually with set_msg_ids_now.
class temporary_set_query_t : public set_query_t {
public:
  using set_query_t::set_query_t;
};

// Always live from its global id on; its name ends with ":set".
class partition_set_query_t : public set_query_t {
public:
  using set_query_t::set_query_t;

protected:
  bool always_live() const override { return true; }
};

} // namespace query
