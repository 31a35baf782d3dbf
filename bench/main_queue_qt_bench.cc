// Latency of main-queue blocks posted from a worker: the core's main loop
// turning inside Qt's event loop (the Qt driver) against the core's own poll
// driver (the peer). Each iteration a worker posts one block and the time
// from the post to the block's start on the main thread is recorded; the
// main thread sleeps in its loop meanwhile, as an idle application does.
// A second figure counts the Qt driver's wake-ups while the application is
// idle with a far timer and a watched descriptor: it should be none.
//
//   QT_QPA_PLATFORM=offscreen build/release/bench/main_queue_qt_bench
#include <toolkit/main_loop_qt.h>

#include <platform/dispatch_fd_source.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_time.h>
#include <platform/main_loop.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;
using clock_type = std::chrono::steady_clock;

namespace {

// A worker that posts one block to the main queue each time it is asked.
class poster_t {
public:
  poster_t() : _thread([this] { run(); }) {}
  ~poster_t()
  {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _quit = true;
    }
    _cv.notify_one();
    _thread.join();
  }

  void post(std::function<void(clock_type::time_point)> block)
  {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _block = std::move(block);
    }
    _cv.notify_one();
  }

private:
  void run()
  {
    std::unique_lock<std::mutex> lock(_mutex);
    for(;;) {
      _cv.wait(lock, [this] { return _quit || _block; });
      if(_quit)
        return;
      auto block = std::move(_block);
      _block = nullptr;
      lock.unlock();
      // Lets the main thread fall asleep first: the latency includes waking it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      auto const posted = clock_type::now();
      dispatch::main_queue().async([block, posted] { block(posted); });
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::function<void(clock_type::time_point)> _block;
  bool _quit = false;
  std::thread _thread;
};

template <typename Turn>
void measure(benchmark::State& state, Turn turn)
{
  poster_t poster;
  for(auto _ : state) {
    std::chrono::nanoseconds latency{};
    bool ran = false;
    poster.post([&](clock_type::time_point posted) {
      latency = clock_type::now() - posted;
      ran = true;
    });
    while(!ran)
      turn();
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
}

void BM_PollDriverLatency(benchmark::State& state)
{
  vez::toolkit::uninstall_qt_main_loop();
  measure(state, [] { main_loop::run_once(std::nullopt); });
}

void BM_QtDriverLatency(benchmark::State& state)
{
  vez::toolkit::install_qt_main_loop();
  measure(state, [] { QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents); });
  vez::toolkit::uninstall_qt_main_loop();
}

// Wake-ups of the Qt driver during one second of Qt's loop with nothing to
// do but a timer an hour away and a quiet descriptor.
void BM_QtDriverIdleWakeups(benchmark::State& state)
{
  vez::toolkit::install_qt_main_loop();
  int fds[2];
  if(::pipe(fds) != 0)
    std::abort();
  dispatch::fd_source_t quiet(fds[0], dispatch::fd_source_t::kind_t::read, dispatch::main_queue(), [] {});
  auto far = dispatch::main_queue().after(dispatch::deadline_t::after(3600.0), [] {});
  QEventLoop settle;
  QTimer::singleShot(100, &settle, &QEventLoop::quit);
  settle.exec();
  double wakeups = 0;
  for(auto _ : state) {
    std::uint64_t const before = vez::toolkit::qt_main_loop_wakeups();
    QEventLoop idle;
    QTimer::singleShot(1000, &idle, &QEventLoop::quit);
    idle.exec();
    wakeups += static_cast<double>(vez::toolkit::qt_main_loop_wakeups() - before);
  }
  state.counters["wakeups_per_s"] = benchmark::Counter(wakeups / static_cast<double>(state.iterations()));
  far.cancel();
  quiet.cancel();
  QEventLoop drain;
  QTimer::singleShot(20, &drain, &QEventLoop::quit);
  drain.exec();
  ::close(fds[0]);
  ::close(fds[1]);
  vez::toolkit::uninstall_qt_main_loop();
}

BENCHMARK(BM_PollDriverLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QtDriverLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QtDriverIdleWakeups)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
