#pragma once
// A counting semaphore for handing a result from one thread to a waiting one.
// Copies share one count.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace vez::dispatch {

class semaphore_t {
public:
  explicit semaphore_t(std::size_t initial = 0);

  void signal() const;
  // Takes one unit, waiting for it when the count is zero; false when the
  // timeout (real time) passed first.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

private:
  struct state_t;
  std::shared_ptr<state_t> _state;
};

} // namespace vez::dispatch
