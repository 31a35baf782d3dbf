// The connection pool against a real Dovecot: pooled connections are reused
// and closed after their keep-alive time, and disconnecting all servers with
// many open connections completes only once the last one has closed.
#include "../account_test_support.h"

#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>

#include <foundation/no_header_value.h>
#include <platform/clock.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>
#include <test_support/fixed_clock.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// An IMAP connection that runs what the pool itself needs: a mailbox's work
// (log in when needed and examine the mailbox; a quick synchronisation then
// stays on the mailbox until it is stopped) and the disconnect action.
class mailbox_connection_t : public imap_t {
public:
  mailbox_connection_t() : imap_t(Private()) {}

  int run_action() override
  {
    std::int32_t const kind = get_action()->kind;
    if(kind == action_kind::disconnect)
    {
      disconnect();
      return result_code::success;
    }
    if(int const code = authorize())
      return code;
    if(int const code = write_command_and_read_responses("EXAMINE %s", get_key().c_str()))
      return code;
    if(kind != action_kind::quick_synchronize_mailbox)
      return result_code::success;
    holding = true;
    auto const end = std::chrono::steady_clock::now() + 20s;
    while(!is_terminating() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    holding = false;
    return is_terminating() ? result_code::terminated : result_code::timeout;
  }

  std::atomic<bool> holding{ false };
};

class dovecot_account_t : public scripted_account_t {
public:
  using scripted_account_t::scripted_account_t;

  std::shared_ptr<connection_t> create_connection_object() override
  {
    auto connection = std::make_shared<mailbox_connection_t>();
    connections.push_back(connection);
    return connection;
  }

  std::vector<std::shared_ptr<mailbox_connection_t>> connections;
};

class account_dovecot : public account_fixture_t {
protected:
  void SetUp() override
  {
    account_fixture_t::SetUp();
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  }
  void TearDown() override
  {
    // Every job has ended before its account goes.
    vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, 30s);
    account_fixture_t::TearDown();
    set_password_requester(std::move(_old_requester));
    net::set_extra_ca_file_for_testing(std::nullopt);
  }

  std::shared_ptr<dovecot_account_t> make_dovecot_account(std::string const& user, std::int32_t connections,
    std::int32_t keep_alive)
  {
    _server->add_user(user, "correct horse");
    std::string const url = "imap://" + user + "@127.0.0.1";
    auto account = std::make_shared<dovecot_account_t>(counting, database,
      settings_for(url, { { "portSelection", "manual" }, { "port", std::to_string(_server->imap_port()) },
                          { "maxNumberOfConnections", connections }, { "keepAliveSeconds", keep_alive } }));
    account->callbacks = manager.get();
    account->run_jobs = true;
    manager->accounts[url.substr(7)] = account;
    return account;
  }

  // Turns the main loop until the account has no job left and no work waiting.
  static bool wait_until_quiet(account_t& account)
  {
    return vez::dispatch::main_loop::pump_until(
      [&] { return account.active_connections.empty() && account.waiting_actions.empty(); }, 30s);
  }

  std::size_t count_in_server_log(std::string const& text) const
  {
    std::string const log = _server->log();
    std::size_t count = 0;
    for(std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
      ++count;
    return count;
  }
  // The server logs a session's end a moment after the client has gone.
  // Under load Dovecot's log process may write an imap process's last line
  // before it has that process's prefix ("imap: Info: ..." instead of
  // "imap(user)<pid>...: Info: ..."). Such a line names no user, so it can
  // only make up for named lines that are missing, never stand in for more.
  bool server_logged_out(std::string const& user, std::size_t sessions) const
  {
    std::string const named = "imap(" + user + ")";
    return vez::dispatch::main_loop::pump_until(
      [&] {
        std::string const log = _server->log();
        std::size_t of_the_user = 0;
        std::size_t unnamed = 0;
        for(std::size_t at = 0; at < log.size();)
        {
          std::size_t end = log.find('\n', at);
          if(end == std::string::npos)
            end = log.size();
          std::string_view const line(log.data() + at, end - at);
          if(line.find("Logged out") != std::string_view::npos)
          {
            of_the_user += line.find(named) != std::string_view::npos ? 1 : 0;
            unnamed += line.find(" imap: ") != std::string_view::npos ? 1 : 0;
          }
          at = end + 1;
        }
        return of_the_user == sessions || (of_the_user < sessions && of_the_user + unnamed >= sessions);
      },
      10s);
  }
  static std::string log_of(dovecot_account_t const& account)
  {
    std::string text;
    for(auto const& connection : account.connections)
    {
      for(std::string const& line : connection->get_log())
        text += line + "\n";
      text += connection->get_error_string() + "\n";
    }
    return text;
  }

  dovecot_t* _server = nullptr;
  password_requester_t _old_requester;
};

TEST_F(account_dovecot, pooled_connections_are_reused_and_closed_after_their_keep_alive_time)
{
  fixed_clock_t clock(vez::clock::now_since_1970());
  auto account = make_dovecot_account("pool-reuse", 1, 60);
  for(char const* key : { "INBOX", "Sent", "INBOX", "Drafts" })
  {
    account->set_action(key, action(action_kind::synchronize_mailbox, key));
    ASSERT_TRUE(wait_until_quiet(*account)) << key;
  }
  ASSERT_EQ(account->connections.size(), 1u);
  auto const connection = account->connections[0];
  EXPECT_THAT(account->failures, testing::IsEmpty()) << log_of(*account) << _server->log();
  ASSERT_TRUE(connection->is_connected()) << log_of(*account);
  EXPECT_EQ(count_in_server_log("Login: user=<pool-reuse>"), 1u) << "one session served all four";
  EXPECT_EQ(counting->opens, 1);
  EXPECT_EQ(counting->closes, 0);

  // Idle for less than its keep-alive time: it stays.
  clock.advance(59);
  vez::dispatch::main_loop::pump_until([] { return false; }, 50ms);
  EXPECT_TRUE(connection->is_connected());
  EXPECT_TRUE(account->active_connections.empty());

  clock.advance(1);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return account->active_connections.empty() && !connection->is_connected(); }, 30s))
    << log_of(*account);
  EXPECT_EQ(counting->closes, 1);
  EXPECT_TRUE(counting->balanced());
  EXPECT_TRUE(server_logged_out("pool-reuse", 1)) << _server->log();
  EXPECT_FALSE(account->keep_alive_timer) << "nothing open is left to watch";

  // The closed connection is the one the next work takes, and it logs in again.
  account->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  ASSERT_TRUE(wait_until_quiet(*account));
  EXPECT_EQ(account->connections.size(), 1u);
  EXPECT_EQ(counting->opens, 2);
  EXPECT_EQ(count_in_server_log("Login: user=<pool-reuse>"), 2u);
  account->disconnect_old_inactive_connections(true);
  ASSERT_TRUE(wait_until_quiet(*account));
  EXPECT_TRUE(counting->balanced());
  EXPECT_TRUE(counting->problems.empty()) << counting->problems.front();
}

