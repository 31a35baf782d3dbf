#pragma once
// The base of computed string columns: one value per id, worked out by the
// subclass when a reader first asks for the id, kept in memory, never saved,
// and dropped when an input of the id changes (the subclass registers as a
// child of its input columns, so their forgets and changes reach it).
//
// Subclasses fill `values` in prepare_values_for_msg_ids: afterwards every id
// they were given has an entry; no_header_value records "computed, no value".
//
// Main thread only.
#include <store/header_oracle.h>

#include <cstdint>
#include <map>
#include <string>

class virtual_string_oracle_t : public header_oracle_t {
public:
  using header_oracle_t::header_oracle_t;
  using header_oracle_t::apply;

  // Computes the ids not yet known, then reports one value per id. Only
  // apply_missing and apply_stop_when_true have an effect: each id has one
  // value, and it is the id's own.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  // Drops the id's value; tells the column's watchers (and children) when
  // there was one, and answers whether there was.
  bool update_header(int32_t id) override;
  // Drops the id's value here and in every derived column, telling nobody.
  void silent_forget_header(int32_t id) override;
  void prepare_values_for_msg_ids(id_set_t const& ids) override = 0;
  void get_unique_values(std::vector<std::string>& out) override;
  size_t dump_space_usage() override;

  std::map<int32_t, std::string> const& computed_values() const { return values; }

protected:
  void did_reset_root() override;

  std::map<int32_t, std::string> values;
};
