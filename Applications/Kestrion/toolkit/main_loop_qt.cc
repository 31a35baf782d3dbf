#include "main_loop_qt.h"

#include "input_gate.h"

#include <platform/main_loop.h>
#include <platform/main_thread.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include <poll.h>

namespace vez::toolkit {
namespace {

namespace main_loop = vez::dispatch::main_loop;

// A core wake-up ("run what is ready"), and our own request to serve once
// nothing holds the loop any more. Only the first ends a nested wait.
QEvent::Type wake_event_type()
{
  static int const type = QEvent::registerEventType();
  return static_cast<QEvent::Type>(type);
}

QEvent::Type kick_event_type()
{
  static int const type = QEvent::registerEventType();
  return static_cast<QEvent::Type>(type);
}

int timer_msec(std::chrono::nanoseconds delay)
{
  // Rounded up: a timer that fires early would only find nothing due and
  // arm itself again.
  auto const ms = (std::max<std::int64_t>(delay.count(), 0) + 999999) / 1000000;
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

std::atomic<std::uint64_t> wakeup_count{0};

class VezMainLoopBridge;
VezMainLoopBridge* the_bridge = nullptr;
int hold_depth = 0;

// Lives on the main thread for as long as the driver is installed.
class VezMainLoopBridge final : public QObject {
public:
  VezMainLoopBridge()
  {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, [this]{ ++wakeup_count; serve(); });
  }

  ~VezMainLoopBridge() override
  {
    for(auto& [key, notifier] : _notifiers)
      delete notifier;
  }

  void post_kick()
  {
    QCoreApplication::postEvent(this, new QEvent(kick_event_type()));
  }

  bool event(QEvent* event) override
  {
    if(event->type() == wake_event_type()) {
      ++wakeup_count;
      if(!_wait_loops.empty()) {
        for(QEventLoop* loop : _wait_loops)
          loop->quit();
        return true;
      }
      serve();
      return true;
    }
    if(event->type() == kick_event_type()) {
      serve();
      return true;
    }
    return QObject::event(event);
  }

  // The nested turn of main_loop::run_once(): turns Qt's loop without user
  // input until woken, a descriptor of `fds` is ready or the timeout passes.
  void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout)
  {
    main_loop_hold_t hold(main_loop_hold_t::input_t::defer);
    if(!poll_now(fds) && !(timeout && timeout->count() <= 0)) {
      QEventLoop loop;
      std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
      for(pollfd const& fd : fds) {
        if(fd.events & (POLLIN | POLLPRI))
          notifiers.push_back(std::make_unique<QSocketNotifier>(fd.fd, QSocketNotifier::Read));
        if(fd.events & POLLOUT)
          notifiers.push_back(std::make_unique<QSocketNotifier>(fd.fd, QSocketNotifier::Write));
      }
      for(auto& notifier : notifiers)
        connect(notifier.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
      QTimer limit;
      limit.setSingleShot(true);
      limit.setTimerType(Qt::PreciseTimer);
      if(timeout) {
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(timer_msec(*timeout));
      }
      _wait_loops.push_back(&loop);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
      _wait_loops.pop_back();
      poll_now(fds);
    }
  }

  // What Qt's loop does for the core between its own events.
  void serve()
  {
    if(main_loop_held() || _serving) {
      held_back();
      return;
    }
    _serving = true;
    main_loop::run_ready(main_loop::default_mode);
    _serving = false;
    resync();
    // A wake-up that came while a block ran (and turned a nested loop) found
    // us busy: serve again from Qt's loop, after what is queued there now.
    if(std::exchange(_missed, false))
      post_kick();
  }

  void descriptor_ready()
  {
    ++wakeup_count;
    if(main_loop_held() || _serving) {
      held_back();
      return;
    }
    std::vector<pollfd> fds = main_loop::watched_fds();
    if(poll_now(fds)) {
      _serving = true;
      main_loop::handle_ready(fds);
      _serving = false;
    }
    serve();
  }

private:
  static bool poll_now(std::span<pollfd> fds)
  {
    if(fds.empty())
      return false;
    for(pollfd& fd : fds)
      fd.revents = 0;
    int ready;
    while((ready = ::poll(fds.data(), fds.size(), 0)) < 0 && errno == EINTR)
      ;
    return ready > 0;
  }

  // Socket notifiers for the watched descriptors and the timer for the next
  // main-queue timer, as the loop's state is now.
  void resync()
  {
    std::map<std::pair<int, QSocketNotifier::Type>, bool> wanted;
    for(pollfd const& fd : main_loop::watched_fds()) {
      if(fd.events & (POLLIN | POLLPRI))
        wanted[{fd.fd, QSocketNotifier::Read}] = true;
      if(fd.events & POLLOUT)
        wanted[{fd.fd, QSocketNotifier::Write}] = true;
    }
    for(auto it = _notifiers.begin(); it != _notifiers.end();) {
      if(wanted.count(it->first)) {
        ++it;
        continue;
      }
      delete it->second;
      it = _notifiers.erase(it);
    }
    for(auto const& [key, unused] : wanted) {
      if(_notifiers.count(key))
        continue;
      auto* notifier = new QSocketNotifier(key.first, key.second);
      connect(notifier, &QSocketNotifier::activated, this, [this]{ descriptor_ready(); });
      _notifiers.emplace(key, notifier);
    }
    enable_notifiers(true);

    if(auto const delay = main_loop::next_timer_delay())
      _timer.start(timer_msec(*delay));
    else
      _timer.stop();
  }

  // Level-triggered notifiers would fire again and again while the loop is
  // held; they sleep until it is served again, which the end of the hold or
  // of the block under way asks for.
  void held_back()
  {
    _missed = true;
    enable_notifiers(false);
  }

  void enable_notifiers(bool enabled)
  {
    for(auto& [key, notifier] : _notifiers)
      notifier->setEnabled(enabled);
  }

  QTimer _timer;
  std::map<std::pair<int, QSocketNotifier::Type>, QSocketNotifier*> _notifiers;
  std::vector<QEventLoop*> _wait_loops;
  bool _serving = false;
  bool _missed = false;
};

class qt_driver_t final : public vez::dispatch::main_loop_driver_t {
public:
  explicit qt_driver_t(VezMainLoopBridge* bridge) : _bridge(bridge) {}

