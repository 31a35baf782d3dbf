#pragma once
// The interface's timers: named (the name is for the debug log), first due
// one interval from now, repeating when asked. They run on the core's main
// queue, so they keep the main loop's order and wait, like every other block,
// while the core waits in a private mode or shows an alert.
//
// With the user default "KsDebugAllTimers" on (read once) scheduling logs
// "Scheduled timer: <name> timeInterval: <seconds> repeats:<0|1>" and every
// firing "Fired timer: <name>", both on standard error.
//
// Main thread only; the timer stops when its handle goes away or on stop().
#include <platform/dispatch_work_item.h>

#include <functional>
#include <memory>
#include <string>

namespace vez::toolkit {

class named_timer_t {
public:
  using callback_t = std::function<void(named_timer_t&)>;

  static std::unique_ptr<named_timer_t> schedule(std::string name, double interval, bool repeats, callback_t callback);

  ~named_timer_t();
  named_timer_t(named_timer_t const&) = delete;
  named_timer_t& operator=(named_timer_t const&) = delete;

  void stop();
  bool is_valid() const { return _valid; }
  std::string const& name() const { return _name; }

private:
  named_timer_t(std::string name, double interval, bool repeats, callback_t callback);
  void arm();
  void fire();

  std::string _name;
  double _interval;
  bool _repeats;
  callback_t _callback;
  bool _valid = true;
  vez::dispatch::work_item_t _pending;
  std::shared_ptr<named_timer_t*> _self; // cleared when the timer goes away
};

} // namespace vez::toolkit
