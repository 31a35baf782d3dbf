#include "propagation.h"
#include "target_routing.h"

#include <store/coalescer_log.h>

#include <foundation/application.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <random>

namespace query {

uint64_t global_source_visit_count = 0;
uint64_t global_target_visit_count = 0;
uint64_t global_id_count = 1;

namespace {

void deliver_callbacks(query_t* query, callback_data_t& data)
{
  query->perform_deferred_callbacks(data);
}

// Adds one expected arrival to a query; true when it was not expected yet.
bool expect_arrival(query_t* query)
{
  ++global_source_visit_count;
  return query->dependency_count_increment() == 1;
}

} // namespace

void install_graph_hooks()
{
  if(graph_hooks().execute_for_sentinels != &execute_for_sentinels)
    set_graph_hooks({ &execute_for_sentinels, &deliver_callbacks });
}

void execute_for_sentinels(std::vector<query_t*>& sentinels, query_coalescing_t* coalescer)
{
  if(vez::invariant_mode_enabled())
  {
    // No caller may come to depend on the order in which it queued changes.
    static std::mt19937 generator{ std::random_device{}() };
    std::shuffle(sentinels.begin(), sentinels.end(), generator);
  }
  // A flip queues one sentinel (and stable_sort allocates).
  if(sentinels.size() > 1)
    std::stable_sort(sentinels.begin(), sentinels.end(), less_than_unique());

  // A query that stopped being live after it queued its change has no
  // result to change and nobody to tell: its change is dropped.
  std::vector<query_t*> live;
  live.reserve(sentinels.size());
  for(query_t* sentinel : sentinels)
  {
    if(sentinel->is_live())
      live.push_back(sentinel);
    else
      sentinel->drop_pending_change();
  }

  // Count, breadth first, one arrival per sentinel registration and per live
  // edge of the reached part of the graph.
  std::vector<query_t*> work;
  for(query_t* sentinel : live)
  {
    if(expect_arrival(sentinel))
      work.push_back(sentinel);
  }
  auto reach = [&](query_t* target) {
    if(target->is_live() && expect_arrival(target))
      work.push_back(target);
  };
  for(size_t i = 0; i < work.size(); ++i)
  {
    query_t* const query = work[i];
    target_router_t* const router = query->router();
    if(router && router->select(*query))
    {
      for(query_t* target : router->others())
        reach(target);
      for(query_t* target : router->selected())
        reach(target);
      continue;
    }
    for(query_t* target : query->targets())
      reach(target);
  }

  for(query_t* sentinel : live)
    sentinel->did_change_msg_ids(coalescer);

  if(global_source_visit_count != 0 || global_target_visit_count != 0)
    fatal_failed_invariant(text::format("Fatal: Issue with total dependency count (%zu/%zu)",
      size_t(global_source_visit_count), size_t(global_target_visit_count)));
}

bool debug_uid_values()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugUIDVALIDITY");
  return enabled;
}

} // namespace query
