// How long connections live: keep-alive on the injectable clock, breaking
// running connections, the port that worked, and the two ways of following
// the network (the server host's reachability, or the network path with the
// framer transport), both on the reachability layer's test double.
#include "account_test_support.h"
#include "network_switch.h"

#include <network/path_monitor.h>
#include <network/reachability.h>

#include <foundation/dispatch_timer.h>
#include <foundation/exit_mode.h>
#include <test_support/fixed_clock.h>

#include <gmock/gmock.h>

#include <netinet/in.h>

namespace ks {

// The connection's own record of how it connected.
class connection_test_access {
public:
  // Puts a scripted connection into the state it has after a STARTTLS upgrade, without a server.
  // Both members are set, so that the connection counts as encrypted and as having got there by
  // STARTTLS.
  static void upgraded_with_starttls(connection_t& c)
  {
    c._starttls = true;
    c.tls_active = true;
  }
};

namespace test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

class account_lifetime : public account_fixture_t {
protected:
  void SetUp() override
  {
    account_fixture_t::SetUp();
    net::set_reachability_source(source);
  }
  void TearDown() override
  {
    // The base fixture goes first, while the reachability double is still installed. The transport
    // choice is then cleared so that it does not carry over into the next test.
    account_fixture_t::TearDown();
    set_use_nw_connection_for_testing(std::nullopt);
    net::set_reachability_source(nullptr);
  }

  // Runs a synchronisation of the key and ends it at once, leaving an idle connection.
  static void use_connection(scripted_account_t& account, std::string const& key, bool connected = true)
  {
    // With connected left true the connection stays open and idle; with false it ends closed and
    // the next action has to connect again.
    account.set_action(key, action(action_kind::synchronize_mailbox, key));
    account.complete_key(key, 0, connected);
  }
  // The numbers of the connections that are disconnecting at this moment. A disconnect that a test
  // has completed no longer shows up, which is why the second check in the first test expects 2
  // alone.
  static std::vector<int> disconnect_actions_started(scripted_account_t const& account)
  {
    std::vector<int> numbers;
    for(auto const& connection : account.started)
    {
      if(connection->get_action()->kind == action_kind::disconnect)
        numbers.push_back(static_cast<scripted_connection_t&>(*connection).number);
    }
    return numbers;
  }
  static void pump_timers() { vez::dispatch::main_loop::run_ready(); }

