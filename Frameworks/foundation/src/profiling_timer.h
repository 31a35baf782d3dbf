#pragma once
// Profiling stopwatches: a named, scoped measure of the process's CPU time
// around start-up phases, store loading and other costly work. They report on
// standard error only when the user default "TimersEnabled" is set (read once
// per process, as is "KsCompleteTimerNamesEnabled", which stops long names
// from being cut to 80 characters). Only timers of the thread that created the
// first timer print and keep self times; any thread may use them.
//
// CPU time is read with times(2) and scaled to 1/100 s; tests replace the tick
// source (vez::timers::set_cpu_ticks_function).
#include <cstdint>
#include <functional>
#include <string>

namespace vez {

class timer_t {
public:
  explicit timer_t(std::string name);
  ~timer_t();
  timer_t(timer_t const&) = delete;
  timer_t& operator=(timer_t const&) = delete;

private:
  std::string _name;
  std::string _short_name; // up to the first "(": runs of one kind add up under it
  int64_t _start = 0;
  bool _running = false;
};

namespace timers {

// Whether timers report ("TimersEnabled"): a caller whose label costs
// something to make can skip the timer.
bool enabled();

// CPU ticks (1/100 s of user plus system time) of the process; -1 when the
// system cannot tell.
int64_t cpu_ticks();

// Replaces the source of CPU ticks for the whole process; an empty function
// restores the system's. Returns the previous function. For tests.
using ticks_function_t = std::function<int64_t()>;
ticks_function_t set_cpu_ticks_function(ticks_function_t fn);

// Forgets all timer data and reads the two user defaults again on the next
// timer. For tests, which run many scenarios in one process; never while a
// timer is running.
void reset();

} // namespace timers
} // namespace vez

// A duration in CPU ticks as " 1:01.50" (minutes, seconds, hundredths), or
// "1 hour(s) 0 minute(s)" from one hour on.
std::string get_time_string(int32_t ticks);
