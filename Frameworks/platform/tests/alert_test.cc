#include <platform/alert.h>
#include <platform/input_event.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>

#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
namespace alert = vez::alert;
namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;

namespace {

alert::request_t retry_or_quit()
{
  alert::request_t request;
  request.header = "Could not save";
  request.message = "Failed writing file (/x).";
  request.buttons = { "Retry", "Quit" };
  request.headless_response = alert::second_button;
  return request;
}

// Installs a service for one test and records on which thread it was asked.
struct scripted_service_t {
  explicit scripted_service_t(int answer)
  {
    _previous = alert::set_service([this, answer](alert::request_t const& request) {
      ++calls;
      on_main_thread = dispatch::is_main_thread();
      last_header = request.header;
      return answer;
    });
  }
  ~scripted_service_t() { alert::set_service(_previous); }

  std::atomic<int> calls{0};
  std::atomic<bool> on_main_thread{false};
  std::string last_header;

private:
  alert::service_t _previous;
};

class Alert : public testing::Test {
protected:
  void SetUp() override { main_loop::run_ready(); }
  void TearDown() override { main_loop::run_ready(); }
};

} // namespace

TEST_F(Alert, HeadlessDefaultPrintsAndGivesTheNamedAnswer)
{
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(alert::show(retry_or_quit()), alert::second_button);

  alert::request_t plain;
  plain.level = alert::level_t::note;
  plain.header = "Done";
  plain.message = "All saved.";
  plain.headless_response = alert::first_button + 7; // no such button
  EXPECT_EQ(alert::show(plain), alert::first_button + 7);

  EXPECT_EQ(capture.text(),
    "Warning: Could not save: Failed writing file (/x). (no one to ask; answering \"Quit\")\n"
    "Note: Done: All saved. (no one to ask; answering \"OK\")\n");
}

TEST_F(Alert, InstalledServiceAnswersUntilRemoved)
{
  {
    scripted_service_t service(alert::first_button);
    EXPECT_EQ(alert::show(retry_or_quit()), alert::first_button);
    EXPECT_EQ(service.calls, 1);
    EXPECT_EQ(service.last_header, "Could not save");
  }
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(alert::show(retry_or_quit()), alert::second_button);
}

TEST_F(Alert, WorkerThreadsAreAnsweredOnTheMainThread)
{
  scripted_service_t service(alert::first_button);
  std::atomic<int> answer{0};
  std::thread worker([&]{ answer = alert::show_on_main_thread(retry_or_quit()); });
  EXPECT_TRUE(main_loop::pump_until([&]{ return answer != 0; }, 5s));
  worker.join();
  EXPECT_EQ(answer, alert::first_button);
  EXPECT_TRUE(service.on_main_thread);
  EXPECT_EQ(service.calls, 1);
}

TEST_F(Alert, MainThreadWaitingForAWorkerStillAnswersIt)
{
  // The main thread waits for work that itself waits for an answer from the
  // main thread; ordinary main-queue blocks must not run inside that wait.
  scripted_service_t service(alert::second_button);
  std::atomic<bool> finished{false};
  std::atomic<int> answer{0};
  bool ordinary_ran = false;
  dispatch::main_queue().async([&]{ ordinary_ran = true; });

  std::thread worker([&]{
    answer = alert::show_on_main_thread(retry_or_quit());
    finished = true;
  });
  auto const start = std::chrono::steady_clock::now();
  alert::serve_until([&]{ return finished.load() || std::chrono::steady_clock::now() - start > 5s; });
  worker.join();

  EXPECT_TRUE(finished);
  EXPECT_EQ(answer, alert::second_button);
  EXPECT_FALSE(ordinary_ran);

  // The copy of the request left on the main queue does not ask again.
  main_loop::run_ready();
  EXPECT_TRUE(ordinary_ran);
  EXPECT_EQ(service.calls, 1);
}

TEST_F(Alert, AWorkerStopsWaitingAfterTheTimeOutWithTheUnattendedAnswer)
{
  // Nobody turns the main loop: the question ends by its time-out, and the
  // copies left for the main thread do not ask it later.
  scripted_service_t service(alert::first_button);
  alert::request_t request = retry_or_quit();
  request.timeout = 1s;
  std::atomic<int> answer{0};
  auto const start = std::chrono::steady_clock::now();
  std::thread worker([&]{ answer = alert::show_on_main_thread(request); });
  worker.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(answer, alert::second_button);
  main_loop::run_ready();
  EXPECT_EQ(service.calls, 0);
}

TEST_F(Alert, AnAnswerComesWithTheModifierKeysHeldAsItWasGiven)
{
  scripted_service_t service(alert::second_button);
  EXPECT_EQ(alert::ask(retry_or_quit()).modifier_flags, 0u) << "no source: no keys";

  std::uint64_t held = 0;
  alert::modifier_source_t const previous = alert::set_modifier_source([&]{ return held; });
  // The keys are read after the service answered, not before it asked.
  alert::service_t const scripted = alert::set_service([&](alert::request_t const&) {
    held = vez::shift_key_mask;
    return alert::second_button;
  });
  alert::answer_t const answer = alert::ask(retry_or_quit());
  alert::set_service(scripted);
  alert::set_modifier_source(previous);
  EXPECT_EQ(answer.response, alert::second_button);
  EXPECT_EQ(answer.modifier_flags, vez::shift_key_mask);
}
