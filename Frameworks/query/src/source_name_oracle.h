#pragma once
// "#source-name" and "#old-source-name": the display name of a message's
// (previous) mailbox source, as the controller names it: its IMAP account's
// name, "Unknown" for a server no account serves, "Local" otherwise.
//
// A child of the source column: a moved message gets its name again.
#include <store/virtual_string_oracle.h>

class controller_t;

class source_name_oracle_t : public virtual_string_oracle_t {
public:
  // The field name is `source_field` + "-name".
  source_name_oracle_t(std::string const& database_path, std::string const& source_field, controller_t* controller);

  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void dump() const override;

private:
  controller_t* _controller;
  header_oracle_t* _source;
};
