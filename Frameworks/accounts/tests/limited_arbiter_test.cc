// The connection arbiter: limits in total and per server, keys in use,
// waiting keys and the freed slot, taken and restored slots, persistent keys
// by rank within the window and the quotas, and disconnecting servers.
#include "account_test_support.h"

#include <foundation/user_defaults.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class arbiter_test : public account_fixture_t {
protected:
  void TearDown() override
  {
    account_fixture_t::TearDown();
    vez::defaults::remove("KsIMAPTotalMaximumOfConnections");
  }
  // A fresh arbiter with this total limit (0: the user default is absent);
  // accounts made afterwards use it.
  void use_total_limit(std::int32_t total)
  {
    if(total)
      vez::defaults::set("KsIMAPTotalMaximumOfConnections", total);
    else
      vez::defaults::remove("KsIMAPTotalMaximumOfConnections");
    arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(manager));
    counting = std::make_shared<counting_arbiter_t>(arbiter);
    manager->arbiter = counting;
  }
  std::string server(char const* user, std::int32_t connections = 3)
  {
    std::string const url = std::string("imap://") + user + "@mail.example.org";
    accounts[user] = make_account(url, { { "maxNumberOfConnections", connections } });
    return url;
  }
  // An action running on a key, as the pool reports it.
  void run(std::string const& s, std::string const& key, bool persistent = false)
  {
    arbiter->will_open(s);
    arbiter->did_become_active(s, key, "", persistent, true);
  }
  void end(std::string const& s, std::string const& key, bool persistent = false)
  {
    arbiter->did_become_inactive(s, key, "", persistent, true);
    arbiter->did_close(s);
  }
  std::vector<std::string> permitted() const
  {
    std::vector<std::string> keys;
    for(auto const& record : arbiter->get_persistent_keys())
    {
      if(arbiter->is_permitted(record.identifier, record.key))
        keys.push_back(record.identifier.substr(7, record.identifier.find('@') - 7) + "/" + record.key);
    }
    return keys;
  }
  std::vector<std::string> ranking() const
  {
    std::vector<std::string> keys;
    for(auto const& record : arbiter->get_persistent_keys())
      keys.push_back(record.identifier.substr(7, record.identifier.find('@') - 7) + "/" + record.key);
    return keys;
  }

  std::map<std::string, std::shared_ptr<scripted_account_t>> accounts;
};

TEST_F(arbiter_test, the_total_limit_comes_from_the_user_default)
{
  for(auto [stored, expected] : { std::pair { 0, 45 }, std::pair { 7, 7 } })
  {
    use_total_limit(stored);
    EXPECT_EQ(arbiter->get_maximum_connections(), std::uint64_t(expected));
    EXPECT_EQ(arbiter->get_persistent_budget(), std::uint64_t(expected));
    EXPECT_EQ(arbiter->get_persistent_window_end(), std::uint64_t(expected));
  }
}

TEST_F(arbiter_test, limits_in_total_and_per_server)
{
  use_total_limit(3);
  std::string const a = server("a", 2);
  std::string const b = server("b", 3);
  run(a, "INBOX");
  run(a, "Sent");
  EXPECT_FALSE(arbiter->has_available_connection(a)) << "at its own limit";
  EXPECT_TRUE(arbiter->has_available_connection(b)) << "room in total";

  // b has an idle open connection when the total is reached: it may reuse it.
  run(b, "INBOX");
  arbiter->did_become_inactive(b, "INBOX", "", false, true);
  EXPECT_EQ(arbiter->get_open_connections(""), 3u);
  EXPECT_TRUE(arbiter->has_available_connection(b));
  arbiter->did_become_active(b, "INBOX", "", false, true);
  EXPECT_FALSE(arbiter->has_available_connection(b)) << "none idle, no room";
  EXPECT_EQ(arbiter->get_number_of_active_connections(b, true), 1u);
  EXPECT_EQ(arbiter->get_total_number_of_non_persistent_active_connections(), 3u);

  // Two connections that share a key count twice.
  end(a, "Sent");
  run(a, "INBOX");
  EXPECT_EQ(arbiter->get_number_of_active_connections(a, true), 2u);
  end(a, "INBOX");
  EXPECT_EQ(arbiter->get_number_of_active_connections(a, true), 1u);
  EXPECT_FALSE(arbiter->allow_key(a, "INBOX", "")) << "still in use once";

  // Closed more often than opened: a broken pairing stops the program.
  end(a, "INBOX");
  EXPECT_DEATH(arbiter->did_close(a), HasSubstr("Fatal: Mismatching number of connected connections\n"));
  end(b, "INBOX");
}

