/*
 * Sleeps in ppoll on the caller's descriptors plus one eventfd of its own. wake() adds to the
 * eventfd's counter from any thread, which makes the descriptor readable. wait() polls a copy of
 * the caller's set with the eventfd last, copies the results back and then empties the counter.
 * Wake-ups that came before a wait therefore end it at once, and several of them count as one.
 */
#include "main_loop_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace vez::dispatch {
namespace {

class poll_driver_t final : public main_loop_driver_t {
public:
  // Non-blocking, so that a write to a saturated counter fails with EAGAIN instead of holding up
  // the thread that calls wake().
  poll_driver_t() : _wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
  {
    if(_wake_fd < 0) {
      std::fprintf(stderr, "Fatal: Unable to create the main loop's wake-up descriptor: %s\n", std::strerror(errno));
      std::abort();
    }
  }

  ~poll_driver_t() override
  {
    close(_wake_fd);
  }

  void wake() override
  {
    std::uint64_t const one = 1;
    // EAGAIN means the counter is saturated: a wake-up is pending anyway.
    while(write(_wake_fd, &one, sizeof one) < 0 && errno == EINTR)
      ;
  }

  void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) override
  {
    _set.assign(fds.begin(), fds.end());
    _set.push_back(pollfd{_wake_fd, POLLIN, 0});
    timespec limit{};
    if(timeout) {
      // A negative timeout becomes 0, a poll that does not sleep. 1500000000 ns gives tv_sec 1 and
      // tv_nsec 500000000.
      auto const ns = std::clamp<std::int64_t>(timeout->count(), 0, std::int64_t(24) * 3600 * 365 * 1000000000);
      limit.tv_sec = static_cast<time_t>(ns / 1000000000);
      limit.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    int const ready = ppoll(_set.data(), _set.size(), timeout ? &limit : nullptr, nullptr);
    if(ready < 0) {
      if(errno != EINTR)
        report_failure(timeout);
      // The results went to the copy, so the caller's revents could still hold an earlier turn's
      // events.
      for(auto& fd : fds)
        fd.revents = 0;
      return;
    }
    for(std::size_t i = 0; i < fds.size(); ++i)
      fds[i].revents = _set[i].revents;
    if(_set.back().revents & POLLIN) {
      // One read takes the whole count and resets it; left unread, the eventfd would end each
      // later wait at once.
      std::uint64_t count;
      while(read(_wake_fd, &count, sizeof count) < 0 && errno == EINTR)
        ;
    }
  }

private:
  // A poll that fails outright would fail again at once: say so once, and pace
  // the loop instead of spinning.
  void report_failure(std::optional<std::chrono::nanoseconds> timeout)
  {
    if(!_reported)
      std::fprintf(stderr, "Error: The main loop cannot wait for its descriptors: %s\n", std::strerror(errno));
    _reported = true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(timeout.value_or(std::chrono::milliseconds(10)), std::chrono::milliseconds(10)));
  }

  int const _wake_fd;
  std::vector<pollfd> _set;
  bool _reported = false;
};

} // namespace

std::unique_ptr<main_loop_driver_t> make_poll_driver()
{
  return std::make_unique<poll_driver_t>();
}

} // namespace vez::dispatch
