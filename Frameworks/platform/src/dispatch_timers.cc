#include "dispatch_timers.h"

#include "dispatch_queue.h"
#include "dispatch_thread.h"

#include <condition_variable>

namespace vez::dispatch::detail {
namespace {

class timer_thread_t {
public:
  void schedule(deadline_t const& deadline, queue_t const& queue, work_item_t const& item)
  {
    _timers.add(deadline, item, queue);
    std::lock_guard<std::mutex> lock(_mutex);
    if(!_started)
      start_locked();
    note_change_locked();
  }

  void wake()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    note_change_locked();
  }

  std::size_t pending() const
  {
    return _timers.size();
  }

private:
  void note_change_locked()
  {
    ++_changes;
    _changed.notify_one();
  }

  void start_locked()
  {
    // Without the thread, delayed work of the other queues cannot run: it is
    // reported, and tried again at the next schedule.
    _started = start_detached_thread(&timer_thread_t::entry, this, "timer") == 0;
  }

  static void* entry(void* self)
  {
    static_cast<timer_thread_t*>(self)->loop();
    return nullptr;
  }

  void loop()
  {
    std::unique_lock<std::mutex> lock(_mutex);
    for(;;) {
      std::uint64_t const seen = _changes;
      lock.unlock();
      for(auto& due : _timers.take_due(clock_reading_t::take())) {
        // The item checks for cancellation once more when it runs on its queue.
        due.payload.async([item = std::move(due.item)]{ item.perform(); });
      }
      auto const delay = _timers.next_delay(clock_reading_t::take());
      lock.lock();
      auto const changed = [&]{ return _changes != seen; };
      if(delay)
        _changed.wait_for(lock, bounded_wait(*delay), changed);
      else
        _changed.wait(lock, changed);
    }
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::uint64_t _changes = 0;
  bool _started = false;
  timer_list_t<queue_t> _timers;
};

// Never destroyed: its thread lives as long as the process.
timer_thread_t& the_timer_thread()
{
  static timer_thread_t* thread = new timer_thread_t;
  return *thread;
}

} // namespace

void schedule_on_timer_thread(deadline_t const& deadline, queue_t const& queue, work_item_t const& item)
{
  the_timer_thread().schedule(deadline, queue, item);
}

void wake_timer_thread()
{
  the_timer_thread().wake();
}

std::size_t timer_thread_pending()
{
  return the_timer_thread().pending();
}

} // namespace vez::dispatch::detail