TEST_F(arbiter_test, which_keys_may_start)
{
  std::string const a = server("a");
  EXPECT_TRUE(arbiter->allow_key(a, "", ""));
  run(a, "INBOX");
  EXPECT_FALSE(arbiter->allow_key(a, "", "")) << "the server as a whole is not free";
  EXPECT_FALSE(arbiter->allow_key(a, "INBOX", ""));
  EXPECT_TRUE(arbiter->allow_key(a, "Sent", ""));

  // A copy blocks its destination too; the second key of a request is not looked at.
  arbiter->did_become_active(a, "Drafts", "Archive", false, true);
  EXPECT_FALSE(arbiter->allow_key(a, "Archive", ""));
  EXPECT_TRUE(arbiter->allow_key(a, "Junk", "Archive"));
  arbiter->did_become_inactive(a, "Drafts", "Archive", false, true);
  EXPECT_TRUE(arbiter->allow_key(a, "Archive", ""));

  // A key that holds a persistent connection.
  ASSERT_TRUE(arbiter->allow_persistent_key(a, "Sent"));
  arbiter->did_become_active(a, "Sent", "", true, true);
  EXPECT_TRUE(arbiter->is_persistent(a, "Sent"));
  EXPECT_FALSE(arbiter->allow_key(a, "Sent", ""));
  EXPECT_FALSE(arbiter->allow_connection(a, "Sent", ""));
  EXPECT_EQ(arbiter->get_number_of_active_connections(a, false), 1u);
  EXPECT_EQ(arbiter->get_number_of_active_connections(a, true), 2u);
  arbiter->did_become_inactive(a, "Sent", "", true, true);
  EXPECT_TRUE(arbiter->allow_key(a, "Sent", ""));
  arbiter->did_become_inactive(a, "INBOX", "", false, true);
  EXPECT_TRUE(arbiter->allow_key(a, "", ""));
}

TEST_F(arbiter_test, a_slot_taken_away_comes_back_later)
{
  fixed_clock_t clock { 1'700'000'000 };
  std::string const a = server("a", 3);
  EXPECT_TRUE(arbiter->decrease_number_of_connections(a));
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 2u);
  clock.advance(1000);
  settle();
  EXPECT_TRUE(arbiter->decrease_number_of_connections(a)) << "restarts the wait";
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 1u);
  EXPECT_FALSE(arbiter->decrease_number_of_connections(a)) << "the last slot stays";

  clock.advance(1799);
  settle();
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 1u);
  clock.advance(1);
  settle();
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 2u);
  clock.advance(300);
  settle();
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 3u);
  EXPECT_EQ(arbiter->get_connection_reductions(a), 0u);

  // A maximum lowered below the reductions leaves one slot, and never wraps.
  arbiter->decrease_number_of_connections(a);
  arbiter->decrease_number_of_connections(a);
  accounts["a"]->settings["maxNumberOfConnections"] = std::int32_t(1);
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 1u);
  accounts["a"]->settings["maxNumberOfConnections"] = std::int32_t(0);
  EXPECT_EQ(arbiter->max_number_of_active_connections_for_identifier(a), 0u);
  arbiter->remove_identifier(a);
  EXPECT_EQ(arbiter->get_connection_reductions(a), 0u);
}

