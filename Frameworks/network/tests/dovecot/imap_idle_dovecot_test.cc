// IDLE against a real Dovecot: a delivery made while the client waits ends
// the wait within a bounded time with the new message's UID, and a stop
// requested by the account ends IDLE cleanly with the connection still usable.
#include "dovecot_account.h"
#include "../connection_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace ks {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

class IdleDovecot : public test::dovecot_account_t {
protected:
  IdleDovecot() { _user_prefix = "idle-"; }

  void add(int i) const
  {
    _server->add_message(_user, "INBOX", "From: a@example.org\nSubject: " + std::to_string(i) + "\n\nBody\n");
  }

  // Runs the IDLE action as the account's job on its own thread and, once the
  // client waits, calls `meanwhile`; the job's code. A wait that never starts
  // fails the test.
  int idle_with(imap_t& c, std::function<void()> const& meanwhile)
  {
    c.set_action(std::make_shared<imap_action_t>(action_kind::idle, "INBOX"));
    c.start_run();
    auto running = std::async(std::launch::async, [&c] { return c.run(); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while(!c.is_idle_running() && std::chrono::steady_clock::now() < deadline
      && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    {
    }
    EXPECT_TRUE(c.is_idle_running()) << "the client never waited";
    meanwhile();
    int const code = running.get();
    c.finish_run();
    return code;
  }
};

TEST_F(IdleDovecot, DeliveryEndsTheWaitAndStopIsClean)
{
  for(int i = 1; i <= 3; ++i)
    add(i);
  auto c = client();
  // Selecting the mailbox reports its whole table: the first IDLE returns at
  // once with it, as the account then takes it in.
  c->set_action(std::make_shared<imap_action_t>(action_kind::idle, "INBOX"));
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  EXPECT_EQ(c->result().message_updates.size(), 3u);
  EXPECT_THAT(test::commands_of(*c), Not(Contains("IDLE")));
  c->retrieve_and_reset_data();
  // The renewal after one quiet minute bounds the test should the delivery
  // never be reported.
  c->idle_check_minutes = 1;
  auto const start = std::chrono::steady_clock::now();
  ASSERT_EQ(idle_with(*c, [&] { add(4); }), 0) << diagnostics(*c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  auto result = std::static_pointer_cast<imap_result_t>(c->retrieve_and_reset_data());
  std::vector<std::uint32_t> learnt;
  for(auto const& entry : result->message_updates)
    learnt.push_back(entry.first);
  EXPECT_THAT(learnt, Contains(4u));
  EXPECT_THAT(test::log_text(*c), HasSubstr("while idling"));

  // The account needs the connection: IDLE ends with DONE and its completion.
  ASSERT_EQ(idle_with(*c, [&] { c->set_terminating(true); }), 0) << diagnostics(*c);
  c->set_terminating(false);
  EXPECT_FALSE(c->is_idle_running());
  auto const commands = test::commands_of(*c);
  EXPECT_EQ(commands.back(), "DONE");
  EXPECT_EQ(c->idle_check_minutes, 2u) << "a clean stop lengthens the interval";
  EXPECT_EQ(c->write_command_and_read_responses("NOOP"), 0) << diagnostics(*c);
}

// Under the framer transport, stopping IDLE asks for the transport's state
// while the stop request is being recorded: both must not wait for each other.
TEST_F(IdleDovecot, StopUnderTheFramerTransportEndsIdle)
{
  test::transport_choice_t const framer(true);
  add(1);
  auto c = client();
  c->set_action(std::make_shared<imap_action_t>(action_kind::idle, "INBOX"));
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  c->retrieve_and_reset_data();
  c->idle_check_minutes = 1;
  auto const start = std::chrono::steady_clock::now();
  ASSERT_EQ(idle_with(*c, [&] { c->set_terminating(true); }), 0) << diagnostics(*c);
  c->set_terminating(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(c->is_idle_running());
  EXPECT_EQ(test::commands_of(*c).back(), "DONE");
}

// A connection that watches the inbox for weeks hears of every message
// delivered there. Each one's date reaches the account with its UID, and the
// connection keeps none of them: it kept every date it had asked for (a
// hundred bytes or so each) for as long as the mailbox stayed selected, so
// its memory grew with every delivery, also of messages long deleted.
TEST_F(IdleDovecot, DatesOfDeliveriesHeardWhileIdlingAreNotKeptOnTheConnection)
{
  add(0);
  auto c = client();
  c->set_action(std::make_shared<imap_action_t>(action_kind::idle, "INBOX"));
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  c->retrieve_and_reset_data();
  c->idle_check_minutes = 1;
  std::size_t const kept_at_start = c->get_internal_dates().size();
  int const deliveries = 30;
  for(int i = 1; i <= deliveries; ++i) {
    ASSERT_EQ(idle_with(*c, [&] { add(i); }), 0) << i << diagnostics(*c);
    auto const result = std::static_pointer_cast<imap_result_t>(c->retrieve_and_reset_data());
    std::uint32_t const uid = std::uint32_t(i + 1);
    // Dovecot may report a delivery before the message is complete; the
    // next round then learns it.
    if(result->message_updates.count(uid) == 0) {
      ASSERT_EQ(c->run_action(), 0) << i << diagnostics(*c);
      auto const again = std::static_pointer_cast<imap_result_t>(c->retrieve_and_reset_data());
      ASSERT_EQ(again->message_updates.count(uid), 1u) << i;
      EXPECT_EQ(again->internal_dates.count(uid), 1u) << i;
      continue;
    }
    EXPECT_EQ(result->internal_dates.count(uid), 1u) << i << ": the account gets the date";
  }
  EXPECT_LE(c->get_internal_dates().size(), kept_at_start + 1)
    << "after " << deliveries << " deliveries, " << c->get_internal_dates().size() << " dates are kept";
}

} // namespace
} // namespace ks