  ~qt_driver_t() override
  {
    if(the_bridge == _bridge)
      the_bridge = nullptr;
    delete _bridge;
  }

  // Any thread. The main loop posts at most one wake-up until it runs again.
  void wake() override
  {
    QCoreApplication::postEvent(_bridge, new QEvent(wake_event_type()));
  }

  void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) override
  {
    _bridge->wait(fds, timeout);
  }

private:
  VezMainLoopBridge* const _bridge;
};

} // namespace

bool install_qt_main_loop()
{
  if(!QCoreApplication::instance()) {
    std::fprintf(stderr, "Error: The Qt main loop needs a Qt application object\n");
    return false;
  }
  if(!vez::dispatch::is_main_thread() || QThread::currentThread() != QCoreApplication::instance()->thread()) {
    std::fprintf(stderr, "Error: The Qt main loop is installed on the main thread only\n");
    return false;
  }
  if(the_bridge)
    return true;
  install_input_gate();
  the_bridge = new VezMainLoopBridge;
  main_loop::set_driver(std::make_unique<qt_driver_t>(the_bridge));
  return true;
}

void uninstall_qt_main_loop()
{
  if(!the_bridge)
    return;
  main_loop::set_driver(nullptr);
}

bool qt_main_loop_installed()
{
  return the_bridge != nullptr;
}

std::uint64_t qt_main_loop_wakeups()
{
  return wakeup_count.load();
}

main_loop_hold_t::main_loop_hold_t(input_t input, QWidget* allowed)
{
  ++hold_depth;
  push_input_hold(input == input_t::defer, allowed);
}

main_loop_hold_t::~main_loop_hold_t()
{
  --hold_depth;
  pop_input_hold();
  // What came meanwhile (blocks, timers, descriptors) is served after the
  // hold, in order, from Qt's loop.
  if(hold_depth == 0 && the_bridge)
    the_bridge->post_kick();
}

bool main_loop_held()
{
  return hold_depth > 0;
}

} // namespace vez::toolkit