TEST_F(arbiter_test, when_an_idle_connection_goes_at_once)
{
  std::string const a = server("a");
  std::string const b = server("b");
  run(a, "INBOX");
  arbiter->did_become_inactive(a, "INBOX", "", false, true); // idle and open
  EXPECT_FALSE(arbiter->should_disconnect_immediately(a)) << "nobody waits";
  arbiter->did_add_waiting_key(b, "INBOX", false);
  EXPECT_TRUE(arbiter->should_disconnect_immediately(a)) << "the only idle one, and b waits";
  arbiter->did_add_waiting_key(a, "Sent", false);
  EXPECT_FALSE(arbiter->should_disconnect_immediately(a)) << "a has work of its own";
  arbiter->did_remove_waiting_key(a, "Sent", false);
  run(b, "Sent");
  arbiter->did_become_inactive(b, "Sent", "", false, true);
  EXPECT_FALSE(arbiter->should_disconnect_immediately(a)) << "not the only idle one";
  arbiter->did_remove_waiting_key(b, "INBOX", false);
  arbiter->did_close(a);
  arbiter->did_close(b);
}

TEST_F(arbiter_test, a_freed_slot_goes_to_the_first_server_that_takes_it)
{
  use_total_limit(2);
  std::string const a = server("a", 2);
  std::string const b = server("b", 2);
  std::string const c = server("c", 2);
  accounts["a"]->set_action("A1", action(action_kind::synchronize_mailbox, "A1"));
  accounts["a"]->set_action("A2", action(action_kind::synchronize_mailbox, "A2"));
  accounts["b"]->set_action("B1", action(action_kind::synchronize_mailbox, "B1"));
  ASSERT_TRUE(counting->allow_persistent_key(c, "C1"));
  accounts["c"]->set_action("C1", action(action_kind::idle, "C1"));
  EXPECT_EQ(accounts["b"]->waiting_actions.size(), 1u);
  EXPECT_EQ(accounts["c"]->waiting_actions.size(), 1u);

  // a's connection closes when its job ends: c, which waits for a persistent
  // connection, takes the slot; b does not get it as well. The offer comes
  // from the main queue, not from inside the release.
  accounts["a"]->complete_key("A1", 0, false);
  EXPECT_TRUE(accounts["c"]->started.empty());
  settle();
  EXPECT_THAT(accounts["c"]->started_keys(), ElementsAre("C1"));
  EXPECT_TRUE(accounts["b"]->started.empty());

  accounts["a"]->complete_key("A2", 0, false);
  settle();
  EXPECT_THAT(accounts["b"]->started_keys(), ElementsAre("B1"));
  accounts["b"]->complete_key("B1", 0, false);
  accounts["c"]->complete_key("C1", 0, false);
  settle();
  EXPECT_TRUE(counting->problems.empty());
  EXPECT_TRUE(counting->balanced());
}

TEST_F(arbiter_test, a_new_persistent_key_ranks_after_the_active_ones)
{
  std::string const a = server("a");
  std::string const b = server("b");
  EXPECT_TRUE(arbiter->allow_persistent_key(a, "INBOX"));
  EXPECT_EQ(arbiter->get_persistent_window_end(), 45u);
  EXPECT_TRUE(arbiter->allow_persistent_key(b, "INBOX"));
  arbiter->did_handle_server_activity(b, "INBOX", 5);
  EXPECT_THAT(ranking(), ElementsAre("b/INBOX", "a/INBOX"));

  arbiter->remove_persistent_key(a, "INBOX");
  EXPECT_FALSE(arbiter->is_permitted(a, "INBOX")) << "withdrawn";
  EXPECT_TRUE(arbiter->allow_persistent_key(a, "Sent"));
  EXPECT_THAT(ranking(), ElementsAre("b/INBOX", "a/Sent", "a/INBOX")) << "before the withdrawn one";

  // Returning keeps the rank it had, with the activity seen meanwhile.
  arbiter->did_handle_server_activity(a, "INBOX", 9);
  EXPECT_FALSE(arbiter->is_permitted(a, "INBOX")) << "activity does not bring it back";
  EXPECT_TRUE(arbiter->allow_persistent_key(a, "INBOX"));
  EXPECT_EQ(arbiter->find_persistent_key(a, "INBOX")->priority, 10);
  EXPECT_THAT(ranking(), ElementsAre("a/INBOX", "b/INBOX", "a/Sent"));

  // Work that needs the whole server goes first.
  arbiter->did_add_waiting_key(b, "", false);
  EXPECT_FALSE(arbiter->allow_persistent_key(b, "Junk"));
  EXPECT_FALSE(arbiter->find_persistent_key(b, "Junk")) << "nothing recorded";
  arbiter->did_remove_waiting_key(b, "", false);
}

