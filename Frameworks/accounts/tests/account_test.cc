/*
 * Checks two things an account does with its connections: following whether the server's host can
 * be reached, and telling the progress of a message. A fake network source replaces the real one
 * for each test, and flipping its switch calls back into the account's watch, which reports to
 * did_change_state. The transport choice and the source are global, so the fixture puts both back
 * after each test.
 */
#include <accounts/account.h>
#include <accounts/action.h>

#include <network/connection.h>
#include <network/reachability.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <vector>

namespace ks::test {
namespace {

// A network with one switch: every route is there or none is.
struct switch_source_t : net::network_source_t {
  bool up = false;
  // Holds a callback only while something watches; empty means no watch was started.
  std::function<void()> changed;

  net::route_lookup_t route_to(net::address_t const&, net::route_t& route) override
  {
    route.interface_index = 1;
    return up ? net::route_lookup_t::found : net::route_lookup_t::unreachable;
  }
  std::optional<bool> link_is_running(int) override { return true; }
  std::vector<net::address_t> resolve(std::string const&) override
  {
    net::address_t address;
    address.storage.ss_family = AF_INET;
    address.length = sizeof(sockaddr_in);
    return { address };
  }
  bool start_watching(std::function<void()> callback) override
  {
    changed = std::move(callback);
    return true;
  }
  void stop_watching() override { changed = nullptr; }
  void flip(bool state)
  {
    // The switch moves before the callback runs, so a route looked up from within it gets the new
    // answer.
    up = state;
    if(changed)
      changed();
  }
};

struct recording_account_t : account_t {
  std::vector<connection::state_t> states;
  void did_change_state(connection::state_t state) override { states.push_back(state); }
};

class account_test : public testing::Test {
protected:
  // The source must be installed before a test sets up its watch.
  void SetUp() override { net::set_reachability_source(source); }
  void TearDown() override
  {
    set_use_nw_connection_for_testing(std::nullopt);
    net::set_reachability_source(nullptr);
  }
  std::shared_ptr<switch_source_t> source = std::make_shared<switch_source_t>();
};

TEST_F(account_test, the_server_host_reports_its_transitions)
{
  set_use_nw_connection_for_testing(false);
  recording_account_t account;
  account.server_hostname = "192.0.2.10";
  account.setup_watch_callback();
  EXPECT_TRUE(account.watch.is_watching());
  EXPECT_TRUE(account.states.empty()) << "unreachable from the start: nothing to tell";

  source->flip(true);
  source->flip(false);
  // A repeated state calls back but is no transition: four flips give three reports.
  source->flip(false);
  source->flip(true);
  EXPECT_EQ(account.states, (std::vector<connection::state_t> { connection::reachable, connection::unreachable, connection::reachable }));
}

TEST_F(account_test, the_framer_transport_needs_no_watch)
{
  set_use_nw_connection_for_testing(true);
  recording_account_t account;
  account.server_hostname = "imap.example.com";
  account.setup_watch_callback();
  EXPECT_FALSE(account.watch.is_watching());
  EXPECT_FALSE(source->changed);
}

TEST_F(account_test, progress_comes_from_the_connection_working_on_the_message)
{
  recording_account_t account;
  EXPECT_EQ(account.progress_for_message(5), "-");
  auto idle = std::make_shared<connection_t>();
  auto sending = std::make_shared<connection_t>();
  sending->set_action(std::make_shared<smtp_action_t>(5, nullptr));
  // The connection without an action is there to be passed over.
  account.connections["a"] = idle;
  account.connections["b"] = sending;
  EXPECT_EQ(account.progress_for_message(5), "1/10");
  EXPECT_EQ(account.progress_for_message(6), "-");
}

} // namespace
} // namespace ks::test