TEST_F(account_dovecot, disconnecting_all_servers_completes_after_the_last_close)
{
  std::vector<std::shared_ptr<dovecot_account_t>> accounts = {
    make_dovecot_account("disconnect-all-1", 4, 600),
    make_dovecot_account("disconnect-all-2", 4, 600),
  };
  // Three connections of each server idle and open, a fourth busy on its mailbox.
  auto busy = [](dovecot_account_t const& account) {
    for(auto const& connection : account.connections)
      if(connection->holding)
        return true;
    return false;
  };
  for(auto const& account : accounts)
  {
    for(char const* key : { "INBOX", "Sent", "Drafts" })
      account->set_action(key, action(action_kind::synchronize_mailbox, key));
    account->set_action("Trash", action(action_kind::quick_synchronize_mailbox, "Trash"));
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
      [&] { return account->inactive_connections.size() == 3 && busy(*account); }, 30s))
      << log_of(*account);
  }
  ASSERT_EQ(arbiter->get_open_connections(""), 8u);

  std::vector<std::uint64_t> progress;
  int completions = 0;
  std::uint64_t open_at_completion = 99;
  bool connected_at_completion = true;
  counting->disconnect([&](bool finished, std::uint64_t count) {
    if(!finished)
    {
      progress.push_back(count);
      return;
    }
    ++completions;
    open_at_completion = arbiter->get_open_connections("");
    connected_at_completion = false;
    for(auto const& account : accounts)
      for(auto const& connection : account->connections)
        connected_at_completion = connected_at_completion || connection->is_connected();
  });
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return completions != 0; }, 60s))
    << log_of(*accounts[0]) << log_of(*accounts[1]);
  vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(open_at_completion, 0u);
  EXPECT_FALSE(connected_at_completion);
  EXPECT_EQ(counting->closes, 8);
  for(std::uint64_t const count : progress)
    EXPECT_GT(count, 0u) << "progress is reported only while connections are open";
  for(auto const& account : accounts)
  {
    EXPECT_THAT(account->failures, testing::ElementsAre(result_code::terminated)) << "only the busy one was stopped";
    EXPECT_TRUE(account->active_connections.empty());
  }
  EXPECT_TRUE(server_logged_out("disconnect-all-1", 4)) << _server->log();
  EXPECT_TRUE(server_logged_out("disconnect-all-2", 4));

  // Disconnected, nothing opens until the disconnection is cancelled.
  accounts[0]->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  EXPECT_EQ(accounts[0]->waiting_actions.size(), 1u);
  counting->cancel_disconnection();
  settle();
  EXPECT_EQ(manager->synchronizations, 1);
  accounts[0]->check_waiting_actions();
  ASSERT_TRUE(wait_until_quiet(*accounts[0]));
  EXPECT_EQ(counting->opens, 9);
  accounts[0]->disconnect_old_inactive_connections(true);
  ASSERT_TRUE(wait_until_quiet(*accounts[0]));
  EXPECT_TRUE(counting->balanced());
  EXPECT_TRUE(counting->problems.empty());
}

} // namespace
} // namespace ks::test