TEST_F(arbiter_test, the_window_follows_the_ranking_lazily)
{
  use_total_limit(2);
  std::string const a = server("a");
  std::string const b = server("b");
  std::string const c = server("c");
  for(std::string const& s : { a, b, c })
    arbiter->allow_persistent_key(s, "INBOX");
  arbiter->did_handle_server_activity(a, "INBOX", 3);
  arbiter->did_handle_server_activity(b, "INBOX", 2);
  EXPECT_THAT(permitted(), ElementsAre("a/INBOX", "b/INBOX"));
  settle();
  for(auto& [user, account] : accounts)
    account->persistent_checks.clear();

  // c overtakes b across the window's end: neither's eligibility changed, so
  // neither account is told now; the next question answers by the new order.
  arbiter->did_handle_server_activity(c, "INBOX", 5);
  EXPECT_THAT(ranking(), ElementsAre("c/INBOX", "a/INBOX", "b/INBOX"));
  EXPECT_EQ(arbiter->get_persistent_window_end(), 2u);
  EXPECT_THAT(permitted(), ElementsAre("c/INBOX", "a/INBOX"));
  settle();
  for(auto& [user, account] : accounts)
    EXPECT_THAT(account->persistent_checks, IsEmpty()) << user;
  EXPECT_FALSE(arbiter->allow_persistent_key(b, "INBOX"));
  EXPECT_TRUE(arbiter->allow_persistent_key(c, "INBOX"));
}

