#pragma once
// The main loop: one loop on the main thread runs the main queue's blocks, its
// timers and the descriptor and signal sources, one at a time. The interface
// binds it to its toolkit's event loop through a driver (main_loop_driver.h);
// tools and tests turn it themselves with run(), run_once() or pump_until().
//
// Every turning function works only on the main thread; elsewhere it reports an
// error and returns without turning.
//
// Modes: the main queue, its timers and the sources belong to the default
// mode. A caller that must wait on the main thread for one particular reply
// (a child process's output, say) can turn the loop in a private mode of its
// own: then only the blocks performed for that mode run, and the rest waits.
#include "dispatch_time.h"
#include "dispatch_work_item.h"
#include "main_loop_driver.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vez::dispatch::main_loop {

inline std::string const default_mode = "default";

// Turns until stop() is called.
void run();
// Any thread: the innermost run() returns once its current turn is over. A
// stop() that comes while no run() turns ends the next run() before its first turn.
void stop();

// One turn: runs everything that is ready now; when nothing was, waits up to
// the timeout (no value: without limit) for a block, a due timer or a ready
// source and runs that. True when anything was handled.
bool run_once(std::optional<std::chrono::nanoseconds> timeout, std::string const& mode = default_mode);

// Turns until `done` returns true or the timeout (real time) passes; returns
// the last answer of `done`, which is asked after every turn and at least every
// few milliseconds. Tests use it with a short bound; a pinned clock that is
// moved makes due timers fire on the next turn without real waiting.
bool pump_until(std::function<bool()> const& done, std::chrono::nanoseconds timeout);

// Runs the blocks and timers that are ready now, without waiting; returns how
// many blocks ran. Blocks queued meanwhile wait for the next turn.
std::size_t run_ready(std::string const& mode = default_mode);

// Any thread: a block for the loop turning in `mode`.
void perform(std::string const& mode, block_t block);

// Main thread: installs a driver (none: our own poll driver) and returns the
// previous one.
std::unique_ptr<main_loop_driver_t> set_driver(std::unique_ptr<main_loop_driver_t> driver);

// For drivers bound to another event loop (see main_loop_driver.h).
std::vector<pollfd> watched_fds();
// Calls the sources whose descriptors are ready; true when any was called.
bool handle_ready(std::span<pollfd const> fds);
// Until the next main-queue timer is due (0 when one is due); none without timers.
std::optional<std::chrono::nanoseconds> next_timer_delay();

// Timers of the main queue not yet due and not cancelled.
std::size_t pending_timers();

namespace detail {

void enqueue(block_t block);
void add_timer(deadline_t const& deadline, work_item_t const& item);
void wake();

using watch_id_t = std::uint64_t;
// Main-loop watches of descriptors: `on_ready` runs on the main thread with the
// poll events that came (the asked ones, errors and hang-up). A paused watch is
// left out of the poll set; a watch may start paused, so that its owner knows
// the id before the first call. Removing a watch, on any thread, means its
// callback is not called again once the call under way (if any) has returned.
watch_id_t add_watch(int fd, short events, std::function<void(short revents)> on_ready, bool paused = false);
void pause_watch(watch_id_t id, bool paused);
void remove_watch(watch_id_t id);

} // namespace detail
} // namespace vez::dispatch::main_loop
