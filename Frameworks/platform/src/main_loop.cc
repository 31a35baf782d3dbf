#include "main_loop.h"

#include "dispatch_block.h"
#include "dispatch_queue.h"
#include "dispatch_timers.h"

#include <platform/clock.h>
#include <platform/clock_set_watch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <cerrno>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace vez::dispatch::main_loop {
namespace {

constexpr std::chrono::milliseconds recheck_interval{5};

struct watch_t {
  int fd;
  short events;
  std::function<void(short)> on_ready;
  std::atomic<bool> paused{false};
  std::atomic<bool> removed{false};
};

// The wait's timeout runs on the monotonic clock, which stands still while the
// machine sleeps and ignores a wall clock that is set, so a wall-clock timer
// would come late by the time slept or by how far the clock was set forward.
// A timer descriptor on the real-time clock, armed at the earliest wall
// deadline, wakes the loop when that instant comes on the wall clock (also
// right after waking from sleep) and whenever the clock is set; due timers are
// then checked again. A pinned clock has no real instant to arm: tests move it
// and call clock_changed() instead.
class wall_alarm_t {
public:
  wall_alarm_t() : _fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  ~wall_alarm_t()
  {
    if(_fd >= 0)
      close(_fd);
  }
  wall_alarm_t(wall_alarm_t const&) = delete;
  wall_alarm_t& operator=(wall_alarm_t const&) = delete;

  int fd() const { return _fd; }

  // Without a wall deadline it is armed at a far instant all the same: only
  // an armed descriptor hears of the clock being set, which code other than
  // timers needs to know of (vez::clock::was_set).
  void arm(std::optional<std::int64_t> wall_ns)
  {
    if(_fd < 0)
      return;
    if(vez::clock::is_pinned())
      wall_ns.reset();
    else if(!wall_ns && std::chrono::duration_cast<std::chrono::nanoseconds>(
                           vez::clock::now().time_since_epoch()).count() < far_ns)
      wall_ns = far_ns;
    if(wall_ns == _armed)
      return;
    itimerspec spec{};
    if(wall_ns) {
      std::int64_t const ns = std::max<std::int64_t>(*wall_ns, 1); // zero would disarm
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    if(timerfd_settime(_fd, wall_ns ? TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET : 0, &spec, nullptr) == 0)
      _armed = wall_ns;
  }

  // After it fired or the clock was set (the read then fails with ECANCELED):
  // the next arm() sets it again.
  void drain()
  {
    std::uint64_t count;
    ssize_t got;
    while((got = read(_fd, &count, sizeof count)) < 0 && errno == EINTR)
      ;
    bool const set = got < 0 && errno == ECANCELED;
    _armed.reset();
    if(set)
      vez::clock::was_set();
  }

private:
  // 2255, within the kernel's range (a clock beyond it goes without).
  static constexpr std::int64_t far_ns = 9'000'000'000LL * 1'000'000'000LL;

  int const _fd;
  std::optional<std::int64_t> _armed;
};

class loop_t {
public:
  loop_t() : _driver(make_poll_driver())
  {
    if(_alarm.fd() >= 0)
      add_watch(_alarm.fd(), POLLIN, [this](short){ _alarm.drain(); }, false);
  }

  void enqueue(std::string const& mode, block_t block)
  {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _blocks[mode].push_back(std::move(block));
    }
    wake();
  }

  void add_timer(deadline_t const& deadline, work_item_t const& item)
  {
    _timers.add(deadline, item, std::monostate{});
    wake();
  }

  void wake()
  {
    if(_wake_pending.exchange(true))
      return;
    std::lock_guard<std::mutex> lock(_driver_mutex);
    _driver->wake();
  }

  std::unique_ptr<main_loop_driver_t> set_driver(std::unique_ptr<main_loop_driver_t> driver)
  {
    if(!driver)
      driver = make_poll_driver();
    std::unique_ptr<main_loop_driver_t> previous;
    {
      std::lock_guard<std::mutex> lock(_driver_mutex);
      previous = std::exchange(_driver, std::move(driver));
    }
    _wake_pending = false;
    wake();
    return previous;
  }

