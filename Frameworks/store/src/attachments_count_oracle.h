#pragma once
// "#attachments-count": how many attachments a body part holds, counting
// every part below it. Text bodies (also as alternatives) count nothing,
// every other leaf counts one, and the wrappers of signed and encrypted
// structures count what they wrap.
//
// A count depends on the content types of every part below the id: a
// change of a subpart's type drops the counts of the subpart and of every
// part above it, and tells this column's watchers about all of them.
#include <store/virtual_header_oracle.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class oracle_manager_t;
class oracle_callback_base_t;

class attachments_count_oracle_t : public virtual_header_oracle_t {
public:
  // Registers as a child (and a watcher) of "content-type.type" and
  // "content-type.subtype".
  attachments_count_oracle_t(std::string const& database_path, std::string const& field_name, oracle_manager_t* manager);

  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  std::string const& value_for_msg_id(int32_t id) override;
  bool silent_clear_header(int32_t id) override;
  void silent_forget_header(int32_t id) override;
  void dump() const override;

private:
  struct tree_t;
  unsigned count_in_body_part(int32_t id, tree_t const& tree, unsigned depth);
  // The ids above `id` whose count was dropped, for the next report.
  void forget_ancestors(int32_t id);
  void report_ancestors(id_set_t const& ids);

  std::map<int32_t, unsigned> _counts;
  std::vector<std::string> _number_texts;
  oracle_manager_t* _manager;
  header_oracle_t* _type;
  header_oracle_t* _subtype;
  header_oracle_t* _disposition;
  id_set_t _dropped_ancestors;
  std::shared_ptr<oracle_callback_base_t> _type_watch;
  std::shared_ptr<oracle_callback_base_t> _subtype_watch;
};
