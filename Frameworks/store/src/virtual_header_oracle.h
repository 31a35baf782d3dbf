#pragma once
// The base of computed columns that keep no slots: the subclass works out a
// value per id when a reader asks (prepare_values_for_msg_ids) and hands it
// out through value_for_msg_id. Values are kept in memory only and dropped
// when an input of the id changes.
//
// Main thread only.
#include <store/header_oracle.h>

#include <cstdint>
#include <string>

class virtual_header_oracle_t : public header_oracle_t {
public:
  using header_oracle_t::header_oracle_t;
  using header_oracle_t::apply;

  // Computes the ids not yet known, then reports one value per id. Only
  // apply_missing and apply_stop_when_true have an effect.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  // Drops the id's value; tells the watchers when there was one.
  bool update_header(int32_t id) override;
  size_t dump_space_usage() override { return 0; }

  // The value of an id prepared before (no_header_value: none).
  virtual std::string const& value_for_msg_id(int32_t id) = 0;
  // Drops an id's value without telling anyone; whether there was one.
  virtual bool silent_clear_header(int32_t id) = 0;
};
