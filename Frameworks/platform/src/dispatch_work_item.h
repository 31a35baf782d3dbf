#pragma once
// A block that runs at most once and can be cancelled until it starts. Delayed
// work hands one back so that its owner can withdraw it: cancelling before the
// block has started means it never runs, and its captures are released at once.
// Cancelling a block that already ran, or that is running, changes nothing.
#include <functional>
#include <memory>

namespace vez::dispatch {

using block_t = std::function<void()>;

class work_item_t {
public:
  work_item_t() = default;
  explicit work_item_t(block_t block);

  explicit operator bool() const { return _state != nullptr; }

  // Any thread. Returns true when the block had not started and now never will.
  bool cancel() const;
  bool is_cancelled() const;
  bool has_run() const;

  // Runs the block unless it was cancelled or already ran; true when it ran.
  bool perform() const;

  // Called when the item is cancelled, so that a timer list can drop it at once
  // instead of holding it until its deadline. Replaces an earlier hook; the hook
  // never runs under the item's own lock. False (hook dropped) when the item was
  // already cancelled or started.
  bool set_cancel_hook(std::function<void()> hook) const;

  friend bool operator==(work_item_t const&, work_item_t const&) = default;

private:
  struct state_t;
  std::shared_ptr<state_t> _state;
};

} // namespace vez::dispatch
