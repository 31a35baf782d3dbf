#pragma once
// The core's end at the quit, after every window has closed: the last save
// of the store and the managers, and the end of the connection jobs
// (controller_t::cleanup). Changes the disk keeps refusing are not dropped
// in silence: the core asks the user to try again or to quit all the same,
// and settings whose write the disk refused are told of; the exit status of
// a quit that lost either tells of the failure.
//
// Main thread.
namespace ks {
class controller_t;
}

namespace ks::shell {

struct core_quit_t {
  // The run's own status, or 1 when the user quit with changes unsaved or
  // settings were lost.
  int status = 0;
  // False when a connection job outlived its time: the process must end
  // without the exit-time teardown (controller_t::cleanup).
  bool stopped = true;
};

core_quit_t quit_core(ks::controller_t& core, int status);

} // namespace ks::shell
