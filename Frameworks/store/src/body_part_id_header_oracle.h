#pragma once
// The column "#body-part-id": every id has exactly one value, itself in
// decimal, also an id the store does not know. Nothing is stored; the value
// is written into a scratch buffer that is valid only during the callback.
#include <store/header_oracle.h>

#include <string>

class body_part_id_header_oracle_t : public header_oracle_t {
public:
  explicit body_part_id_header_oracle_t(std::string const& database_path);
  ~body_part_id_header_oracle_t() override;

  // Only apply_stop_when_true has an effect.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  using header_oracle_t::apply;
  // The one id a value names: its decimal text without sign or leading
  // zero; any other text names none.
  bool apply_for_msg_ids_for_value(std::string const& value, id_predicate_t function, header::apply_options_t options) override;
  bool finds_ids_by_value() const override { return true; }
  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void silent_forget_header(int32_t id) override;
  size_t dump_space_usage() override;
  bool has_stable_values() const override;
};
