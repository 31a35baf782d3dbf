#include "dispatch_queue.h"

#include "dispatch_block.h"
#include "dispatch_group.h"
#include "dispatch_timers.h"
#include "main_loop.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <variant>

#include <sys/syscall.h>
#include <unistd.h>

namespace vez::dispatch {
namespace {

// A serial queue lets other queues have its worker after this many blocks.
constexpr int serial_batch = 64;

// A caller of sync() waiting for its turn on a serial queue.
struct turn_t {
  std::mutex mutex;
  std::condition_variable granted_cv;
  bool granted = false;

  void grant()
  {
    std::lock_guard<std::mutex> lock(mutex);
    granted = true;
    granted_cv.notify_one();
  }

  void wait()
  {
    std::unique_lock<std::mutex> lock(mutex);
    granted_cv.wait(lock, [this]{ return granted; });
  }
};

using entry_t = std::variant<block_t, std::shared_ptr<turn_t>>;

using detail::working_for_t;

// The queues the calling thread works for, innermost first. A plain pointer,
// so that a thread owns no memory here and registers no destructor for it (a
// pool thread that ends as the process exits would leave both behind).
thread_local working_for_t const* t_queues = nullptr;

// Marks the calling thread as working for `queue` while alive.
class working_mark_t {
public:
  explicit working_mark_t(queue_t::impl_t const* queue) : _frame{ queue, t_queues } { t_queues = &_frame; }
  ~working_mark_t() { t_queues = _frame.outer; }
  working_mark_t(working_mark_t const&) = delete;
  working_mark_t& operator=(working_mark_t const&) = delete;

private:
  working_for_t _frame;
};

void refuse(char const* what)
{
  std::fprintf(stderr, "Error: %s on an empty dispatch queue handle; the block is dropped\n", what);
}

} // namespace

struct queue_t::impl_t : std::enable_shared_from_this<impl_t> {
  impl_t(std::string label_, kind_t kind_, priority_t priority_) : label(std::move(label_)), kind(kind_), priority(priority_) {}

  std::string const label;
  kind_t const kind;
  priority_t const priority;

  // Serial queues only: the blocks waiting, and whether someone (a worker that
  // drains, or a sync caller) holds the queue.
  std::mutex mutex;
  std::deque<entry_t> entries;
  bool held = false;

  void schedule_drain()
  {
    pool::submit(priority, [self = shared_from_this()]{ self->drain(); });
  }

  void drain()
  {
    working_mark_t const mark(this);
    for(int n = 0;; ++n) {
      entry_t entry;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if(entries.empty()) {
          held = false;
          break;
        }
        if(n == serial_batch) {
          schedule_drain(); // the queue stays held by the next drain
          break;
        }
        entry = std::move(entries.front());
        entries.pop_front();
      }
      if(auto* turn = std::get_if<std::shared_ptr<turn_t>>(&entry)) {
        (*turn)->grant(); // the sync caller holds the queue from here on
        break;
      }
      detail::run_block(std::get<block_t>(entry));
    }
  }

  // After a sync caller's block: pass the queue on to what is waiting.
  void release()
  {
    std::lock_guard<std::mutex> lock(mutex);
    if(entries.empty())
      held = false;
    else
      schedule_drain();
  }

  void serial_async(block_t block)
  {
    std::lock_guard<std::mutex> lock(mutex);
    entries.emplace_back(std::move(block));
    if(!held) {
      held = true;
      schedule_drain();
    }
  }

  void serial_sync(block_t const& block)
  {
    std::shared_ptr<turn_t> turn;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if(held || !entries.empty()) {
        turn = std::make_shared<turn_t>();
        entries.emplace_back(turn);
        if(!held) {
          held = true;
          schedule_drain();
        }
      } else {
        held = true;
      }
    }
    if(turn)
      turn->wait();
    run_here(block);
    release();
  }

  void run_here(block_t const& block)
  {
    working_mark_t const mark(this);
    detail::run_block(block);
  }

  bool is_current() const
  {
    if(kind == kind_t::main)
      return is_main_thread();
    for(working_for_t const* frame = t_queues; frame; frame = frame->outer)
    {
      if(frame->queue == this)
        return true;
    }
    return false;
  }
};

