/*
 * Measures scoped timers in CPU ticks and prints their figures as they end. The constructor notes
 * the start and raises the thread's nesting depth; the destructor lowers the depth, adds the
 * elapsed ticks to the totals for the short name and, on the main thread, separates self time from
 * nested time. All timers share one lazily made timer_data_t, whose mutex is held during this
 * bookkeeping. When the outermost main-thread timer ends, a summary by self time follows.
 */
#include "profiling_timer.h"
#include "user_defaults.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/times.h>
#include <unistd.h>

namespace vez {
namespace {

// Process-wide timer data, made by the first timer ever constructed.
struct timer_data_t {
  std::mutex mutex;
  int64_t start_ticks = 0;
  std::thread::id main_thread;
  // Number of running timers per thread; 0 means the next one is top-level.
  std::map<std::thread::id, size_t> depths;
  std::map<std::thread::id, size_t> thread_numbers;
  size_t next_thread_number = 0;
  // Tick at which each thread's last outermost timer ended. A thread without an entry reads as 0,
  // so its first gap counts from tick zero.
  std::map<std::thread::id, int64_t> last_top_level_end;
  std::map<std::string, int64_t> total_ticks;
  std::map<std::string, int64_t> self_ticks;
  std::map<std::string, size_t> run_counts;
  // Main thread only: per nesting level, the ticks spent in nested timers.
  std::vector<int64_t> child_ticks;
};

std::mutex creation_mutex;
std::atomic<timer_data_t*> gd{ nullptr };

// Double-checked creation: the release store pairs with the acquire load, so a thread that sees
// the pointer also sees the filled-in fields. The second look under the lock catches a thread that
// created the data in the meantime. The tick function runs here with creation_mutex held, and in
// timer_t with the data's mutex held, so it must not construct a timer itself.
timer_data_t& timer_data()
{
  timer_data_t* data = gd.load(std::memory_order_acquire);
  if(!data)
  {
    std::lock_guard<std::mutex> lock(creation_mutex);
    data = gd.load(std::memory_order_relaxed);
    if(!data)
    {
      data = new timer_data_t;
      data->start_ticks = timers::cpu_ticks();
      data->main_thread = std::this_thread::get_id();
      gd.store(data, std::memory_order_release);
    }
  }
  return *data;
}

// -1 until read, then 0 or 1.
std::atomic<int> timers_enabled_flag{ -1 };
std::atomic<int> full_timer_names_flag{ -1 };

// Relaxed order is enough because no other data hangs on the flag; threads that race here just
// repeat the lookup.
bool read_once(std::atomic<int>& flag, char const* key)
{
  int value = flag.load(std::memory_order_relaxed);
  if(value < 0)
  {
    value = vez::defaults::get_bool(key, false) ? 1 : 0;
    flag.store(value, std::memory_order_relaxed);
  }
  return value == 1;
}

bool timers_enabled()
{
  return read_once(timers_enabled_flag, "TimersEnabled");
}

bool full_timer_names()
{
  return read_once(full_timer_names_flag, "KsCompleteTimerNamesEnabled");
}

std::mutex ticks_function_mutex;
timers::ticks_function_t ticks_function;

int64_t system_cpu_ticks()
{
  struct tms usage;
  if(::times(&usage) == clock_t(-1))
    return -1;
  long const per_second = ::sysconf(_SC_CLK_TCK);
  int64_t const ticks = int64_t(usage.tms_utime) + int64_t(usage.tms_stime);
  // Scales to hundredths: with 250 clock ticks per second, 500 ticks become 500 * 100 / 250 = 200,
  // two seconds.
  return per_second > 0 ? ticks * 100 / per_second : ticks;
}

std::string time_string(int64_t ticks)
{
  return get_time_string(int32_t(std::clamp<int64_t>(ticks, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
}

// CPU time as a time of day ("%H:%M:%S"), which is how the log lines start.
std::string clock_string(int64_t ticks)
{
  // 366100 ticks are 3661 seconds and print as "01:01:01". Being a time of day, it starts again at
  // 00:00:00 after 24 hours.
  time_t const seconds = time_t(ticks / 100);
  struct tm utc = {};
  char buffer[64] = "";
  if(gmtime_r(&seconds, &utc))
    strftime(buffer, sizeof(buffer), "%H:%M:%S", &utc);
  return buffer;
}

void print_summary(timer_data_t const& d)
{
  // Largest self time first; equal times in name order, so no name is hidden.
  std::vector<std::pair<int64_t, std::string const*>> entries;
  for(auto const& [name, ticks] : d.self_ticks)
    entries.emplace_back(ticks, &name);
  std::stable_sort(entries.begin(), entries.end(), [](auto const& lhs, auto const& rhs) { return lhs.first > rhs.first; });

  size_t const lines = std::min<size_t>(entries.size(), 20);
  for(size_t i = 0; i < lines; ++i)
  {
    // A name is entered when its timer starts but its run is counted when it ends, so a timer
    // still running on another thread may have no count yet.
    auto const runs = d.run_counts.find(*entries[i].second);
    std::fprintf(stderr, "%s: %s (%zu)\n", time_string(entries[i].first).c_str(), entries[i].second->c_str(),
      runs == d.run_counts.end() ? size_t(0) : runs->second);
  }
}

} // namespace

namespace timers {

bool enabled()
{
  return timers_enabled();
}

int64_t cpu_ticks()
{
  // Copied under the lock but called outside it, so a tick function may take its time or replace
  // itself without a deadlock.
  ticks_function_t fn;
  {
    std::lock_guard<std::mutex> lock(ticks_function_mutex);
    fn = ticks_function;
  }
  return fn ? fn() : system_cpu_ticks();
}

ticks_function_t set_cpu_ticks_function(ticks_function_t fn)
{
  std::lock_guard<std::mutex> lock(ticks_function_mutex);
  ticks_function_t previous = std::move(ticks_function);
  ticks_function = std::move(fn);
  return previous;
}

// The next timer constructed makes new data, and its thread becomes the main thread.
void reset()
{
  std::lock_guard<std::mutex> lock(creation_mutex);
  delete gd.exchange(nullptr);
  timers_enabled_flag = -1;
  full_timer_names_flag = -1;
}

} // namespace timers

timer_t::timer_t(std::string name) : _name(std::move(name))
{
  // Comes before the enabled check, so the first timer's thread becomes the main thread even if
  // timers are disabled.
  timer_data_t& d = timer_data();
  if(!timers_enabled())
    return;

  std::lock_guard<std::mutex> lock(d.mutex);
  // Without a "(" find gives npos and substr keeps the whole name.
  _short_name = _name.substr(0, _name.find('('));
  d.total_ticks.try_emplace(_short_name, 0);
  d.self_ticks.try_emplace(_short_name, 0);

  std::thread::id const thread = std::this_thread::get_id();
  size_t& depth = d.depths[thread];
  auto number = d.thread_numbers.find(thread);
  if(number == d.thread_numbers.end())
    number = d.thread_numbers.emplace(thread, d.next_thread_number++).first;

  _start = timers::cpu_ticks();
  if(thread == d.main_thread)
  {
    // Slot depth + 1 collects the time of timers nested in this one, and slot depth belongs to its
    // parent. The outermost timer thus gives size 2, and one inside it size 3 with a fresh zero at
    // the back.
    d.child_ticks.resize(depth + 2, 0);
    if(depth == 0)
    {
      int64_t const gap = _start - d.last_top_level_end[thread];
      if(gap >= 2)
      {
        std::fprintf(stderr, "%zu: %s/%s elapsed since last top-level timer '%.80s'\n", number->second,
          time_string(gap).c_str(), time_string(_start).c_str(), _name.c_str());
      }
    }
  }
  ++depth;
  _running = true;
}

timer_t::~timer_t()
{
  // A timer that started while timers were disabled has nothing to end.
  if(!_running)
    return;
  timer_data_t& d = timer_data();
  std::lock_guard<std::mutex> lock(d.mutex);

  std::thread::id const thread = std::this_thread::get_id();
  size_t& depth = d.depths[thread];
  if(depth > 0)
    --depth;
  int64_t const now = timers::cpu_ticks();
  int64_t const elapsed = now - _start;
  int64_t& total = d.total_ticks[_short_name];
  total += elapsed;
  size_t const runs = ++d.run_counts[_short_name];

  if(thread == d.main_thread)
  {
    // Starts and ends must pair up on the main thread. A timer started on another thread but ended
    // here while none is running finds fewer than two slots and stops the program.
    if(d.child_ticks.size() != depth + 2)
    {
      std::fprintf(stderr, "Fatal: Timer sanity check failed\n");
      std::abort();
    }
    int64_t const nested = d.child_ticks.back();
    d.child_ticks.pop_back();
    // Credits the whole duration to the enclosing timer, whose slot is now the last one.
    d.child_ticks[depth] += elapsed;
    int64_t& self = d.self_ticks[_short_name];
    // With 10 ticks elapsed and 4 of them nested, self time grows by 6. If the nested timer has
    // the same name, self time still adds up to 10, but the total counts the inner 4 twice and
    // reaches 14.
    self += elapsed - nested;

    if(elapsed >= 2)
    {
      int64_t const since_start = now - d.start_ticks;
      char const* const format = full_timer_names()
        ? "%s: T%zu %s: (%s/%s)/(%s/%s)%selapsed for '%s' (%zu)\n"
        : "%s: T%zu %s: (%s/%s)/(%s/%s)%selapsed for '%.80s' (%zu)\n";
      std::fprintf(stderr, format, clock_string(since_start).c_str(), d.thread_numbers[thread],
        time_string(since_start).c_str(), time_string(elapsed - nested).c_str(), time_string(elapsed).c_str(),
        time_string(self).c_str(), time_string(total).c_str(), std::string(depth, ' ').c_str(), _name.c_str(), runs);
    }
    if(depth == 0)
      print_summary(d);
  }

  // Reads the clock again instead of using `now`, so the CPU time spent on printing is not
  // reported as a gap before the next top-level timer.
  if(depth == 0)
    d.last_top_level_end[thread] = timers::cpu_ticks();
}

} // namespace vez

std::string get_time_string(int32_t ticks)
{
  char buffer[100];
  // 359999 is 59:59.99, the last value the short form can show. Beyond it, 450000 gives "1 hour(s)
  // 15 minute(s)".
  if(ticks < -359999 || ticks > 359999)
    std::snprintf(buffer, sizeof(buffer), "%d hour(s) %d minute(s)", ticks / 360000, (ticks / 6000) % 60);
  else
    std::snprintf(buffer, sizeof(buffer), "%2d:%02d.%02d", (ticks / 6000) % 60, (ticks / 100) % 60, ticks % 100);
  return buffer;
}
