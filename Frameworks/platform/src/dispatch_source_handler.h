#pragma once
// The handler of a dispatch source together with the flag that stops it:
// once cancel() has returned the handler is not started again, while a call
// already under way on another thread finishes with its own reference.
#include "dispatch_queue.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vez::dispatch::detail {

class source_handler_t {
public:
  explicit source_handler_t(block_t handler);
  source_handler_t(source_handler_t const&) = delete;
  source_handler_t& operator=(source_handler_t const&) = delete;

  // Runs the handler unless the source is cancelled.
  void call();

  // Marks the source cancelled and hands back the handler, or nothing when
  // it already was. The caller lets the handler go after its own clean-up,
  // so that what the handler holds (a descriptor, say) outlives the watch.
  std::shared_ptr<block_t const> cancel();

  bool is_cancelled() const { return _cancelled; }

private:
  std::mutex _mutex;
  std::shared_ptr<block_t const> _handler;
  std::atomic<bool> _cancelled{false};
};

} // namespace vez::dispatch::detail
