#pragma once
// A map of values kept in step with a query's message set: for every
// "mailbox" text (the value of one column) a table from value (the value of a
// second column) to message id. The IMAP accounts keep their UIDs in it so
// that synchronisation can answer "which message is UID n of this mailbox"
// without touching the store.
//
// It is built once from the store and then kept in step by its owner's
// explicit reports (did_add_msg_ids, did_remove_msg_ids, rename); it does not
// watch the columns. verify_values compares it with a map rebuilt from the
// store.
//
// Each table is a sorted array of (value, id) pairs so that a lookup is a
// bisection and a mailbox's values can be walked in order. One mailbox is
// "primary": the per-value questions look only at its table, which is held
// by pointer so that the synchronisation loop does not look it up each time.
//
// Adds and removals are not written into the sorted array one by one (each
// would move the array's tail, so moving n messages out of a mailbox one
// call at a time would cost n times the table): they are held beside the
// table, where the per-value questions see them at once, and merged into
// it in one pass when the table is next read as a whole (primary_map,
// values, verification, renames). A batch of k changes to a table of n
// entries thus costs O(k log k + n), however it is reported. A batch that
// lands near the table's end while nothing is held (new messages, whose
// UIDs are the highest) goes straight in: held, it would make every later
// question ask the held changes too.
//
// Only the instance for unsigned 32-bit values exists. Main thread only.
#include <foundation/flat_set.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class database_header_oracle_t;

namespace query {

class query_t;

template <typename V>
class values_map_t {
public:
  using entry_t = std::pair<V, int32_t>;
  // Ascending by value; a value occurs at most once.
  using table_t = std::vector<entry_t>;
  using tables_t = std::map<std::string, table_t>;

  // Builds the tables from the query's current set. Values that are not
  // decimal numbers of the value type and members without a value in either
  // column are store corruption (corruption::handle does not return);
  // duplicates within one mailbox keep the smallest id, with a warning. The
  // other ids of such a value are remembered beside the table: a removal
  // naming one of them drops it and leaves the value to the id that holds
  // it, and a removal of that id hands the value to the smallest one left,
  // as a build from the store would.
  values_map_t(query_t& query, database_header_oracle_t& source_oracle, database_header_oracle_t& value_oracle);
  ~values_map_t();
  values_map_t(values_map_t const&) = delete;
  values_map_t& operator=(values_map_t const&) = delete;

  // `ids` ascending; the n-th value belongs to the n-th id. False (nothing
  // changed) when the lengths differ; a value the mailbox already holds is a
  // broken invariant and stops the program.
  bool did_add_msg_ids(std::string const& mailbox, id_set_t const& ids, std::vector<V> const& values);
  // The values in any order. False with nothing changed when a value is
  // missing or named twice, or when the lengths differ. A value held by
  // duplicates from the build is taken out for the ids given (named twice
  // when both go), with a warning.
  bool did_remove_msg_ids(std::string const& mailbox, id_set_t const& ids, std::vector<V> const& values);
  // Compares the whole map (not only `mailbox`) with one rebuilt from the
  // store and writes the differences; with `stop`, a difference stops the
  // program.
  bool verify_values(std::string const& mailbox, bool stop);
  // The empty text makes no mailbox primary.
  void set_primary_value(std::string const& mailbox);
  void rename(std::string const& old_mailbox, std::string const& new_mailbox);
  // Drops a mailbox's table (a mailbox deleted locally).
  void remove_mailbox(std::string const& mailbox);

  // Questions about the primary table; false, 0 or nothing without one.
  bool contains(V value) const;
  int32_t msg_id_for_value(V value) const;
  // The primary table with every change merged in.
  table_t const* primary_map() const;
  std::string const& primary_value() const { return _primary_value; }

  // Every table with every change merged in.
  tables_t const& values() const;
  size_t mailbox_size(std::string const& mailbox) const;

  // Table entries written while merging held changes since the map was
  // built: the work the reports cost, for tests and benchmarks.
  size_t merged_entries() const { return _merged_entries; }

private:
  // Changes of one table not merged into it yet. `added` holds values the
  // table lacks or has in `removed` (a value removed and added again);
  // `removed` holds only values of the table.
  struct pending_t {
    std::unordered_map<V, int32_t> added;
    std::unordered_set<V> removed;
    bool empty() const { return added.empty() && removed.empty(); }
  };

  tables_t build_from_store(bool for_verification);
  // The removals of `values` that duplicates from the build hold, for the
  // ids among `ids` that hold them; those ids and values leave both lists.
  void remove_duplicates(std::string const& mailbox, std::vector<int32_t>& ids, std::vector<V>& values);
  // The id of `value` in a table and its held changes. With `hint` (a
  // position in the table, any) the search starts there when the value is
  // not below that entry's, and the hint is left where the value was
  // looked for: a synchronisation asks UID after UID in ascending order,
  // and each answer is then a few entries on from the last instead of a
  // bisection of the whole table.
  static std::optional<int32_t> find_id(table_t const& table, pending_t const* pending, V value, size_t* hint = nullptr);
  void merge(table_t& table, pending_t& pending) const;
  void merge_mailbox(std::string const& mailbox) const;
  void merge_all() const;

  query_t& _query;
  database_header_oracle_t& _source_oracle;
  database_header_oracle_t& _value_oracle;
  std::string _primary_value;
  // Merging on a read leaves what the map holds unchanged: the const
  // questions may do it.
  mutable tables_t _values;
  mutable std::map<std::string, pending_t> _pending;
  table_t* _primary_map = nullptr;
  pending_t* _primary_pending = nullptr;
  mutable size_t _primary_hint = 0;
  mutable size_t _merged_entries = 0;
  // Per mailbox: value → the ids beside the one the table holds, from the
  // build. Empty unless the store held duplicates.
  std::map<std::string, std::multimap<V, int32_t>> _duplicates;
};

extern template class values_map_t<uint32_t>;

} // namespace query