TEST_F(arbiter_test, waiting_work_takes_a_slot_from_the_window)
{
  use_total_limit(3);
  std::string const a = server("a");
  std::string const b = server("b");
  for(std::string const& s : { a, b })
    ASSERT_TRUE(counting->allow_persistent_key(s, "INBOX"));
  ASSERT_TRUE(counting->allow_persistent_key(a, "Sent"));
  EXPECT_THAT(permitted(), ElementsAre("a/INBOX", "b/INBOX", "a/Sent"));
  // The last two idle on their keys.
  accounts["b"]->set_action("INBOX", action(action_kind::idle, "INBOX"));
  accounts["a"]->set_action("Sent", action(action_kind::idle, "Sent"));
  settle();

  // b's first waiting ordinary work: the budget is one lower, and the last
  // permitted record, a/Sent, is told to drop its connection (on the main
  // queue, not from inside the report).
  arbiter->did_add_waiting_key(b, "Junk", false);
  EXPECT_EQ(arbiter->get_persistent_budget(), 2u);
  EXPECT_THAT(permitted(), ElementsAre("a/INBOX", "b/INBOX"));
  auto const& sent = accounts["a"]->started.back();
  EXPECT_FALSE(sent->is_terminating());
  settle();
  EXPECT_TRUE(sent->is_terminating());
  // Taken back open, it is the only idle connection while b waits: it closes
  // at once, and its disconnect action uses the key meanwhile.
  accounts["a"]->complete(sent, result_code::terminated);
  ASSERT_EQ(accounts["a"]->started.back()->get_action()->kind, action_kind::disconnect);
  accounts["a"]->complete(accounts["a"]->started.back(), 0, false);

  arbiter->did_remove_waiting_key(b, "Junk", false);
  EXPECT_EQ(arbiter->get_persistent_budget(), 3u);
  EXPECT_THAT(permitted(), ElementsAre("a/INBOX", "b/INBOX", "a/Sent"));
  settle();
  EXPECT_THAT(accounts["a"]->persistent_checks, testing::Contains("Sent")) << "told it may idle again";
  accounts["b"]->complete_key("INBOX", result_code::terminated);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(arbiter_test, quotas_blocking_and_offline_keys)
{
  std::string const a = server("a", 3);
  for(char const* key : { "A", "B", "C", "D" })
    arbiter->allow_persistent_key(a, key);
  EXPECT_THAT(permitted(), ElementsAre("a/A", "a/B", "a/C")) << "the server's quota is 3";
  EXPECT_FALSE(arbiter->find_persistent_key(a, "D")->within_quota);

  // Ordinary work on B: B is not eligible, and D moves into the quota.
  arbiter->did_become_active(a, "B", "", false, true);
  arbiter->did_become_active(a, "B", "", false, true);
  EXPECT_THAT(permitted(), ElementsAre("a/A", "a/C", "a/D"));
  arbiter->did_become_inactive(a, "B", "", false, true);
  EXPECT_THAT(permitted(), ElementsAre("a/A", "a/C", "a/D")) << "two uses, one ended";
  arbiter->did_become_inactive(a, "B", "", false, true);
  EXPECT_THAT(permitted(), ElementsAre("a/A", "a/B", "a/C"));

  // Waiting ordinary work keeps one connection of the server free.
  arbiter->did_add_waiting_key(a, "Other", false);
  EXPECT_THAT(permitted(), ElementsAre("a/A", "a/B"));
  arbiter->did_add_waiting_key(a, "A", false);
  EXPECT_THAT(permitted(), ElementsAre("a/B", "a/C"));
  arbiter->did_remove_waiting_key(a, "A", false);
  arbiter->did_remove_waiting_key(a, "Other", false);

  arbiter->did_go_offline(a, "A");
  EXPECT_THAT(permitted(), ElementsAre("a/B", "a/C", "a/D"));
  arbiter->did_go_offline(a, "");
  EXPECT_THAT(permitted(), IsEmpty());
  arbiter->did_go_online(a, "");
  EXPECT_THAT(permitted(), ElementsAre("a/A", "a/B", "a/C"));
  settle();
}

TEST_F(arbiter_test, decisions_never_reach_an_account_inline)
{
  std::string const a = server("a");
  ASSERT_TRUE(counting->allow_persistent_key(a, "INBOX"));
  accounts["a"]->set_action("INBOX", action(action_kind::idle, "INBOX"));
  auto const idle = accounts["a"]->started.back();

  // A persistent action that is queued while its key loses eligibility is
  // dropped from the queue, and the running one is told to go; both later.
  ASSERT_TRUE(counting->allow_persistent_key(a, "Sent"));
  arbiter->did_become_active(a, "Sent", "", false, true);
  accounts["a"]->waiting_actions["Sent"] = action(action_kind::idle, "Sent");
  counting->did_add_waiting_key(a, "Sent", true);
  arbiter->did_become_inactive(a, "Sent", "", false, true);
  arbiter->remove_persistent_key(a, "Sent");
  arbiter->remove_persistent_key(a, "INBOX");
  EXPECT_EQ(accounts["a"]->waiting_actions.size(), 1u);
  EXPECT_FALSE(idle->is_terminating());
  settle();
  EXPECT_TRUE(accounts["a"]->waiting_actions.empty());
  EXPECT_TRUE(idle->is_terminating());
  accounts["a"]->complete(idle, result_code::terminated);
  EXPECT_TRUE(counting->problems.empty());

  // A decision for an account that went away meanwhile is dropped.
  arbiter->allow_persistent_key(a, "INBOX");
  arbiter->did_go_offline(a, "");
  manager->accounts.clear();
  accounts.clear();
  settle();
}

TEST_F(arbiter_test, disconnecting_all_servers_reports_progress_and_completes_after_the_last_close)
{
  fixed_clock_t clock { 1'700'000'000 };
  std::string const a = server("a");
  std::string const b = server("b");
  accounts["a"]->set_action("Sent", action(action_kind::store_flags, "Sent")); // client-to-server work
  for(auto const& [user, account] : accounts)
  {
    account->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
    account->complete_key("INBOX"); // idle and open
  }
  std::vector<std::pair<bool, std::uint64_t>> reports;
  counting->disconnect([&](bool finished, std::uint64_t count) { reports.emplace_back(finished, count); });
  EXPECT_TRUE(counting->is_disconnecting(a));
  EXPECT_FALSE(counting->has_available_connection(b));
  settle();
  // Both idle connections run their disconnect actions; the flag store goes on.
  EXPECT_EQ(accounts["b"]->started.size(), 1u);
  ASSERT_EQ(accounts["a"]->started.size(), 2u);
  EXPECT_FALSE(accounts["a"]->started[0]->is_terminating());

  for(int i = 0; i < 5; ++i)
  {
    clock.advance(0.2);
    settle();
  }
  ASSERT_EQ(reports.size(), 1u) << "after about a second";
  EXPECT_FALSE(reports[0].first);
  EXPECT_EQ(reports[0].second, 3u);
  counting->disconnect([&](bool, std::uint64_t) { ADD_FAILURE() << "the second caller hears nothing"; });
  EXPECT_EQ(reports.size(), 2u) << "asked again: progress at once";

  accounts["b"]->complete(accounts["b"]->started[0], 0, false);
  accounts["a"]->complete_key("Sent");
  settle();
  // The flag store's release closes its connection at once.
  ASSERT_EQ(accounts["a"]->started.size(), 2u);
  for(auto const& connection : std::vector(accounts["a"]->started))
    accounts["a"]->complete(connection, 0, false);
  EXPECT_EQ(reports.back().first, false) << "queued, not called inline";
  settle();
  EXPECT_TRUE(reports.back().first);
  EXPECT_EQ(reports.back().second, 0u);
  std::size_t const count = reports.size();
  clock.advance(1);
  settle();
  EXPECT_EQ(reports.size(), count) << "no progress after completion";

  // Disconnected stays so until cancelled; cancelling synchronises everyone.
  EXPECT_TRUE(counting->is_disconnecting(b));
  accounts["b"]->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  EXPECT_TRUE(accounts["b"]->started.empty());
  counting->cancel_disconnection();
  EXPECT_FALSE(counting->is_disconnecting(b));
  EXPECT_EQ(manager->synchronizations, 0);
  settle();
  EXPECT_EQ(manager->synchronizations, 1);
  accounts["b"]->check_waiting_actions();
  EXPECT_THAT(accounts["b"]->started_keys(), ElementsAre("INBOX"));
  accounts["b"]->complete_key("INBOX", 0, false);
  EXPECT_TRUE(counting->problems.empty());
  EXPECT_TRUE(counting->balanced());
}

TEST_F(arbiter_test, disconnecting_one_server)
{
  std::string const a = server("a");
  std::string const b = server("b");
  accounts["a"]->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  accounts["b"]->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  int completions = 0;
  counting->disable_identifier(a, [&](bool finished, std::uint64_t count) {
    EXPECT_TRUE(finished);
    EXPECT_EQ(count, 0u);
    ++completions;
  });
  EXPECT_TRUE(counting->is_disconnecting(a));
  EXPECT_FALSE(counting->is_disconnecting(b));
  settle();
  EXPECT_TRUE(accounts["a"]->started[0]->is_terminating()) << "server-to-client work stops";
  EXPECT_FALSE(accounts["b"]->started[0]->is_terminating());
  accounts["a"]->complete_key("INBOX", result_code::terminated, true);
  settle();
  EXPECT_EQ(completions, 0) << "still open: its disconnect action runs";
  accounts["a"]->complete(accounts["a"]->started.back(), 0, false);
  settle();
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(counting->is_disconnected(a));
  EXPECT_TRUE(counting->is_disconnecting(a)) << "until the identifier is removed";
  counting->remove_identifier(a);
  EXPECT_FALSE(counting->is_disconnecting(a));

  // A server with nothing open is disconnected at once, and a removed one never hears.
  counting->disable_identifier(a, [&](bool, std::uint64_t) { ++completions; });
  counting->disable_identifier(b, [&](bool, std::uint64_t) { ++completions; });
  counting->remove_identifier(b);
  settle();
  EXPECT_EQ(completions, 2);
  accounts["b"]->complete_key("INBOX", 0, false);
}

} // namespace
} // namespace ks::test