  std::size_t run_ready(std::string const& mode)
  {
    // Cleared before looking, so that work added from now on wakes the next wait.
    _wake_pending = false;
    if(mode == default_mode)
      move_due_timers();
    std::size_t count;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto const it = _blocks.find(mode);
      count = it == _blocks.end() ? 0 : it->second.size();
    }
    detail_scope scope;
    for(std::size_t i = 0; i < count; ++i) {
      block_t block;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        auto& blocks = _blocks[mode];
        if(blocks.empty())
          return i; // a nested turn ran them already
        block = std::move(blocks.front());
        blocks.pop_front();
      }
      vez::dispatch::detail::run_block(block);
    }
    return count;
  }

  bool has_ready(std::string const& mode)
  {
    if(mode == default_mode) {
      auto const delay = _timers.next_delay(clock_reading_t::take());
      if(delay && delay->count() == 0)
        return true;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    auto const it = _blocks.find(mode);
    return it != _blocks.end() && !it->second.empty();
  }

  bool run_once(std::optional<std::chrono::nanoseconds> timeout, std::string const& mode)
  {
    bool const is_default = mode == default_mode;
    if(has_ready(mode))
      timeout = std::chrono::nanoseconds(0);
    else if(is_default)
      timeout = earlier(timeout, _timers.next_delay(clock_reading_t::take()));
    if(is_default)
      _alarm.arm(_timers.earliest_wall());
    std::vector<pollfd> fds = is_default ? watched_fds() : std::vector<pollfd>();
    _driver->wait(fds, timeout);
    bool handled = is_default && handle_ready(fds);
    handled = run_ready(mode) > 0 || handled;
    return handled;
  }

  void run()
  {
    while(!_stop_requested.exchange(false))
      run_once(std::nullopt, default_mode);
  }

  void stop()
  {
    _stop_requested = true;
    wake();
  }

  detail::watch_id_t add_watch(int fd, short events, std::function<void(short)> on_ready, bool paused)
  {
    auto watch = std::make_shared<watch_t>();
    watch->fd = fd;
    watch->events = events;
    watch->on_ready = std::move(on_ready);
    watch->paused = paused;
    detail::watch_id_t id;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      id = ++_last_watch;
      _watches.emplace(id, std::move(watch));
    }
    wake();
    return id;
  }

  void pause_watch(detail::watch_id_t id, bool paused)
  {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto const it = _watches.find(id);
      if(it == _watches.end())
        return;
      it->second->paused = paused;
    }
    wake();
  }

  void remove_watch(detail::watch_id_t id)
  {
    std::shared_ptr<watch_t> removed;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto const it = _watches.find(id);
      if(it == _watches.end())
        return;
      removed = std::move(it->second);
      _watches.erase(it);
    }
    removed->removed = true;
    wake();
  }

  std::vector<pollfd> watched_fds()
  {
    std::vector<pollfd> fds;
    std::lock_guard<std::mutex> lock(_mutex);
    for(auto const& [id, watch] : _watches)
      if(!watch->paused)
        fds.push_back(pollfd{watch->fd, watch->events, 0});
    return fds;
  }

  bool handle_ready(std::span<pollfd const> fds)
  {
    std::vector<std::pair<std::shared_ptr<watch_t>, short>> ready;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      std::set<detail::watch_id_t> seen;
      for(pollfd const& fd : fds) {
        if(fd.revents == 0)
          continue;
        for(auto const& [id, watch] : _watches) {
          if(watch->fd != fd.fd || (watch->events & fd.events) == 0 || watch->paused || !seen.insert(id).second)
            continue;
          short const events = fd.revents & (watch->events | POLLERR | POLLHUP | POLLNVAL);
          if(events != 0)
            ready.emplace_back(watch, events);
        }
      }
    }
    detail_scope scope;
    bool called = false;
    for(auto const& [watch, events] : ready) {
      // A source removed by an earlier callback of this turn is not called.
      if(watch->removed || watch->paused)
        continue;
      watch->on_ready(events);
      called = true;
    }
    return called;
  }

  std::optional<std::chrono::nanoseconds> next_timer_delay()
  {
    _alarm.arm(_timers.earliest_wall());
    return _timers.next_delay(clock_reading_t::take());
  }

  std::size_t pending_timers()
  {
    return _timers.size();
  }

