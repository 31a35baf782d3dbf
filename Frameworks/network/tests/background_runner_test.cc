// Jobs on the background queue report on the main thread, in order.
#include "connection_test_support.h"

#include <network/background_runner.h>

#include <foundation/application.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace ks {
namespace {

using test::probe_connection_t;
using testing::ElementsAre;

// Turns each callback into one line of text, so a test can compare a whole sequence at once. Tests
// pass its address to the runner and keep it on their stack, so they wait for the expected events
// before it goes out of scope.
class recorder_t : public connection_callbacks_t {
public:
  void did_change_connection_state(std::shared_ptr<connection_t> connection) override
  {
    note("state " + std::string(connection->is_connected() ? "connected" : "disconnected"));
  }
  void did_authenticate(std::shared_ptr<connection_t>) override { note("authenticated"); }
  void handle_data(std::shared_ptr<connection_t>, std::shared_ptr<connection_result_t> result) override
  {
    note("data");
    this->result = result;
  }
  void did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result) override
  {
    note("failed " + std::to_string(code));
    this->result = result;
    // The owner may start the next job from here.
    restartable = true;
    // A second run on a busy connection stops the program, so this pair expects the failed job's
    // run to have ended before did_fail is called. finish_run leaves the connection free again.
    connection->start_run();
    connection->finish_run();
  }

  void note(std::string const& event)
  {
    EXPECT_TRUE(vez::dispatch::is_main_thread()) << event;
    events.push_back(event);
  }

  // Callbacks arrive on the main thread, so the test has to pump its loop here instead of
  // blocking. The count covers all events since the recorder was made, not those since the last
  // wait: after three events, a job that adds two is awaited with 5.
  bool wait(std::size_t count)
  {
    return vez::dispatch::main_loop::pump_until([&] { return events.size() >= count; }, std::chrono::seconds(20));
  }

  std::vector<std::string> events;
  std::shared_ptr<connection_result_t> result;
  bool restartable = false;
};

// Numbers the results it hands over, starting at 1, with highest_modseq as the carrier. A value of
// 1 after the first job shows that the data was taken exactly once.
class result_probe_t : public probe_connection_t {
public:
  std::shared_ptr<connection_result_t> retrieve_and_reset_data() override
  {
    auto taken = std::make_shared<imap_result_t>();
    taken->highest_modseq = ++handed_over;
    return taken;
  }
  int handed_over = 0;
};

std::shared_ptr<result_probe_t> probe(std::function<int(probe_connection_t&)> action)
{
  auto c = std::make_shared<result_probe_t>();
  // Nothing is encrypted here, and with TLS required set_connected(true) would fail with code 2.
  c->tls_required = false;
  c->action = std::move(action);
  c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
  return c;
}

TEST(BackgroundRunner, ConnectingAuthenticatingAndSucceeding)
{
  auto c = probe([](probe_connection_t& self) {
    EXPECT_FALSE(vez::dispatch::is_main_thread());
    self.set_connected(true);
    self.set_authenticated();
    return 0;
  });
  recorder_t recorder;
  connection::run_in_background(c, &recorder);
  // The main loop has not been pumped yet, so the callbacks of this job must still be waiting.
  EXPECT_EQ(connection::pending_callbacks().size(), 1u);
  ASSERT_TRUE(recorder.wait(3));
  EXPECT_THAT(recorder.events, ElementsAre("state connected", "authenticated", "data"));
  ASSERT_TRUE(recorder.result);
  EXPECT_EQ(static_cast<imap_result_t&>(*recorder.result).highest_modseq, 1u);
  EXPECT_TRUE(connection::pending_callbacks().empty());

  // Unchanged state: only the authentication and the outcome.
  c->action = [](probe_connection_t&) { return 0; };
  connection::run_in_background(c, &recorder);
  ASSERT_TRUE(recorder.wait(5));
  EXPECT_THAT(recorder.events, ElementsAre("state connected", "authenticated", "data", "authenticated", "data"));
}

TEST(BackgroundRunner, FailureAfterDisconnectingHandsOverThePartialResult)
{
  auto c = probe([](probe_connection_t& self) {
    self.set_error_string("Stopped.");
    self.set_connected(false);
    return result_code::terminated;
  });
  // Only a change of state is reported, so the connection has to be up before the action takes it
  // down.
  c->set_connected(true);
  recorder_t recorder;
  connection::run_in_background(c, &recorder);
  ASSERT_TRUE(recorder.wait(2));
  EXPECT_THAT(recorder.events, ElementsAre("state disconnected", "failed 13"));
  ASSERT_TRUE(recorder.result);
  EXPECT_TRUE(recorder.restartable);
}

TEST(BackgroundRunnerDeathTest, UnexplainedFailuresStopTheProgramUnderInvariantChecks)
{
  // This style starts the test program afresh for the child instead of only forking, which matters
  // once background threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
    {
      vez::defaults::set("KsInvariantChecksEnabled", true);
      vez::application_t::reset();
      auto c = probe([](probe_connection_t&) { return result_code::internal; });
      recorder_t recorder;
      connection::run_in_background(c, &recorder);
      recorder.wait(1);
    },
    testing::HasSubstr("Warning: An error was reported by the IMAP code (2) without an explanation for action (1002)."));
}

TEST(BackgroundRunnerDeathTest, TwoJobsOnOneConnectionStopTheProgram)
{
  // The action is never needed: start_run already marks the connection busy, and the runner must
  // refuse the second job.
  auto c = probe(nullptr);
  recorder_t recorder;
  EXPECT_DEATH(
    {
      c->start_run();
      connection::run_in_background(c, &recorder);
    },
    testing::HasSubstr("Fatal: Running two actions simultaneously on 1 connection with key"));
}

} // namespace
} // namespace ks
