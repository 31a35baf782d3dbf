#pragma once
// Queues: where work runs.
// - A serial queue runs its blocks one at a time in the order they were given
//   (on some worker thread; never two at once).
// - A concurrent queue, and each of the global queues, starts its blocks in order
//   but runs them side by side on the worker pool (see dispatch_pool.h).
// - The main queue runs its blocks one at a time on the main thread, whenever
//   the main loop turns (see main_loop.h).
//
// sync() runs a block on the calling thread once the queue has let it in, as
// the system's own dispatch library does, and returns when it is done:
// - on a serial queue the block waits its turn behind everything queued before;
// - a block that asks for sync() onto a queue that the calling thread is already
//   working for (directly or through nested sync calls) runs at once, inline,
//   instead of deadlocking. It then does not wait for blocks queued behind the
//   running one: the caller already holds the queue;
// - sync() onto the main queue from the main thread runs inline; from another
//   thread it runs the block on the main thread at the main loop's next turn and
//   waits for it.
//
// Blocks must not throw: one that does ends the process with a "Fatal: " line
// (dispatch_block.h), so no queue is ever left held by an exception.
//
// The quality-of-service classes of the desktop platform are accepted: they pick
// the worker priority of a queue and are otherwise ignored.
//
// The main thread is the thread the process started on; the store, queries and
// the rest of the core are used from there only. A serial queue takes a worker
// from the pool while it has work and hands it back after 64 blocks.
#include "dispatch_pool.h"
#include "dispatch_time.h"
#include "dispatch_work_item.h"

#include <memory>
#include <string>

namespace vez::dispatch {

class group_t;
class queue_t;
namespace detail {
class queue_scope_t;
}

// The values are the platform's own, so callers may keep using its numbers.
enum qos_class_t : unsigned {
  qos_unspecified = 0x00,
  qos_background = 0x09,
  qos_utility = 0x11,
  qos_default = 0x15,
  qos_user_initiated = 0x19,
  qos_user_interactive = 0x21,
};

priority_t priority_of(qos_class_t qos);

class queue_t {
public:
  enum class kind_t { serial, concurrent, main };

  // An empty handle: work given to it is refused with a diagnostic.
  queue_t() = default;

  static queue_t serial(std::string label, qos_class_t qos = qos_default);
  static queue_t concurrent(std::string label, qos_class_t qos = qos_default);

  explicit operator bool() const { return _impl != nullptr; }
  std::string const& label() const;
  kind_t kind() const;

  void async(block_t block) const;
  // Enters the group now and leaves it when the block has run.
  void async(group_t const& group, block_t block) const;
  void sync(block_t block) const;
  // Runs the block on this queue once the deadline is due; the returned item
  // cancels it. Deadlines are measured on <platform/clock.h>.
  work_item_t after(deadline_t const& deadline, block_t block) const;
  // Schedules an item made by the caller; an item that was cancelled meanwhile,
  // or that runs elsewhere first, is not run again.
  void after(deadline_t const& deadline, work_item_t const& item) const;

  // True while the calling thread runs work of this queue (for the main queue:
  // while on the main thread).
  bool is_current() const;

  friend bool operator==(queue_t const&, queue_t const&) = default;

  struct impl_t;

private:
  explicit queue_t(std::shared_ptr<impl_t> impl) : _impl(std::move(impl)) {}
  friend queue_t main_queue();
  friend queue_t global_queue(priority_t);
  friend class detail::queue_scope_t;
  std::shared_ptr<impl_t> _impl;
};

queue_t main_queue();
queue_t global_queue(priority_t priority = priority_t::normal);
queue_t global_queue(qos_class_t qos);

// The thread the process started on; the main queue's blocks run there.
bool is_main_thread();

// The label of the innermost queue the calling thread works for: "main" on the
// main thread outside any other queue, empty on a thread of our own.
std::string current_queue_label();

namespace detail {

// One queue the calling thread works for, and the one it works for around it:
// the thread's queues are a list through the frames that mark them.
struct working_for_t {
  queue_t::impl_t const* queue;
  working_for_t const* outer;
};

// Marks the calling thread as working for a queue while alive; used by the main
// loop around the blocks of the main queue.
class queue_scope_t {
public:
  explicit queue_scope_t(queue_t const& queue);
  ~queue_scope_t();
  queue_scope_t(queue_scope_t const&) = delete;
  queue_scope_t& operator=(queue_scope_t const&) = delete;

private:
  working_for_t _frame;
};

} // namespace detail
} // namespace vez::dispatch
