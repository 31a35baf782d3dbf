#pragma once
// The transient column "##thread-id": for every message of the global
// threading (reference_threading.h) its thread id, the smallest message id
// of its thread, as decimal text. A lookup by value finds the whole thread
// of the message with that id, so a query for "##thread-id" equal to any
// message's id finds that message's thread.
//
// It stores nothing and is never saved: the values are the threading's. The
// threading tells the column's watchers (update_header) of every stored
// message whose thread id changed.
//
// Values are formatted into one shared buffer: a walk's callback must copy
// what it keeps. Main thread only.
#include <store/header_oracle.h>

#include <cstdint>
#include <string>
#include <string_view>

class complete_threading_t;
namespace ks {
class reference_threading_t;
}

class thread_id_header_oracle_t : public header_oracle_t {
public:
  // Reads ask the owner: thread ids come from its thread index until its
  // threading is loaded (thread_index.h); the list of distinct values loads
  // it.
  thread_id_header_oracle_t(std::string const& database_path, complete_threading_t* owner);
  ~thread_id_header_oracle_t() override;

  // Null when the owner goes away before the column.
  void set_owner(complete_threading_t* owner) { _owner = owner; }

  // Tells the watchers that the id's value changed; true.
  bool update_header(int32_t id) override;
  // One value per id. An id the threading does not hold (yet: messages
  // added in a scope reach it when the scope ends) has none.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  using header_oracle_t::apply;
  bool exists_header(int32_t id) override;
  // The whole thread of the message whose id the value's leading digits
  // name, ascending; nothing when that message is not in the threading.
  bool apply_for_msg_ids_for_value(std::string const& value, id_predicate_t function, header::apply_options_t options) override;
  bool finds_ids_by_value() const override { return true; }
  // The ids whose value equals `value` (byte for byte; digits know no
  // case): the thread of the message with that id when it is the first of
  // its thread, else none. No value is anything but a thread id's decimal
  // text, so no other text finds anything.
  id_set_t ids_with_value(std::string_view value);
  // Values need no preparing.
  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void silent_forget_header(int32_t id) override;
  void get_unique_values(std::vector<std::string>& out) override;
  size_t dump_space_usage() override;
  bool has_stable_values() const override;

private:
  ks::reference_threading_t* threading() const;

  complete_threading_t* _owner;
  char _buffer[32];
};
