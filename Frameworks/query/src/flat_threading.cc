/*
 * Tells the sorting of each new message before attaching the whole batch under the null parent,
 * the top level; removal needs nothing beyond the base class's walk.
 */
#include "flat_threading.h"

#include <platform/main_thread.h>

namespace ks {

bool flat_threading_t::add_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<threading_node_t*> batch;
  batch.reserve(ids.size());
  foreach_new_message_node(ids, [&](threading_node_t* node) {
    batch.push_back(node);
    update_sorting_with_added_message(nullptr, node->msg_id);
  });
  add_children(nullptr, batch);
  return true;
}

bool flat_threading_t::remove_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  foreach_deleted_message_node(ids, [](threading_node_t*) { });
  return true;
}

} // namespace ks
