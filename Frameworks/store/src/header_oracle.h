#pragma once
// A header column ("oracle"): for every body-part id the values of one header
// field or field path, answering both which values an id has and which ids
// have a value, for whole id sets at once. Queries, sorting, threading,
// message lists and rules read headers through columns instead of parsing
// messages.
//
// This is the base of every column kind: the stored column
// (database_header_oracle.h), the derived ones (specifier, shorthand,
// body-part id and message-id hash columns) and the computed ones. It keeps
// the values as slots in one array sorted by id (the values of one id form a
// contiguous run, in insertion order, forgotten slots first), an optional
// reverse map from value text to ids built on first use, the columns derived
// from this one (children), and the change observers with their batching.
//
// The base never owns value bytes: the subclass keeps them at stable
// addresses for as long as slots point at them.
//
// Main thread only, like the whole store; nothing is locked.
#include <store/body_header_string.h>
#include <foundation/flat_set.h>
#include <foundation/function_ref.h>
#include <store/header_options.h>
#include <store/oracle_callback.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace atomic_saving {
class atomic_saving_t;
}
class body_part_relations_t;
class oracle_coalescion_t;

class header_oracle_t {
public:
  using slots_t = std::vector<body_header_string_t>;
  using position_t = slots_t::iterator;
  using range_t = std::pair<position_t, position_t>;

  // Walk callbacks. A slot handed to them is a copy; its bytes stay valid
  // after the call only when the column has_stable_values().
  using predicate_t = ks::function_ref<bool(body_header_string_t const&)>;
  using visitor_t = ks::function_ref<void(body_header_string_t const&)>;
  using value_predicate_t = ks::function_ref<bool(header_string_t const&)>;
  using value_visitor_t = ks::function_ref<void(header_string_t const&)>;
  using hash_function_t = ks::function_ref<void(int32_t id, uint64_t hash)>;
  using id_predicate_t = ks::function_ref<bool(int32_t id)>;
  using id_function_t = ks::function_ref<void(int32_t id)>;

  // `database_path` is the store folder (only stored columns use it).
  header_oracle_t(std::string const& database_path, std::string const& field_name);
  // Frees the base's own containers only: children stay, and nothing is
  // unregistered (the oracle manager destroys all columns together).
  virtual ~header_oracle_t();
  header_oracle_t(header_oracle_t const&) = delete;
  header_oracle_t& operator=(header_oracle_t const&) = delete;

  // ---------------------------------------------------------------------
  // The operations every kind may redefine, with the base behaviour.

