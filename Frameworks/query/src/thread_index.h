#pragma once
// The thread id of every message the global threading holds, worked out
// from the store's hash columns without building the threading's nodes: a
// process that answers one query about threads (a cold "##thread-id = N")
// then reads three columns and joins ids, instead of threading the whole
// store first.
//
// The answer is the threading's own (reference_threading.h): a message is
// linked to every other message whose Message-ID its parent hashes name, so
// the messages of one hash (those it identifies and those that name it as a
// parent) form one connected group unless they are a single message naming
// itself; cut cycle edges never disconnect. A thread id is the smallest id
// of its connected component. The hashes come from the threading's own
// reader (hashing_handler.h), so both read the columns alike.
//
// Built once over a set of ids, or taken from the thread ids kept on disk
// for them (stored_threads.h). One built from the columns keeps its links
// and can take newly added messages (ids above all it holds) for what a
// build over all of them would give: an import saves the thread ids with
// every save, and building them anew each time grew with the store. It
// follows no other change (its owner, complete_threading.h, drops it when
// the threading is loaded). Main thread only.
#include <foundation/flat_set.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class oracle_manager_t;

namespace ks {

class thread_index_t {
public:
  // `ids` ascending: every id the threading holds.
  thread_index_t(oracle_manager_t& manager, id_set_t ids);
  // From thread ids worked out before (by position in `ids`).
  thread_index_t(id_set_t ids, std::vector<int32_t> thread_ids);
  ~thread_index_t();

  // Takes `added` (ascending, every id above those held) as a build over
  // both would; false, changing nothing, for an index taken from disk or
  // ids that are not all above.
  bool extend(oracle_manager_t& manager, id_set_t const& added);

  bool contains(int32_t id) const { return _ids.contains(id); }
  // The thread id of a held id; `absent` for any other.
  int32_t thread_id(int32_t id, int32_t absent) const;
  // Every held id with the thread id of `id`, ascending; empty when `id` is
  // not held.
  id_set_t thread_of(int32_t id) const;
  id_set_t const& ids() const { return _ids; }
  // By position in ids().
  std::vector<int32_t> const& thread_ids() const { return _thread_ids; }

private:
  struct links_t;
  void assign_thread_ids();

  id_set_t _ids;
  // By position in _ids: the thread id.
  std::vector<int32_t> _thread_ids;
  // The hashes and joined positions of a build from the columns.
  std::unique_ptr<links_t> _links;
};

} // namespace ks
