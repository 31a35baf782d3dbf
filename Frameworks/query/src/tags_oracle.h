#pragma once
// The computed column "##tags": of a message's "#flags" the keywords that
// belong to tags of the tag list, in tag-list order and in the spelling
// found in "#flags", joined by spaces; no value when there are none.
//
// The column is derived from "#flags": a change of a message's flags drops
// its value and tells this column's watchers. A change of the tag list
// itself does not: values computed before stay until the message's flags
// change or the store drops the column's values.
#include <store/virtual_string_oracle.h>

class controller_t;

class tags_oracle_t : public virtual_string_oracle_t {
public:
  // Registers as a child of the store's "#flags" column.
  tags_oracle_t(std::string const& database_path, controller_t* controller);

  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void dump() const override;

private:
  controller_t* _controller;
  header_oracle_t* _flags_oracle;
};
