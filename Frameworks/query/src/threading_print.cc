// The diagnostic dump of a threading: one line per message, indented by
// depth, with the message's values read from the store's columns.
#include "threading.h"

#include <platform/main_thread.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/header_format_string.h>
#include <VezMIME/values_data_source.h>

namespace ks {
namespace {

// The values of one stored message, straight from its columns.
class column_values_t : public values_data_source_t {
public:
  column_values_t(oracle_manager_t& manager, int32_t id) : _manager(manager), _id(id) { }

  using values_data_source_t::get_values_for_key;
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const*) const override
  {
    std::vector<std::string> values;
    _manager.oracle_for_field_path(path)->apply_no_return(_id, [&](header_string_t const& value) {
      values.push_back(value.to_string());
    }, 0);
    return values;
  }

private:
  oracle_manager_t& _manager;
  int32_t _id;
};

} // namespace

void threading_t::print(std::string const& format, FILE* output, int32_t root_id, int)
{
  KS_MAIN_THREAD_ONLY();
  header_format_string_t const line(format);
  threading_node_t* start = nullptr;
  if(root_id == kMsgRootID)
    std::fprintf(output, "Dumping entire tree (%zu messages)\n", _live_count);
  else
    start = msg_node_of(root_id);
  foreach_tree_node(start, [&](size_t depth, threading_node_t* node, bool&, bool&) {
    column_values_t const values(_oracle_manager, node->msg_id);
    std::string const text = line.expand({}, values);
    std::fprintf(output, "%*s%s (expanded: %d)\n", int(depth), "", text.c_str(), _expanded.contains(node->msg_id) ? 1 : 0);
  });
}

} // namespace ks
