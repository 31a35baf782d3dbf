#pragma once
// A column whose value is a format string expanded with the first value of
// each field it names ("$subject by ${from.name}"), for the shorthands that
// define one. A field without a value is undefined in the expansion, so the
// format string's own fallbacks decide.
//
// It is a child of every column it reads: a changed input drops the value.
#include <store/virtual_string_oracle.h>

#include <memory>
#include <vector>

class oracle_manager_t;
namespace format_string {
class format_string_t;
}

class format_string_oracle_t : public virtual_string_oracle_t {
public:
  format_string_oracle_t(std::string const& database_path, std::string const& field_name, std::string const& format_text, oracle_manager_t* manager);
  ~format_string_oracle_t() override;

  void prepare_values_for_msg_ids(id_set_t const& ids) override;

private:
  std::unique_ptr<format_string::format_string_t> _format;
  std::vector<header_oracle_t*> _variable_columns;
  // The variable each column answers, beside it.
  std::vector<std::string> _variable_names;
};
