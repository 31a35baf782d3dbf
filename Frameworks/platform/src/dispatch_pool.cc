/*
 * Holds jobs in one deque per priority and runs them on detached threads that start and retire
 * with demand. submit() adds a worker itself while the pool is below its base count; beyond that
 * the supervisor thread adds them once the oldest job has waited long enough. One mutex guards all
 * the state, and it is released only while a job runs or a thread waits. Functions ending in
 * _locked expect the caller to hold it.
 */
#include "dispatch_pool.h"

#include "dispatch_block.h"
#include "dispatch_thread.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vez::dispatch::pool {
namespace {

using steady_t = std::chrono::steady_clock;

// How many workers one look of the supervisor may add; bounds a burst of short
// jobs while still reaching a pool for fifty blocked jobs within a few looks.
constexpr std::size_t max_spawn_per_look = 8;

struct job_t {
  block_t block;
  steady_t::time_point queued;
};

std::size_t priority_index(priority_t priority)
{
  switch(priority) {
  case priority_t::high: return 0;
  case priority_t::normal: return 1;
  case priority_t::low: return 2;
  case priority_t::background: return 3;
  }
  return 1;
}

limits_t clamped(limits_t limits)
{
  if(limits.base_threads == 0)
    limits.base_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  // The base is settled first, because it is the floor for the maximum: base 8 with maximum 4
  // gives a maximum of 8.
  limits.max_threads = std::max(limits.max_threads, limits.base_threads);
  limits.spawn_after = std::max(limits.spawn_after, std::chrono::milliseconds(1));
  limits.retire_after = std::max(limits.retire_after, std::chrono::milliseconds(1));
  return limits;
}

class pool_t {
public:
  void submit(priority_t priority, block_t block)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs[priority_index(priority)].push_back(job_t{std::move(block), steady_t::now()});
    ++_pending;
    // Each idle or starting worker is counted on for one job. With 3 pending, 1 idle and 1
    // starting, 3 > 2, so one more is started.
    if(_pending > _idle + _starting && _threads < _limits.base_threads)
      spawn_locked(1);
    if(_idle > 0)
      _work.notify_one();
    if(_pending > _idle + _starting)
      wake_supervisor_locked();
  }

  stats_t stats()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return stats_t{_threads, _busy, _pending};
  }

  limits_t limits()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _limits;
  }

  void set_limits(limits_t limits)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _limits = clamped(limits);
    ++_limits_generation;
    _work.notify_all();
    _supervise.notify_all();
  }

private:
  void worker()
  {
    std::unique_lock<std::mutex> lock(_mutex);
    // Balances the increment in spawn_locked(). The spawner holds the mutex until it has counted
    // this thread, so the decrement cannot come first.
    --_starting;
    for(;;) {
      if(_pending > 0) {
        job_t job = pop_locked();
        ++_busy;
        // Jobs run unlocked, so they may submit further jobs and other workers can carry on.
        lock.unlock();
        vez::dispatch::detail::run_block(job.block);
        job.block = nullptr; // its captures go before the next job starts
        lock.lock();
        --_busy;
        continue;
      }
      ++_idle;
      // New limits restart the wait, so a shorter retirement time applies at once.
      auto const generation = _limits_generation;
      // False means the time ran out with nothing pending and the limits unchanged, so a worker
      // does not retire while a job waits.
      bool const woken = _work.wait_for(lock, _limits.retire_after, [&]{
        return _pending > 0 || _limits_generation != generation;
      });
      --_idle;
      if(!woken && _threads > _limits.base_threads) {
        --_threads;
        return;
      }
    }
  }

  void supervisor()
  {
    std::unique_lock<std::mutex> lock(_mutex);
    for(;;) {
      // Checked under the mutex that submit() also holds, so a shortage cannot arise unnoticed
      // between this test and the wait. Spurious wake-ups just loop back here.
      if(_pending <= _idle + _starting) {
        _supervise.wait(lock);
        continue;
      }
      // At least one job is pending here, so oldest_locked() returns a real time and not its
      // time_point::max() start value.
      auto const waited = steady_t::now() - oldest_locked();
      if(waited < _limits.spawn_after) {
        // With a limit of 20 ms and a job that has waited 5 ms, this sleeps for up to 15 ms and
        // then looks again.
        _supervise.wait_for(lock, _limits.spawn_after - waited);
        continue;
      }
      // 12 pending, 1 idle and 1 starting leave 10 starving; 8 workers are added now and the rest
      // are left to later looks.
      std::size_t const starving = _pending - _idle - _starting;
      spawn_locked(std::min(starving, max_spawn_per_look));
      // Give the new workers a moment to take their jobs before looking again.
      _supervise.wait_for(lock, std::max(_limits.spawn_after / 2, std::chrono::milliseconds(1)));
    }
  }

  job_t pop_locked()
  {
    for(auto& queue : _jobs) {
      if(!queue.empty()) {
        job_t job = std::move(queue.front());
        queue.pop_front();
        --_pending;
        return job;
      }
    }
    return job_t{};
  }

  // The fronts are enough: submit() stamps and appends under the mutex, so each deque is in time
  // order.
  steady_t::time_point oldest_locked() const
  {
    auto oldest = steady_t::time_point::max();
    for(auto const& queue : _jobs)
      if(!queue.empty())
        oldest = std::min(oldest, queue.front().queued);
    return oldest;
  }

  void spawn_locked(std::size_t count)
  {
    for(std::size_t i = 0; i < count && _threads < _limits.max_threads; ++i) {
      // When the system refuses a thread, the counters stay as they were and the jobs stay queued
      // for the workers there are.
      if(detail::start_detached_thread(&pool_t::worker_entry, this, "worker") != 0)
        return;
      ++_threads;
      ++_starting;
    }
  }

  void wake_supervisor_locked()
  {
    // A failed start leaves the flag false, so the next submit() that finds too few workers tries
    // again.
    if(!_supervisor_started)
      _supervisor_started = detail::start_detached_thread(&pool_t::supervisor_entry, this, "pool supervisor") == 0;
    _supervise.notify_one();
  }

  static void* worker_entry(void* self)
  {
    static_cast<pool_t*>(self)->worker();
    return nullptr;
  }

  static void* supervisor_entry(void* self)
  {
    static_cast<pool_t*>(self)->supervisor();
    return nullptr;
  }

  std::mutex _mutex;
  std::condition_variable _work;
  std::condition_variable _supervise;
  std::array<std::deque<job_t>, 4> _jobs;
  // Equals the total length of the deques; submit() and pop_locked() change both together.
  std::size_t _pending = 0;
  std::size_t _threads = 0;
  std::size_t _busy = 0;
  std::size_t _idle = 0;
  std::size_t _starting = 0;
  std::uint64_t _limits_generation = 0;
  bool _supervisor_started = false;
  limits_t _limits = clamped(limits_t{});
};

// Never destroyed: detached workers may still be waiting on it when the process exits.
pool_t& the_pool()
{
  static pool_t* pool = new pool_t;
  return *pool;
}

} // namespace

void submit(priority_t priority, block_t job)
{
  the_pool().submit(priority, std::move(job));
}

stats_t stats()
{
  return the_pool().stats();
}

limits_t limits()
{
  return the_pool().limits();
}

void set_limits(limits_t limits)
{
  the_pool().set_limits(limits);
}

} // namespace vez::dispatch::pool
