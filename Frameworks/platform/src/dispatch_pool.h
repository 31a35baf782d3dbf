#pragma once
// The worker threads behind every queue except the main queue. Jobs of the
// server connections and of prompts block for minutes, so a fixed pool would
// starve: the pool starts workers freely up to a base count, and beyond it adds
// a worker whenever work has waited a short while with no worker free, up to a
// generous maximum. Workers above the base that stay idle end after a while.
#include "dispatch_work_item.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vez::dispatch {

// The priorities of the global queues, highest first; the numbers are the ones
// callers of the global queues use.
enum class priority_t : int { high = 2, normal = 0, low = -2, background = INT16_MIN };

namespace pool {

struct limits_t {
  std::size_t base_threads = 0;  // 0: the number of hardware threads, at least 2
  std::size_t max_threads = 512;
  std::chrono::milliseconds spawn_after{20};
  std::chrono::milliseconds retire_after{5000};
};

struct stats_t {
  std::size_t threads = 0;  // workers alive
  std::size_t busy = 0;     // workers running a job
  std::size_t pending = 0;  // jobs waiting for a worker
};

// Jobs of higher priority start first; jobs of one priority start in the order given.
void submit(priority_t priority, block_t job);

stats_t stats();
limits_t limits();
// Takes effect for the next decisions; values out of range are clamped
// (at least one base thread, a maximum no lower than the base).
void set_limits(limits_t limits);

} // namespace pool
} // namespace vez::dispatch