  // Appends every distinct value text once (base: reverse-map order).
  virtual void get_unique_values(std::vector<std::string>& out);
  // Base: nothing. Stored and computed columns write here.
  virtual void add_header(int32_t id, std::string const& value);
  // Whether the id has a live value.
  virtual bool exists_header(int32_t id);
  // Base: nothing.
  virtual void clear_header(int32_t id, header::callbacks_type_t callbacks);
  // Base: false.
  virtual bool update_header(int32_t id);
  // The walk: the values of the ids, in ascending id order, under the
  // option bits of header_options.h. Returns true only when
  // apply_stop_when_true is set and a predicate answered true.
  virtual bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options);
  // A caller about to ask about many ids one at a time has their values
  // made here at once first, as a walk of them all would: a column that
  // makes its values as they are read (a derived one) then places them in
  // one pass. Base: nothing.
  virtual void prepare_for_walk(id_set_t const&, header::apply_options_t) { }
  // Message-id hashes; only hash columns answer (the base aborts).
  virtual void apply_to_hash(id_set_t const& ids, hash_function_t function, header::apply_options_t options);
  virtual void apply_to_last_hash(id_set_t const& ids, hash_function_t function, header::apply_options_t options);
  // Lets computed and derived columns fill their slots before a lookup.
  // Every column that uses the base walk defines it; the base aborts.
  virtual void prepare_values_for_msg_ids(id_set_t const& ids);
  // Base: nothing (only stored columns have files).
  virtual void save(atomic_saving::atomic_saving_t& saving);
  // The column on standard error (slots, then the reverse map).
  virtual void dump() const;
  // Drops the values of an id without notifying anyone (base: nothing).
  virtual void silent_forget_header(int32_t id);
  // Reverse lookup: calls `function` for each id holding exactly `value`, in
  // ascending order; only apply_stop_when_true is heeded.
  virtual bool apply_for_msg_ids_for_value(std::string const& value, id_predicate_t function, header::apply_options_t options);
  // Whether that lookup finds every holder of a value among the ids read:
  // true for columns that keep their values in slots (stored ones, and
  // those that keep what they work out); a column that keeps nothing, or
  // keeps its values elsewhere, finds nobody through the base lookup.
  virtual bool finds_ids_by_value() const;
  virtual size_t dump_space_usage();
  virtual std::string get_field_name() const;
  // Whether values change with time (relative dates) and must not be cached.
  virtual bool is_dynamic() const;
  // Whether the bytes a walk hands out outlive the callback. False only for
  // columns that format their values into a scratch buffer.
  virtual bool has_stable_values() const;

  // ---------------------------------------------------------------------
  // Reading

  // The first live value, or no_header_value.
  std::string get_value_for_msg_id(int32_t id);
  bool apply(int32_t id, value_predicate_t predicate, header::apply_options_t options);
  // The same walks with a function that answers nothing. Under
  // apply_stop_when_true they end after the first value reported.
  void apply_no_return(id_set_t const& ids, visitor_t function, header::apply_options_t options);
  void apply_no_return(int32_t id, value_visitor_t function, header::apply_options_t options);

  // Integer columns (sizes, dates, UIDs). A missing, empty or non-numeric
  // value is store corruption (corruption::handle does not return).
  uint32_t get_integer_value_for_msg_id(int32_t id);
  // True for a value of ASCII digits only that fits in 64 bits; reports nothing.
  bool exists_integer_value_for_msg_id(int32_t id);
  // One value per id, in ascending id order, appended to `out`.
  void get_integer_values_for_msg_ids(id_set_t const& ids, std::vector<unsigned>& out);

  // The ids holding exactly `value`; callers must not rely on the order.
  std::vector<int32_t> get_unsorted_msg_ids_for_value(std::string const& value);
  void get_unsorted_msg_ids_for_value(std::string const& value, id_function_t function);

  // The run of slots of an id (possibly empty), and whether it holds a live
  // slot. Consecutive lookups of ascending ids cost close to nothing: each
  // starts from where the previous one ended.
  range_t private_header_map_equal_range(int32_t id);
  bool private_header_map_exists(int32_t id);

  // A number telling columns apart (1, 2, 3 ... in the order first asked);
  // the query graph orders field queries by it.
  int32_t get_unique_id();

  // ---------------------------------------------------------------------
  // Structure and changes

  // Registers a column derived from this one: it gets every forget and
  // change notification of this column. Children are never removed.
  void add_child(header_oracle_t* child);
  std::vector<header_oracle_t*> const& children() const { return _children; }

  // Registers an observer (a callable taking (headers_change_t, ids) or an
  // object with a did_change_headers member). Keep the returned pointer and
  // hand it to remove_callback when you stop watching. Observers are told
  // in the order they came.
  template <typename T>
  std::shared_ptr<oracle_callback_base_t> add_callback(T callback)
  {
    auto wrapped = std::make_shared<oracle_callback_t<T>>(std::move(callback));
    uint64_t const number = ++_last_callback_number;
    _callbacks.emplace(number, wrapped);
    _callback_numbers.emplace(wrapped.get(), number);
    return wrapped;
  }
  void remove_callback(std::shared_ptr<oracle_callback_base_t> const& callback);
  // The observers now, in the order they came.
  std::vector<std::shared_ptr<oracle_callback_base_t>> callbacks() const;
  bool has_callbacks() const { return !_callbacks.empty(); }

  // The values of the id changed: observers hear of it at the end of the
  // batch (or at once outside any coalescing scope), and so do all columns
  // derived from this one.
  void did_change_header(int32_t id);
  // Reports `committing_ids` to every observer (called by did_change_header
  // and by the batch's commit).
  void perform_coalesced_callbacks();
  // Moves the changed ids aside before a batch's callbacks run.
  void swap_pending_ids() { _pending_ids.swap(_committing_ids); }
  id_set_t const& pending_ids() const { return _pending_ids; }
  id_set_t const& committing_ids() const { return _committing_ids; }

  // Drops every value of this column, or of every column derived from it
  // (parents before children).
  void reset_root();
  void reset_children();

  void setup_reverse_map();
  bool reverse_map_ready() const { return _reverse_map_ready; }

  // Set by the oracle manager.
  void set_relations(std::shared_ptr<body_part_relations_t> relations) { _relations = std::move(relations); }
  std::shared_ptr<body_part_relations_t> const& relations() const { return _relations; }
  void set_coalescion(oracle_coalescion_t* coalescion) { _coalescion = coalescion; }
  oracle_coalescion_t* coalescion() const { return _coalescion; }

  std::string const& database_path() const { return _database_path; }
  // A use of the column is coming (a list about to show or sort by it): a
  // column whose slots wait on disk starts reading them on a worker, so
  // that the first read takes them over instead of reading them on the
  // main thread (base: nothing). The values read are the same either way.
  virtual void read_slots_in_background() { }
  // The slots, read in first when the column keeps them on disk.
  slots_t const& entries()
  {
    will_read_slots();
    return _entries;
  }
  // Every live value with each id that holds it, through the reverse map
  // (built first): what lookups by value find, in no order.
  void foreach_value_and_id(ks::function_ref<void(header_string_t const& value, int32_t id)> function);

