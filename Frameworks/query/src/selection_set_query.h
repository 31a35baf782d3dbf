#pragma once
// The selection of a message list: a set that stays a subset of its
// collection (the list's query) and may follow a selection source (ids it
// gains are selected, ids it loses are deselected). When the collection
// loses every selected message, the next-message block names the message
// to select instead, in the same propagation.
#include <query/set_query.h>

#include <functional>
#include <string>

namespace query {

class selection_set_query_t : public set_query_t {
public:
  // (reference id, the ids the collection lost) -> the id to select, 0 for none.
  using next_message_block_t = std::function<int32_t(int32_t reference, id_set_ptr_t const& removed)>;

  selection_set_query_t(oracle_manager_t* manager, std::string name);
  // Unlinks the selection source and the collection.
  ~selection_set_query_t() override;

  // Replaces the collection (a source); a live selection then drops the ids
  // the new collection lacks (all of them without a collection).
  void set_collection_query(query_t* collection);
  // Replaces the selection source (a source; null for none).
  void set_selection_source(query_t* source);
  void set_next_message_block(next_message_block_t block) { _next_message_block = std::move(block); }

  // Adds only the ids the collection holds (hides the base operation).
  void add_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind);
  // Selects the ids the collection holds; the first newly selected one
  // becomes the reference of the next-message block.
  void set_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind) override;
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  void did_dispatch_changed_msg_ids(query_coalescing_t* coalescer) override;

  // Set and unset by the interface together with replace_source (or
  // through set_selection_source).
  query_t* selection_source = nullptr;

  query_t* collection_query() const { return _collection; }
  int32_t last_chosen_id() const { return _last_chosen_id; }

private:
  void follow_selection_source(id_set_t const& current, id_set_t& added, id_set_t& removed);
  void follow_collection(id_set_t const& current, id_set_t& added, id_set_t& removed);

  query_t* _collection = nullptr;
  next_message_block_t _next_message_block;
  int32_t _last_chosen_id = 0;
};

} // namespace query
