#pragma once
// The propagation of changes through the live query graph, and what ties
// it to the store's coalescer (store/coalescer.h).
//
// execute_for_sentinels sorts the changed queries by global id, counts for
// every live query reachable from them how many changed sources (and
// sentinel registrations) must reach it, and then visits the sentinels: a
// query computes its change when its last changed source arrives, so each
// affected query is computed exactly once per propagation, after all of its
// sources. Change sets live until the query and every live target visited
// from it have finished, so targets can read their sources' sets. A source
// with a router (target_routing.h) counts and visits only the targets its
// change can touch; the others are not reached through it.
//
// Main thread only.
#include <query/query.h>

#include <cstdint>
#include <vector>

namespace query {

// Propagates the pending changes of the sentinels; a null coalescer means a
// silent propagation (no callback of any kind).
void execute_for_sentinels(std::vector<query_t*>& sentinels, query_coalescing_t* coalescer);

// Installs the graph's hooks on the store's coalescer (every query does so
// when it is made; installing twice changes nothing).
void install_graph_hooks();

// Sums of all dependency counts and of all target visit counts; both are
// zero whenever no propagation runs.
extern uint64_t global_source_visit_count;
extern uint64_t global_target_visit_count;
// The next global id (starts at 1).
extern uint64_t global_id_count;

// The user default "KsDebugUIDVALIDITY", read once per process: the UID
// value maps of the accounts switch on their debug output with it.
bool debug_uid_values();

} // namespace query
