#pragma once
// "##filename_extension": the extension of a part's file name with its full
// stop and its case (".PDF"), else the usual extension of its content type
// (".jpg"), else ".bin".
//
// It has no input column: a value stays until update_header drops it.
#include <store/virtual_string_oracle.h>

class oracle_manager_t;

class filename_extension_oracle_t : public virtual_string_oracle_t {
public:
  filename_extension_oracle_t(std::string const& database_path, oracle_manager_t* manager);

  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void dump() const override;

private:
  header_oracle_t* _filename;
  header_oracle_t* _type;
  header_oracle_t* _subtype;
};
