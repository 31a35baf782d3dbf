#pragma once
// Bookkeeping of delayed work, shared by the main loop (timers of the main
// queue) and the timer thread (timers of every other queue). Not for callers
// outside the dispatch layer.
#include "dispatch_time.h"
#include "dispatch_work_item.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vez::dispatch {
class queue_t;
}

namespace vez::dispatch::detail {

// Pending items ordered by deadline, each with a payload for its owner (where to
// deliver it). A cancelled item leaves the list at once, so a long timer that is
// replaced again and again holds nothing. The list must outlive its items' hooks:
// owners are process-wide objects that are never destroyed.
template <class payload_t>
class timer_list_t {
public:
  struct due_t {
    work_item_t item;
    payload_t payload;
  };

  // An item that is already cancelled is not kept; one that never comes due is
  // not kept either (its owner's handle alone decides its life).
  void add(deadline_t const& deadline, work_item_t const& item, payload_t payload)
  {
    if(deadline.is_forever())
      return;
    bool const wall = deadline.kind() == deadline_t::kind_t::wall;
    key_t key;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      key = key_t(deadline.nanoseconds(), _next_sequence++);
      entries(wall).emplace(key, entry_t{item, std::move(payload)});
    }
    if(!item.set_cancel_hook([this, wall, key]{ remove(wall, key); }))
      remove(wall, key);
  }

  // Removes and returns the due items, the longest overdue first; items due at
  // the same instant keep the order in which they were added.
  std::vector<due_t> take_due(clock_reading_t const& now)
  {
    struct found_t {
      std::int64_t overdue;
      std::uint64_t sequence;
      due_t due;
    };
    std::vector<found_t> found;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      for(bool const wall : {false, true}) {
        auto& map = entries(wall);
        while(!map.empty()) {
          auto const it = map.begin();
          std::int64_t const overdue = now.overdue(deadline_of(wall, it->first));
          if(overdue < 0)
            break;
          found.push_back(found_t{overdue, it->first.second, due_t{it->second.item, std::move(it->second.payload)}});
          map.erase(it);
        }
      }
    }
    std::stable_sort(found.begin(), found.end(), [](found_t const& a, found_t const& b){
      return a.overdue != b.overdue ? a.overdue > b.overdue : a.sequence < b.sequence;
    });
    std::vector<due_t> result;
    result.reserve(found.size());
    for(auto& f : found)
      result.push_back(std::move(f.due));
    return result;
  }

  // Time until the earliest item is due; no value when the list is empty.
  std::optional<std::chrono::nanoseconds> next_delay(clock_reading_t const& now) const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    std::optional<std::chrono::nanoseconds> best;
    for(bool const wall : {false, true}) {
      auto const& map = entries(wall);
      if(map.empty())
        continue;
      std::int64_t const overdue = now.overdue(deadline_of(wall, map.begin()->first));
      std::chrono::nanoseconds const delay(overdue >= 0 ? 0 : (overdue == INT64_MIN ? INT64_MAX : -overdue));
      if(!best || delay < *best)
        best = delay;
    }
    return best;
  }

  // The earliest wall-clock deadline (nanoseconds since 1970); none when no
  // wall-clock item is pending.
  std::optional<std::int64_t> earliest_wall() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if(_wall.empty())
      return std::nullopt;
    return _wall.begin()->first.first;
  }

  std::size_t size() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _monotonic.size() + _wall.size();
  }

private:
  using key_t = std::pair<std::int64_t, std::uint64_t>;
  struct entry_t {
    work_item_t item;
    payload_t payload;
  };
  using map_t = std::map<key_t, entry_t>;

  static deadline_t deadline_of(bool wall, key_t const& key)
  {
    return deadline_t::make(wall ? deadline_t::kind_t::wall : deadline_t::kind_t::monotonic, key.first);
  }

  map_t& entries(bool wall) { return wall ? _wall : _monotonic; }
  map_t const& entries(bool wall) const { return wall ? _wall : _monotonic; }

  void remove(bool wall, key_t key)
  {
    // The entry's block is released after the lock is dropped.
    std::optional<entry_t> removed;
    std::lock_guard<std::mutex> lock(_mutex);
    auto& map = entries(wall);
    if(auto const it = map.find(key); it != map.end()) {
      removed.emplace(std::move(it->second));
      map.erase(it);
    }
  }

  mutable std::mutex _mutex;
  std::uint64_t _next_sequence = 0;
  map_t _monotonic;
  map_t _wall;
};

// Delayed work for queues other than the main queue: one timer thread, started
// on first use, hands each item to its queue when it comes due.
void schedule_on_timer_thread(deadline_t const& deadline, queue_t const& queue, work_item_t const& item);
void wake_timer_thread();
std::size_t timer_thread_pending();

} // namespace vez::dispatch::detail
