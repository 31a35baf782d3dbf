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
// Only the instance for unsigned 32-bit values exists. Main thread only.
#include <store/flat_set.h>

#include <cstdint>
#include <map>
#include <string>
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
  // duplicates within one mailbox keep the smallest id, with a warning.
  values_map_t(query_t& query, database_header_oracle_t& source_oracle, database_header_oracle_t& value_oracle);
  ~values_map_t();
  values_map_t(values_map_t const&) = delete;
  values_map_t& operator=(values_map_t const&) = delete;

  // `ids` ascending; the n-th value belongs to the n-th id. False (nothing
  // changed) when the lengths differ; a value the mailbox already holds is a
  // broken invariant and stops the program.
  bool did_add_msg_ids(std::string const& mailbox, id_set_t const& ids, std::vector<V> const& values);
  // False with nothing changed when a value is missing.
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
  table_t const* primary_map() const { return _primary_map; }
  std::string const& primary_value() const { return _primary_value; }

  tables_t const& values() const { return _values; }
  size_t mailbox_size(std::string const& mailbox) const;

private:
  tables_t build_from_store(bool for_verification);

  query_t& _query;
  database_header_oracle_t& _source_oracle;
  database_header_oracle_t& _value_oracle;
  std::string _primary_value;
  tables_t _values;
  table_t* _primary_map = nullptr;
};

extern template class values_map_t<uint32_t>;

} // namespace query
