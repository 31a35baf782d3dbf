/*
 * Turns readiness of file descriptors and arrival of signals into handler calls on a dispatch
 * queue, and checks when those calls start, merge and stop. The test thread drives the main loop
 * by hand, one turn with run_once or many with pump_until, so a main-queue handler runs while the
 * test is inside such a call. Handlers report through locals captured by reference, which is why
 * those locals are declared before the source and outlive it. Counters shared with a handler on a
 * serial queue are atomic, since that handler may run while the loop turns.
 */
#include <platform/dispatch_fd_source.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_signal_source.h>
#include <platform/main_loop.h>

#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;

namespace {

// Owns both ends of a pipe. An end of -1 is closed or was never opened, so after a failed pipe2
// the destructor has nothing to close.
struct pipe_t {
  int read_end = -1, write_end = -1;
  pipe_t()
  {
    int fds[2];
    // Non-blocking mode matters to the handlers: an empty or full pipe makes read or write return
    // -1 instead of hanging the loop that called them.
    if(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~pipe_t()
  {
    close_read();
    close_write();
  }
  void close_read()
  {
    if(read_end >= 0)
      close(read_end);
    // Forgetting the number makes a second close a no-op. Without this the destructor could close
    // an unrelated descriptor that had since been given the same number.
    read_end = -1;
  }
  void close_write()
  {
    if(write_end >= 0)
      close(write_end);
    write_end = -1;
  }
  // ASSERT_EQ returns from the enclosing function, so this must be void, and a failed write ends
  // put but not the test that called it.
  void put(std::string const& text) const { ASSERT_EQ(write(write_end, text.data(), text.size()), ssize_t(text.size())); }
};

// Reads until read gives 0 (end of file) or -1 (nothing left for now) and does not tell the two
// apart. On a blocking descriptor it would hang while a writer is still open.
std::string read_all(int fd)
{
  std::string text;
  char buffer[64];
  for(ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  return text;
}

class DispatchSources : public testing::Test {
protected:
  // Work left over from an earlier test runs here, before this test starts counting calls.
  void SetUp() override { main_loop::run_ready(); }
  void TearDown() override { main_loop::run_ready(); }
};

} // namespace

TEST_F(DispatchSources, ReadSourceRunsOnTheMainQueueUntilCancelled)
{
  pipe_t pipe;
  std::string received;
  int calls = 0;
  dispatch::fd_source_t source(pipe.read_end, dispatch::fd_source_t::kind_t::read, dispatch::main_queue(), [&]{
    ++calls;
    EXPECT_TRUE(dispatch::is_main_thread());
    received += read_all(pipe.read_end);
  });
  // Making the source calls nothing by itself: with an empty pipe a turn that may not wait finds
  // no work.
  EXPECT_FALSE(main_loop::run_once(0ns));
  EXPECT_EQ(calls, 0);

  // The thread is joined first, so the bytes already sit in the pipe when the loop starts to turn.
  std::thread([&]{ pipe.put("hello "); }).join();
  EXPECT_TRUE(main_loop::pump_until([&]{ return received == "hello "; }, 5s));
  pipe.put("world");
  EXPECT_TRUE(main_loop::pump_until([&]{ return received == "hello world"; }, 5s));

  source.cancel();
  EXPECT_TRUE(source.is_cancelled());
  int const calls_at_cancel = calls;
  pipe.put("more");
  // The condition is never true, so this turns the loop for the full 30 ms and gives a source that
  // ignored its cancellation time to show itself.
  main_loop::pump_until([]{ return false; }, 30ms);
  EXPECT_EQ(calls, calls_at_cancel);
  EXPECT_EQ(received, "hello world");
}

TEST_F(DispatchSources, EndOfFileCountsAsReadable)
{
  pipe_t pipe;
  bool at_end = false;
  // The handler may name the source it belongs to because it first runs in pump_until, after
  // construction is complete. End of file stays readable, so cancelling is what ends the calls.
  dispatch::fd_source_t source(pipe.read_end, dispatch::fd_source_t::kind_t::read, dispatch::main_queue(), [&]{
    char buffer[16];
    if(read(pipe.read_end, buffer, sizeof buffer) == 0) {
      at_end = true;
      source.cancel(); // from inside its own handler
    }
  });
  pipe.close_write();
  EXPECT_TRUE(main_loop::pump_until([&]{ return at_end; }, 5s));
  EXPECT_TRUE(source.is_cancelled());
}

TEST_F(DispatchSources, WriteSourceRunsWhileThereIsRoom)
{
  pipe_t pipe;
  std::size_t written = 0;
  dispatch::fd_source_t source(pipe.write_end, dispatch::fd_source_t::kind_t::write, dispatch::main_queue(), [&]{
    std::string const chunk(1024, 'x');
    ssize_t const put = write(pipe.write_end, chunk.data(), chunk.size());
    // A full pipe gives -1, which must not be added to the unsigned total.
    if(put > 0)
      written += std::size_t(put);
  });
  // Writes until the pipe is (nearly) full; the source then stops being called.
  std::size_t at_full = 0;
  // Each round notes the total and turns the loop for 10 ms; a total that did not move means the
  // pipe is full. Requiring written > 0 keeps a slow first call from looking like a full pipe.
  for(int i = 0; i < 200; ++i) {
    at_full = written;
    main_loop::pump_until([]{ return false; }, 10ms);
    if(written == at_full && written > 0)
      break;
  }
  EXPECT_EQ(written, at_full);
  EXPECT_GE(at_full, 4096u);
  // Room again after the reader drains the pipe.
  EXPECT_EQ(read_all(pipe.read_end).size(), at_full);
  // A growing total shows that the source resumes by itself, with no call to re-arm it.
  EXPECT_TRUE(main_loop::pump_until([&]{ return written > at_full; }, 5s));
}

TEST_F(DispatchSources, SourceOnASerialQueueIsNeverCalledTwiceAtOnce)
{
  pipe_t pipe;
  auto queue = dispatch::queue_t::serial("test.fd-source");
  std::atomic<int> running{0}, overlaps{0}, calls{0};
  std::atomic<std::size_t> received{0};
  dispatch::fd_source_t source(pipe.read_end, dispatch::fd_source_t::kind_t::read, queue, [&]{
    // fetch_add returns the value before the addition: a lone call sees 0, while a second one
    // entering before the first leaves sees 1 and is counted as an overlap.
    if(running.fetch_add(1) != 0)
      ++overlaps;
    EXPECT_TRUE(queue.is_current());
    ++calls;
    std::this_thread::sleep_for(2ms); // slow on purpose: the loop turns meanwhile
    received += read_all(pipe.read_end).size();
    running.fetch_sub(1);
  });
  for(int i = 0; i < 20; ++i) {
    // Twenty writes of 10 bytes make the 200 awaited below. One call may collect several writes,
    // so the number of calls is only required to be above zero.
    pipe.put("0123456789");
    main_loop::run_once(5ms);
  }
  EXPECT_TRUE(main_loop::pump_until([&]{ return received == 200u; }, 5s));
  source.cancel();
  // An empty sync on a serial queue returns after the work queued before it, so a call still under
  // way at the cancel has ended before the counters are checked.
  queue.sync([]{});
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(calls, 0);
}

TEST_F(DispatchSources, ClosedDescriptorIsReportedAndTheSourceStops)
{
  ks::test::stderr_capture_t capture;
  pipe_t pipe;
  int calls = 0;
  dispatch::fd_source_t source(pipe.read_end, dispatch::fd_source_t::kind_t::read, dispatch::main_queue(), [&]{ ++calls; });
  // Kept because close_read resets the member to -1, and the message must name the old number.
  int const fd = pipe.read_end;
  pipe.close_read();
  EXPECT_TRUE(main_loop::pump_until([&]{ return source.is_cancelled(); }, 5s));
  EXPECT_EQ(calls, 0);
  EXPECT_NE(capture.text().find("Error: Descriptor " + std::to_string(fd) + " was closed while a dispatch source still watched it"), std::string::npos);

  dispatch::fd_source_t refused(-1, dispatch::fd_source_t::kind_t::read, dispatch::main_queue(), [&]{ ++calls; });
  EXPECT_TRUE(refused.is_cancelled());
  EXPECT_NE(capture.text().find("Error: A dispatch source needs an open descriptor"), std::string::npos);
}

TEST_F(DispatchSources, SignalSourcesRunOnTheMainQueue)
{
  // The entry point ignores these signals before it makes the sources.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGUSR1 would end the process. The previous disposition goes to saved
  // and is put back at the end.
  sigaction(SIGUSR1, &ignore, &saved);

  int calls = 0, other_calls = 0;
  bool on_main = false;
  {
    // Both sources live in this inner block so that they are gone when the disposition is checked
    // after it.
    dispatch::signal_source_t source(SIGUSR1, dispatch::main_queue(), [&]{
      ++calls;
      on_main = dispatch::is_main_thread();
    });
    dispatch::signal_source_t second(SIGUSR1, dispatch::main_queue(), [&]{ ++other_calls; });
    EXPECT_FALSE(source.is_cancelled());

    // Sent to the process from another thread, as an outside tool would.
    std::thread([]{ kill(getpid(), SIGUSR1); }).join();
    EXPECT_TRUE(main_loop::pump_until([&]{ return calls == 1 && other_calls == 1; }, 5s));
    EXPECT_TRUE(on_main);

    raise(SIGUSR1);
    raise(SIGUSR1);
    // One call was made before, so the two raises bring the total to 2 if they merge and 3 if they
    // do not.
    EXPECT_TRUE(main_loop::pump_until([&]{ return calls >= 2; }, 5s));
    EXPECT_LE(calls, 3); // arrivals before a turn may come as one call

    second.cancel();
    int const second_at_cancel = other_calls;
    raise(SIGUSR1);
    // before is copied when the lambda is made. Waiting for the first source to be called proves
    // the signal was handled, so silence from the cancelled one means something.
    EXPECT_TRUE(main_loop::pump_until([&, before = calls]{ return calls > before; }, 5s));
    EXPECT_EQ(other_calls, second_at_cancel);
  }

  // With the last source gone the earlier disposition is back.
  struct sigaction now{};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(DispatchSources, SignalSourceOnAnotherQueue)
{
  auto queue = dispatch::queue_t::serial("test.signal");
  std::atomic<bool> ran{false};
  dispatch::signal_source_t source(SIGUSR2, queue, [&]{ ran = queue.is_current(); });
  raise(SIGUSR2);
  EXPECT_TRUE(main_loop::pump_until([&]{ return ran.load(); }, 5s));
}

TEST_F(DispatchSources, SignalsThatCannotBeWatchedAreRefused)
{
  ks::test::stderr_capture_t capture;
  // 0 and -3 are no signal numbers, SIGKILL and SIGSTOP cannot be caught, and NSIG lies just past
  // the last valid number. The capture spans all rounds, so the number in the message tells them
  // apart.
  for(int signal : {0, -3, SIGKILL, SIGSTOP, NSIG, 100000}) {
    dispatch::signal_source_t source(signal, dispatch::main_queue(), []{});
    EXPECT_TRUE(source.is_cancelled()) << signal;
    EXPECT_NE(capture.text().find("Error: A dispatch source cannot watch signal " + std::to_string(signal)), std::string::npos) << signal;
  }
}