  fixed_clock_t clock { 1'700'000'000 };
  // Starts as unreachable, so a test that needs a network has to turn it on first.
  std::shared_ptr<network_switch_t> source = std::make_shared<network_switch_t>(false);
};

// The keep-alive time is 30 s by default. A is idle from 0 s and B from 15 s, so the check at 25 s
// closes nothing but sets a timer for the 5 s that A has left.
TEST_F(account_lifetime, idle_connections_close_when_their_keep_alive_time_is_over)
{
  auto account = make_account("imap://ada@mail.example.org");
  account->set_action("A", action(action_kind::synchronize_mailbox, "A"));
  account->set_action("B", action(action_kind::synchronize_mailbox, "B"));
  account->complete_key("A");
  clock.advance(15);
  account->complete_key("B");
  clock.advance(10); // A idle for 25 s, B for 10 s

  EXPECT_EQ(account->disconnect_old_inactive_connections(false), 0u);
  ASSERT_TRUE(account->keep_alive_timer);
  clock.advance(4.9);
  pump_timers();
  EXPECT_THAT(disconnect_actions_started(*account), IsEmpty());
  clock.advance(0.1); // 30 − 25
  pump_timers();
  EXPECT_THAT(disconnect_actions_started(*account), ElementsAre(1));
  EXPECT_EQ(account->inactive_connections.size(), 1u);
  EXPECT_TRUE(account->keep_alive_timer) << "B is still open";

  // The disconnect of A ends with the connection closed. B has been idle for 15 s at this point,
  // and another 15 s make its 30.
  account->complete(account->started.back(), 0, false);
  clock.advance(15);
  pump_timers();
  EXPECT_THAT(disconnect_actions_started(*account), ElementsAre(2));
  account->complete(account->started.back(), 0, false);
  // With no open idle connection left there is nothing to wait for, so the timer must be gone.
  EXPECT_FALSE(account->keep_alive_timer);
  EXPECT_EQ(counting->opens, counting->closes);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_lifetime, a_clock_set_back_does_not_keep_an_idle_connection_open)
{
  // Idle since a moment the clock has since left behind: its keep-alive time
  // counts from the set, not from a last activity that now lies ahead.
  auto account = make_account("imap://ada@mail.example.org");
  account->set_action("A", action(action_kind::synchronize_mailbox, "A"));
  account->complete_key("A");
  // 365 days are 31,536,000 s. Counted from the old activity, the idle time would be negative for
  // that long and the connection would stay open.
  clock.set(clock.seconds() - 365 * 86400.0);
  EXPECT_EQ(account->disconnect_old_inactive_connections(false), 0u);
  ASSERT_TRUE(account->keep_alive_timer);
  // The full 30 s from the moment the clock was set, not a remainder of an earlier wait.
  clock.advance(30);
  pump_timers();
  EXPECT_THAT(disconnect_actions_started(*account), ElementsAre(1));
  account->complete(account->started.back(), 0, false);
  EXPECT_FALSE(account->keep_alive_timer);
}

TEST_F(account_lifetime, closed_connections_stay_and_need_no_timer)
{
  auto account = make_account("imap://ada@mail.example.org");
  account->set_action("A", action(action_kind::synchronize_mailbox, "A"));
  account->set_action("B", action(action_kind::synchronize_mailbox, "B"));
  account->complete_key("B", 0, false);
  clock.advance(10);
  account->complete_key("A");
  // A is past its 30 s and is closed by the check itself, which returns 1. B has been idle for
  // longer, but it has no connection to close: it stays in the list for reuse, and no timer is set
  // for it.
  clock.advance(40); // A open and idle for 40 s, B closed for 50 s
  EXPECT_EQ(account->disconnect_old_inactive_connections(false), 1u);
  EXPECT_THAT(disconnect_actions_started(*account), ElementsAre(1));
  EXPECT_EQ(account->inactive_connections.size(), 1u);
  EXPECT_FALSE(account->keep_alive_timer);
  account->complete(account->started.back(), 0, false);
}

TEST_F(account_lifetime, a_forced_check_closes_every_open_idle_connection)
{
  // With 600 s of keep-alive and a clock that stands still, nothing is due. The two disconnects
  // can therefore come from the forced flag alone; C is closed already and does not count.
  auto account = make_account("imap://ada@mail.example.org", { { "keepAliveSeconds", std::int32_t(600) } });
  for(char const* key : { "A", "B", "C" })
    account->set_action(key, action(action_kind::synchronize_mailbox, key));
  account->complete_key("A");
  account->complete_key("B");
  account->complete_key("C", 0, false);
  EXPECT_EQ(account->disconnect_old_inactive_connections(true), 2u);
  EXPECT_FALSE(account->keep_alive_timer);
  EXPECT_THAT(manager->activity, Contains("begin ada@mail.example.org"));
  // Iterates over a copy, because completing a connection changes the started list.
  for(auto const& connection : std::vector(account->started))
    account->complete(connection, 0, false);
  EXPECT_EQ(counting->opens, counting->closes);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_lifetime, breaking_stops_running_connections_and_marks_idle_ones)
{
  auto account = make_account("imap://ada@mail.example.org");
  // INBOX runs on one connection; two idle ones last worked on INBOX too.
  for(char const* key : { "INBOX", "A", "B" })
    account->set_action(key, action(action_kind::synchronize_mailbox, key));
  auto running = account->started[0];
  account->complete_key("A");
  account->complete_key("B");
  // Gives the idle connections the key INBOX, so that break_connection("INBOX") could match them
  // as well as the running one.
  for(auto const& idle : account->inactive_connections)
    idle->set_action(action(action_kind::synchronize_mailbox, "INBOX"));

  EXPECT_TRUE(account->break_connection("INBOX"));
  EXPECT_TRUE(running->is_terminating());
  EXPECT_TRUE(running->disconnect_before_run);
  for(auto const& idle : account->inactive_connections)
    EXPECT_FALSE(idle->disconnect_before_run) << "only the running one";

  // Ending the run takes the termination request back, and the connection joins the idle ones.
  // With INBOX no longer running, the next call returns false and marks the idle connections
  // instead.
  account->complete(running, result_code::terminated);
  EXPECT_FALSE(running->is_terminating()) << "taken back";
  EXPECT_FALSE(account->break_connection("INBOX"));
  for(auto const& idle : account->inactive_connections)
    EXPECT_TRUE(idle->disconnect_before_run);

  // The marks are removed so that the checks below can pass only if break_connections() sets them
  // again.
  for(auto const& idle : account->inactive_connections)
    idle->disconnect_before_run = false;
  account->set_action("Other", action(action_kind::synchronize_mailbox, "Other"));
  account->break_connections();
  EXPECT_TRUE(account->started[0]->is_terminating());
  EXPECT_TRUE(account->started[0]->disconnect_before_run);
  for(auto const& idle : account->inactive_connections)
    EXPECT_TRUE(idle->disconnect_before_run);
  account->complete_key("Other", result_code::terminated);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_lifetime, breaking_by_kind_of_work)
{
  // Four connections let the four actions below run at the same time. Two of them idle, and each
  // idling mailbox needs its persistent key allowed first.
  auto account = make_account("imap://ada@mail.example.org", { { "maxNumberOfConnections", std::int32_t(4) } });
  std::string const server = account->get_server_url();
  ASSERT_TRUE(counting->allow_persistent_key(server, "INBOX"));
  ASSERT_TRUE(counting->allow_persistent_key(server, "Sent"));
  account->set_action("INBOX", action(action_kind::idle, "INBOX"));
  account->set_action("Sent", action(action_kind::idle, "Sent"));
  account->set_action("Junk", action(action_kind::synchronize_mailbox, "Junk"));
  account->set_action("Drafts", action(action_kind::store_flags, "Drafts"));
  // Gives an empty pointer for a key that is not running, so the checks below may use it only for
  // mailboxes started above.
  auto connection_of = [&](std::string const& key) {
    for(auto const& connection : account->started)
      if(connection->get_key() == key)
        return connection;
    return std::shared_ptr<connection_t>();
  };

  EXPECT_FALSE(account->disconnect_persistent_connection("Junk")) << "not idling";
  EXPECT_TRUE(account->disconnect_persistent_connection("Sent"));
  EXPECT_TRUE(connection_of("Sent")->is_terminating());
  EXPECT_FALSE(connection_of("INBOX")->is_terminating());

  // Sent is terminating already. INBOX follows as the other idling connection, while the
  // synchronisation of Junk is left alone.
  account->break_all_idle_connections();
  EXPECT_TRUE(connection_of("INBOX")->is_terminating());
  EXPECT_FALSE(connection_of("Junk")->is_terminating());

  // The wider call also reaches Junk, since synchronising brings data from the server. Drafts
  // stores flags on the server and must not be interrupted.
  account->break_server_to_client_connections();
  EXPECT_TRUE(connection_of("Junk")->is_terminating());
  EXPECT_FALSE(connection_of("Drafts")->is_terminating()) << "client-to-server work goes on";
  for(auto const& connection : std::vector(account->started))
    account->complete(connection, result_code::terminated);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_lifetime, the_port_that_worked_is_remembered)
{
  // The connection found its way on 143: it reports that when it connects.
  auto automatic = make_account("imap://ada@mail.example.org");
  automatic->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  // Set before the run completes, because the account takes the port over at completion. A port
  // that is new to the account counts as one change of configuration.
  automatic->created[0]->set_mru_port("143");
  automatic->complete_key("INBOX");
  EXPECT_EQ(automatic->get_mru_port(), "143");
  EXPECT_EQ(manager->config_changes, 1);
  // Closed, then connected again on the port handed to it: nothing new.
  automatic->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  // Ends this run closed, so that the next one has to connect again. It does so on 143, which the
  // account already knows, and the change count stays at 1.
  automatic->complete_key("INBOX", 0, false);
  use_connection(*automatic, "INBOX");
  EXPECT_EQ(manager->config_changes, 1);

  // Port 465 chosen by hand, but the server wanted STARTTLS there.
  auto manual = make_account("imap://bob@mail.example.org", { { "portSelection", "manual" }, { "port", "465" } });
  manual->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  EXPECT_EQ(manual->created[0]->get_port(), "465");
  // Port 465 and STARTTLS together are remembered as 465s. The manager is shared with the first
  // account, so this change brings its count from 1 to 2.
  connection_test_access::upgraded_with_starttls(*manual->created[0]);
  manual->complete_key("INBOX");
  EXPECT_EQ(manual->get_mru_port(), "465s");
  EXPECT_EQ(manager->config_changes, 2);
  manual->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  EXPECT_EQ(manual->created[0]->get_port(), "465s") << "the next run starts with STARTTLS";
  manual->complete_key("INBOX", 0, false);
  use_connection(*manual, "INBOX");
  EXPECT_EQ(manager->config_changes, 2) << "465s no longer matches 465";

  set_use_nw_connection_for_testing(true);
  auto framer = make_account("imap://eve@mail.example.org");
  // The same steps as for the first account, with the framer transport switched on: here the port
  // 143 reported by the connection must not reach the account.
  framer->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  framer->created[0]->set_mru_port("143");
  framer->complete_key("INBOX");
  EXPECT_EQ(framer->get_mru_port(), "") << "the framer transport finds its port itself";
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_lifetime, the_server_host_reports_its_transitions)
{
  set_use_nw_connection_for_testing(false);
  auto account = make_account("imap://ada@192.0.2.10");
  account->setup_watch_callback();
  EXPECT_TRUE(account->watch.is_watching());
  EXPECT_EQ(account->watch.hostname(), "192.0.2.10");
  EXPECT_THAT(account->states, IsEmpty()) << "unreachable from the start: nothing to tell";

  source->flip(true);
  source->flip(false);
  source->flip(false);
  // The flip to reachable made in exit mode leaves no entry: the expected list holds a single
  // reachable, and that is its first element. Exit mode is switched off again before the last
  // flip.
  exit_mode::set_exiting(true);
  source->flip(true);
  exit_mode::set_exiting(false);
  source->flip(false);
  EXPECT_EQ(account->states,
    (std::vector<connection::state_t> { connection::reachable, connection::unreachable, connection::unreachable }));
}

TEST_F(account_lifetime, the_framer_transport_follows_the_network_path_instead)
{
  set_use_nw_connection_for_testing(true);
  auto account = make_account("imap://ada@mail.example.org", { { "maxNumberOfConnections", std::int32_t(3) } });
  account->setup_watch_callback();
  EXPECT_FALSE(account->watch.is_watching());

  // The manager passes what the path monitor reports.
  source->up = true;
  // The double was set to up directly, without a flip. The monitor therefore reports satisfied as
  // soon as it starts, and the account has a known status before the network goes away.
  net::path_monitor_t monitor;
  std::vector<std::string> reported;
  ASSERT_TRUE(monitor.start([&](std::string const& status) {
    reported.push_back(status);
    account->network_change_detected(status);
  }));
  EXPECT_THAT(reported, ElementsAre("satisfied"));

  std::string const server = account->get_server_url();
  ASSERT_TRUE(counting->allow_persistent_key(server, "INBOX"));
  ASSERT_TRUE(counting->allow_persistent_key(server, "Sent"));
  account->set_action("INBOX", action(action_kind::idle, "INBOX"));
  account->set_action("Sent", action(action_kind::idle, "Sent"));
  account->set_action("Junk", action(action_kind::synchronize_mailbox, "Junk"));

  source->flip(false);
  EXPECT_THAT(reported, ElementsAre("satisfied", "unsatisfied"));
  EXPECT_EQ(account->network_status, "unsatisfied");
  for(auto const& connection : account->created)
  {
    // The comparison works in both directions: the two idling connections must have been told to
    // leave their idle state as the last thing in their journal, and the one for Junk must not.
    bool const idling = connection->get_action()->kind == action_kind::idle;
    EXPECT_EQ(!connection->journal().empty() && connection->journal().back() == "continue_after_ending_idle 3", idling)
      << connection->get_key();
  }
  EXPECT_THAT(account->synchronizations, IsEmpty()) << "no retry was pending";

  // Stands in for a pending retry; its handler is empty, so a synchronisation seen below comes
  // from the network change. When the path is satisfied again, the retry happens at once and the
  // delay falls from 640 to 10.
  account->retry_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 60, vez::dispatch::qos_default, [] {});
  account->retry_delay = 640;
  source->flip(true);
  EXPECT_EQ(account->retry_delay, 10.0);
  EXPECT_THAT(account->synchronizations, ElementsAre("network_change_detected"));
  EXPECT_EQ(account->network_status, "satisfied");
  for(auto const& connection : std::vector(account->started))
    account->complete(connection, result_code::terminated);
}

TEST_F(account_lifetime, network_changes_while_watching_hosts_only_end_a_pending_retry)
{
  set_use_nw_connection_for_testing(false);
  auto account = make_account("imap://ada@mail.example.org");
  // Without a pending retry the notice has no effect. The next call finds one and starts a
  // synchronisation, but the delay stays at 640, unlike with the framer transport, where it drops
  // to 10.
  account->network_change_detected("");
  EXPECT_THAT(account->synchronizations, IsEmpty());
  account->retry_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 60, vez::dispatch::qos_default, [] {});
  account->retry_delay = 640;
  account->network_change_detected("");
  EXPECT_THAT(account->synchronizations, ElementsAre("network_change_detected"));
  EXPECT_EQ(account->retry_delay, 640) << "the retry keeps its delay";
  EXPECT_EQ(account->network_status, "satisfied");

  // While every server is being disconnected, nothing follows the network.
  use_connection(*account, "INBOX");
  // Starts disconnecting the servers, with a completion handler that does nothing. The count of 1
  // below is the synchronisation from the retry above, so the last notice has added none.
  counting->disconnect([](bool, std::uint64_t) {});
  account->network_change_detected("");
  EXPECT_EQ(account->synchronizations.size(), 1u);
}

} // namespace
} // namespace test
} // namespace ks