private:
  // Everything the loop runs works for the main queue.
  struct detail_scope {
    dispatch::detail::queue_scope_t scope{main_queue()};
  };

  static std::optional<std::chrono::nanoseconds> earlier(std::optional<std::chrono::nanoseconds> a, std::optional<std::chrono::nanoseconds> b)
  {
    if(!a)
      return b;
    if(!b)
      return a;
    return std::min(*a, *b);
  }

  // Due timers join the end of the main queue, as if given to async() the moment
  // they came due.
  void move_due_timers()
  {
    auto due = _timers.take_due(clock_reading_t::take());
    if(due.empty())
      return;
    std::lock_guard<std::mutex> lock(_mutex);
    auto& blocks = _blocks[default_mode];
    for(auto& entry : due)
      blocks.push_back([item = std::move(entry.item)]{ item.perform(); });
  }

  std::mutex _mutex;
  std::map<std::string, std::deque<block_t>> _blocks;
  std::map<detail::watch_id_t, std::shared_ptr<watch_t>> _watches;
  detail::watch_id_t _last_watch = 0;
  dispatch::detail::timer_list_t<std::monostate> _timers;
  wall_alarm_t _alarm;

  std::mutex _driver_mutex;
  std::unique_ptr<main_loop_driver_t> _driver;
  std::atomic<bool> _wake_pending{false};
  std::atomic<bool> _stop_requested{false};
};

// Never destroyed: other threads may post to the main queue while the process exits.
loop_t& the_loop()
{
  static loop_t* loop = new loop_t;
  return *loop;
}

bool on_main_thread(char const* what)
{
  if(is_main_thread())
    return true;
  std::fprintf(stderr, "Error: main_loop::%s called off the main thread (on '%s'); ignored\n", what, current_queue_label().c_str());
  return false;
}

} // namespace

void run()
{
  if(on_main_thread("run"))
    the_loop().run();
}

void stop()
{
  the_loop().stop();
}

bool run_once(std::optional<std::chrono::nanoseconds> timeout, std::string const& mode)
{
  return on_main_thread("run_once") && the_loop().run_once(timeout, mode);
}

bool pump_until(std::function<bool()> const& done, std::chrono::nanoseconds timeout)
{
  if(!on_main_thread("pump_until"))
    return done();
  auto const limit = std::chrono::steady_clock::now() + bounded_wait(timeout);
  for(;;) {
    if(done())
      return true;
    auto const left = limit - std::chrono::steady_clock::now();
    if(left <= std::chrono::steady_clock::duration::zero())
      return done();
    // Looks again at least every few milliseconds: `done` may turn true through
    // work on other threads that never touches the main loop.
    auto const turn = std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(left), recheck_interval);
    the_loop().run_once(turn, default_mode);
  }
}

std::size_t run_ready(std::string const& mode)
{
  return on_main_thread("run_ready") ? the_loop().run_ready(mode) : 0;
}

void perform(std::string const& mode, block_t block)
{
  the_loop().enqueue(mode, std::move(block));
}

std::unique_ptr<main_loop_driver_t> set_driver(std::unique_ptr<main_loop_driver_t> driver)
{
  if(!on_main_thread("set_driver"))
    return driver;
  return the_loop().set_driver(std::move(driver));
}

std::vector<pollfd> watched_fds()
{
  return the_loop().watched_fds();
}

bool handle_ready(std::span<pollfd const> fds)
{
  return on_main_thread("handle_ready") && the_loop().handle_ready(fds);
}

std::optional<std::chrono::nanoseconds> next_timer_delay()
{
  return the_loop().next_timer_delay();
}

std::size_t pending_timers()
{
  return the_loop().pending_timers();
}

namespace detail {

void enqueue(block_t block)
{
  the_loop().enqueue(default_mode, std::move(block));
}

void add_timer(deadline_t const& deadline, work_item_t const& item)
{
  the_loop().add_timer(deadline, item);
}

void wake()
{
  the_loop().wake();
}

watch_id_t add_watch(int fd, short events, std::function<void(short)> on_ready, bool paused)
{
  return the_loop().add_watch(fd, events, std::move(on_ready), paused);
}

void pause_watch(watch_id_t id, bool paused)
{
  the_loop().pause_watch(id, paused);
}

void remove_watch(watch_id_t id)
{
  the_loop().remove_watch(id);
}

} // namespace detail
} // namespace vez::dispatch::main_loop