priority_t priority_of(qos_class_t qos)
{
  switch(qos) {
  case qos_user_interactive:
  case qos_user_initiated:
    return priority_t::high;
  case qos_utility:
    return priority_t::low;
  case qos_background:
    return priority_t::background;
  case qos_default:
  case qos_unspecified:
    break;
  }
  return priority_t::normal;
}

queue_t queue_t::serial(std::string label, qos_class_t qos)
{
  return queue_t(std::make_shared<impl_t>(std::move(label), kind_t::serial, priority_of(qos)));
}

queue_t queue_t::concurrent(std::string label, qos_class_t qos)
{
  return queue_t(std::make_shared<impl_t>(std::move(label), kind_t::concurrent, priority_of(qos)));
}

std::string const& queue_t::label() const
{
  static std::string const none;
  return _impl ? _impl->label : none;
}

queue_t::kind_t queue_t::kind() const
{
  return _impl ? _impl->kind : kind_t::concurrent;
}

void queue_t::async(block_t block) const
{
  if(!_impl)
    return refuse("async");
  switch(_impl->kind) {
  case kind_t::serial:
    _impl->serial_async(std::move(block));
    break;
  case kind_t::concurrent:
    pool::submit(_impl->priority, [impl = _impl, block = std::move(block)]{ impl->run_here(block); });
    break;
  case kind_t::main:
    main_loop::detail::enqueue(std::move(block));
    break;
  }
}

void queue_t::async(group_t const& group, block_t block) const
{
  group.enter();
  async([group, block = std::move(block)]() mutable {
    block();
    block = nullptr; // the block's captures go before the group is told
    group.leave();
  });
}

void queue_t::sync(block_t block) const
{
  if(!_impl)
    return refuse("sync");
  if(_impl->is_current()) {
    _impl->run_here(block);
    return;
  }
  switch(_impl->kind) {
  case kind_t::serial:
    _impl->serial_sync(block);
    break;
  case kind_t::concurrent:
    _impl->run_here(block);
    break;
  case kind_t::main: {
    auto turn = std::make_shared<turn_t>();
    main_loop::detail::enqueue([&block, turn]{
      block();
      turn->grant();
    });
    turn->wait();
    break;
  }
  }
}

work_item_t queue_t::after(deadline_t const& deadline, block_t block) const
{
  work_item_t item(std::move(block));
  after(deadline, item);
  return item;
}

void queue_t::after(deadline_t const& deadline, work_item_t const& item) const
{
  if(!_impl)
    return refuse("after");
  if(_impl->kind == kind_t::main)
    main_loop::detail::add_timer(deadline, item);
  else
    detail::schedule_on_timer_thread(deadline, *this, item);
}

bool queue_t::is_current() const
{
  return _impl && _impl->is_current();
}

queue_t main_queue()
{
  static queue_t const* queue = new queue_t(std::make_shared<queue_t::impl_t>("main", queue_t::kind_t::main, priority_t::high));
  return *queue;
}

queue_t global_queue(priority_t priority)
{
  // Never destroyed: workers may hold them while the process exits.
  static queue_t const* queues = new queue_t[4]{
    queue_t(std::make_shared<queue_t::impl_t>("global.high", queue_t::kind_t::concurrent, priority_t::high)),
    queue_t(std::make_shared<queue_t::impl_t>("global.default", queue_t::kind_t::concurrent, priority_t::normal)),
    queue_t(std::make_shared<queue_t::impl_t>("global.low", queue_t::kind_t::concurrent, priority_t::low)),
    queue_t(std::make_shared<queue_t::impl_t>("global.background", queue_t::kind_t::concurrent, priority_t::background)),
  };
  switch(priority) {
  case priority_t::high: return queues[0];
  case priority_t::normal: return queues[1];
  case priority_t::low: return queues[2];
  case priority_t::background: return queues[3];
  }
  return queues[1];
}

queue_t global_queue(qos_class_t qos)
{
  return global_queue(priority_of(qos));
}

bool is_main_thread()
{
  // On Linux the thread that started the process has the process id as thread id.
  thread_local bool const main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
  return main;
}

std::string current_queue_label()
{
  if(t_queues)
    return t_queues->queue->label;
  return is_main_thread() ? "main" : "";
}

namespace detail {

queue_scope_t::queue_scope_t(queue_t const& queue) : _frame{ queue._impl.get(), t_queues }
{
  t_queues = &_frame;
}

queue_scope_t::~queue_scope_t()
{
  t_queues = _frame.outer;
}

} // namespace detail
} // namespace vez::dispatch