protected:
  // Slot writers for subclasses.
  //
  // Appends when the id is not below the last slot's id (refilling a
  // forgotten slot of the id first); otherwise parks the value for a later
  // merge_parked_entries.
  void lazy_insert(int32_t id, header_string_t const& value);
  // Fills a forgotten slot of the id: the one at index k - n of its run of k
  // slots (the first when n >= k). Fails when the run starts with a value.
  bool replace(int32_t id, header_string_t const& value, size_t n);
  // Forgets every slot of the range (callers pass whole runs) and returns
  // the end of the range.
  position_t erase(range_t& range);
  // What apply does first: the values of the ids (with
  // apply_all_body_parts, of their parts) are made.
  void prepare_walk(id_set_t const& ids, header::apply_options_t options);
  // Places the parked values: forgotten slots of their id first, the rest
  // merged behind the existing values of each id, in the order produced.
  void merge_parked_entries();
  // Inserts a value behind the existing values of its id.
  void insert_behind_run(int32_t id, header_string_t const& value);
  // The run of an id without cursor (binary search).
  std::pair<size_t, size_t> find_run(int32_t id) const;

  // The bytes the reverse map keeps for a text equal to `text`, when it
  // has one (the map must be built).
  bool find_stored_text(header_string_t const& text, header_string_t& stored) const;

  void reverse_map_add(header_string_t const& value, int32_t id);
  void reverse_map_remove(header_string_t const& value, int32_t id);

  // Called by reset_root after the slots are gone.
  virtual void did_reset_root();
  // Called before the slots are read by anything but the slot writers: a
  // column that keeps its slots on disk until they are needed reads them
  // in here (base: nothing).
  virtual void will_read_slots();
  // Frees the slots and their room, for a column whose values wait on disk
  // (no reverse map, no parked values).
  void release_slots();

  // The walk of one run: reports the run of `lookup` under `report_as`.
  bool apply_run(int32_t lookup, int32_t report_as, bool as_message, predicate_t predicate, header::apply_options_t options);

  slots_t _entries;
  std::vector<body_header_string_t> _parked_entries;

private:
  struct value_hash_t {
    size_t operator()(header_string_t const& value) const noexcept;
  };
  struct value_equal_t {
    bool operator()(header_string_t const& lhs, header_string_t const& rhs) const noexcept;
  };
  // The ids of one value text. Most texts belong to one id, which is kept
  // without an allocation of its own.
  class value_ids_t {
  public:
    void insert(int32_t id);
    // True when no id is left.
    bool erase(int32_t id);
    template <typename F>
    bool for_each(F&& function) const; // ascending; stops when `function` answers true
    id_set_t to_set() const;

  private:
    int32_t _single = 0;
    bool _has_single = false;
    std::unique_ptr<id_set_t> _many;
  };
  using reverse_map_t = std::unordered_map<header_string_t, value_ids_t, value_hash_t, value_equal_t>;

  // The index of the first slot whose id is not below `id`, searching
  // forward from `hint` when the id lies there.
  size_t seek(size_t hint, int32_t id) const;

  bool _reverse_map_ready = false;
  id_set_t _pending_ids;
  id_set_t _committing_ids;
  size_t _exists_cursor = 0;
  size_t _range_cursor = 0;
  reverse_map_t _reverse_map;
  std::shared_ptr<body_part_relations_t> _relations;
  std::string _database_path;
  std::string _field_name;
  int32_t _unique_id = 0;
  std::vector<header_oracle_t*> _children;
  // The observers by the number each was given as it came, and the number
  // of each: a column may have one per mailbox (tens of thousands), and
  // each is found, to be told or taken away, without a look through all.
  std::map<uint64_t, std::shared_ptr<oracle_callback_base_t>> _callbacks;
  std::unordered_map<oracle_callback_base_t const*, uint64_t> _callback_numbers;
  uint64_t _last_callback_number = 0;
  oracle_coalescion_t* _coalescion = nullptr;

};
