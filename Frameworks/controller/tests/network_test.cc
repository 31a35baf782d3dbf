/*
 * Drives the controller's network monitor, its closing of mail connections and its quit with fakes
 * for the network, the clock, the connection arbiters and a mail server. The monitor tests change
 * the fake network, call its changed hook, let time pass and pump the main loop, after which a
 * status lands in a vector. The disconnect tests replace the account managers of a started
 * controller and close connections one by one, so that the text of a progress report can be
 * foretold. The quit test uses a real socket and real time, because it measures how soon a blocked
 * read ends.
 */
#include "controller_fixture.h"

#include <controller/network_monitor.h>

#include <accounts/account_manager.h>
#include <accounts/arbiter.h>
#include <accounts/imap_account_manager.h>
#include <network/background_runner.h>
#include <network/connection.h>
#include <network/watch.h>

#include <foundation/plist_writer.h>
#include <test_support/fake_server.h>

#include <netinet/in.h>

namespace ks::test {
namespace {

class network_monitor_test_t : public controller_test_t {
protected:
  controller::network_monitor_t monitor{ [this](std::string const& status) { reports.push_back(status); } };
  // Their number matters as much as their text: an empty string is a report too, and two equal
  // ones in a row are two reports.
  std::vector<std::string> reports;
};

TEST_F(network_monitor_test_t, a_burst_of_address_events_is_one_empty_report)
{
  fixed_clock_t clock(1'700'000'000);
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(network->changed);
  // Three events with 0.4 seconds after each put 1.2 seconds on the clock, but the last event is
  // then just 0.4 seconds old. Pumping in each round gives a due report its turn, so an empty list
  // means that the monitor held back.
  for(int event = 0; event < 3; ++event)
  {
    network->changed();
    clock.advance(0.4);
    pump();
  }
  EXPECT_TRUE(reports.empty()) << "the network is not quiet yet";
  clock.advance(controller::network_monitor_t::quiet_seconds);
  pump();
  EXPECT_EQ(reports, std::vector<std::string>{ "" });

  // A single event after the first report must start a new quiet period, which shows that
  // reporting once does not use the monitor up.
  network->changed();
  clock.advance(controller::network_monitor_t::quiet_seconds);
  pump();
  EXPECT_EQ(reports, (std::vector<std::string>{ "", "" }));

  monitor.stop();
  EXPECT_FALSE(network->changed);
}

// Routes and links as a test sets them.
struct switchable_network_t : quiet_network_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t& route) override
  {
    // The route is filled in even when offline; the returned value and the link state are what
    // tell the two states apart.
    route.interface_index = 2;
    route.gateway = true;
    return online ? ks::net::route_lookup_t::found : ks::net::route_lookup_t::unreachable;
  }
  std::optional<bool> link_is_running(int) override { return online; }
  // Changing this tells nobody. A test must also call changed, if it is set, as the kernel's event
  // would.
  bool online = true;
};

TEST_F(network_monitor_test_t, the_framer_transport_hears_the_path_status)
{
  auto const switchable = std::make_shared<switchable_network_t>();
  ks::net::set_reachability_source(switchable);
  ks::set_use_nw_connection_for_testing(true);
  ASSERT_TRUE(monitor.start());
  pump();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "satisfied");

  switchable->online = false;
  if(switchable->changed)
    switchable->changed();
  // This wait runs on real time, up to five seconds. Calling back() in the condition is allowed
  // because the check above ended the test if there was no report yet.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return reports.back() == "unsatisfied"; }, std::chrono::seconds(5)));
  monitor.stop();
  ks::set_use_nw_connection_for_testing(std::nullopt);
}

// The accounts' watches of their servers and the monitor hear the same
// kernel events: whichever starts first, and after the other stopped, both
// still hear every change.
TEST_F(network_monitor_test_t, the_monitor_and_the_server_watches_both_hear_the_network)
{
  auto const switchable = std::make_shared<switchable_network_t>();
  ks::net::set_reachability_source(switchable);
  struct heard_t {
    std::vector<ks::connection::state_t> states;
    static void record(ks::connection::state_t state, void* context) { static_cast<heard_t*>(context)->states.push_back(state); }
  };
  fixed_clock_t clock(1'700'000'000);
  // One complete network change: the state turns first, so that whoever is called through the hook
  // reads the new one, then the clock passes the quiet time and the pump delivers the monitor's
  // report.
  auto const flip = [&] {
    switchable->online = !switchable->online;
    if(switchable->changed)
      switchable->changed();
    clock.advance(controller::network_monitor_t::quiet_seconds);
    pump();
  };
  for(bool const monitor_first : { true, false })
  {
    SCOPED_TRACE(monitor_first ? "monitor first" : "watch first");
    reports.clear();
    switchable->online = true;
    // Declared before the watch and so destroyed after it, since the watch keeps its address as
    // user_data.
    heard_t heard;
    auto watch = std::make_unique<ks::connection::watch_t>();
    watch->callback = &heard_t::record;
    watch->user_data = &heard;
    if(monitor_first)
      ASSERT_TRUE(monitor.start());
    // The callback and its context are set before this call, because the first state must have
    // been recorded by the check below, without the test pumping the loop in between.
    watch->set_hostname("192.0.2.7");
    if(!monitor_first)
      ASSERT_TRUE(monitor.start());
    ASSERT_EQ(heard.states, std::vector<ks::connection::state_t>{ ks::connection::reachable });

    flip();
    EXPECT_EQ(heard.states.back(), ks::connection::unreachable) << "the watch hears the change";
    EXPECT_EQ(reports.size(), 1u) << "the monitor hears the change";

    // Either one stopping leaves the other hearing.
    if(monitor_first)
    {
      watch.reset();
      flip();
      EXPECT_EQ(reports.size(), 2u) << "the monitor still hears";
      monitor.stop();
    }
    else
    {
      monitor.stop();
      // The second flip brings the network back online, so the watch must now say reachable; a
      // watch that had gone deaf would still show unreachable.
      flip();
      EXPECT_EQ(heard.states.back(), ks::connection::reachable) << "the watch still hears";
      watch.reset();
    }
    EXPECT_FALSE(switchable->changed) << "nothing watches the kernel once both stopped";
  }
}

// An arbiter whose connections close when asked, one report at a time.
struct closing_arbiter_t : connection::arbiter_t {
  explicit closing_arbiter_t(uint64_t open) : open(open) { }
  void did_create_connection(std::string const&) override { }
  void did_release_connection(std::string const&) override { }
  void will_open(std::string const&) override { }
  void did_close(std::string const&) override { }
  void did_become_active(std::string const&, std::string const&, std::string const&, bool, bool) override { }
  void did_become_inactive(std::string const&, std::string const&, std::string const&, bool, bool) override { }
  void did_add_waiting_key(std::string const&, std::string const&, bool) override { }
  void did_remove_waiting_key(std::string const&, std::string const&, bool) override { }
  void did_handle_server_activity(std::string const&, std::string const&, std::int64_t) override { }
  bool allow_persistent_key(std::string const&, std::string const&) override { return false; }
  void remove_persistent_key(std::string const&, std::string const&) override { }
  bool is_persistent(std::string const&, std::string const&) override { return false; }
  bool has_available_connection(std::string const&) override { return false; }
  bool allow_key(std::string const&, std::string const&, std::string const&) override { return false; }
  bool allow_connection(std::string const&, std::string const&, std::string const&) override { return false; }
  std::uint64_t get_number_of_active_connections(std::string const&, bool) override { return open; }
  std::uint64_t get_total_number_of_non_persistent_active_connections() override { return open; }
  bool should_disconnect_immediately(std::string const&) override { return false; }
  bool decrease_number_of_connections(std::string const&) override { return false; }
  void did_go_online(std::string const&, std::string const&) override { }
  void did_go_offline(std::string const&, std::string const&) override { }
  void disable_identifier(std::string const&, connection::disconnect_callback_t) override { }
  void remove_identifier(std::string const&) override { }
  bool is_disconnected(std::string const&) override { return open == 0; }
  void disconnect(connection::disconnect_callback_t new_callback) override
  {
    ++asked;
    // Stored before it is called, because close_one() uses it again later. The first answer comes
    // from inside disconnect() itself and gives the present count, so a caller must be ready for
    // it before the call returns.
    callback = std::move(new_callback);
    callback(false, open);
  }
  bool is_disconnecting(std::string const&) override { return static_cast<bool>(callback); }
  void cancel_disconnection() override { }
  // One connection closes.
  void close_one()
  {
    // Needs an earlier disconnect(), which sets the callback, and a count above zero, as the count
    // is unsigned. Lowering it first makes the last close report true and 0.
    --open;
    callback(open == 0, open);
  }

  uint64_t open;
  int asked = 0;
  connection::disconnect_callback_t callback;
};

class disconnect_test_t : public controller_test_t {
protected:
  void SetUp() override
  {
    // The controller must exist before its managers can be replaced. The new managers get their
    // arbiters from the test, through arbiter().
    start();
    for(auto* slot : { &controller->imap_account_manager, &controller->smtp_account_manager })
      *slot = std::make_shared<account_manager_t>();
  }
  closing_arbiter_t& arbiter(std::shared_ptr<account_manager_t> const& manager, uint64_t open)
  {
    auto const made = std::make_shared<closing_arbiter_t>(open);
    manager->arbiter = made;
    return *made;
  }
  void disconnect()
  {
    controller->disconnect([this](bool all_closed, std::string const& description) {
      reports.emplace_back(all_closed, description);
    });
  }
  std::vector<std::pair<bool, std::string>> reports;
};

TEST_F(disconnect_test_t, progress_counts_each_side_until_all_are_closed)
{
  closing_arbiter_t& imap = arbiter(controller->imap_account_manager, 1);
  closing_arbiter_t& smtp = arbiter(controller->smtp_account_manager, 3);
  EXPECT_FALSE(controller->is_disconnected());
  disconnect();
  using report_t = std::pair<bool, std::string>;
  // The SMTP arbiter answers while it is being asked, before the IMAP side has been heard, so the
  // first text has one line. The IMAP answer then puts its own line on top, with the singular for
  // a count of 1.
  EXPECT_EQ(reports, (std::vector<report_t>{
    { false, "• 3 active SMTP connections" },
    { false, "• 1 active IMAP connection\n• 3 active SMTP connections" } }));
  // The counts go from IMAP 1 and SMTP 3 to 1 and 2, 0 and 2, 0 and 1, and 0 and 0. A side at zero
  // loses its line, so the last report but one names SMTP alone.
  smtp.close_one();
  imap.close_one();
  smtp.close_one();
  smtp.close_one();
  EXPECT_EQ(reports.back(), (report_t{ true, "" }));
  EXPECT_EQ(reports[reports.size() - 2], (report_t{ false, "• 1 active SMTP connection" }));
  EXPECT_TRUE(controller->is_disconnected());
}

TEST_F(disconnect_test_t, only_the_side_with_connections_is_asked)
{
  closing_arbiter_t& imap = arbiter(controller->imap_account_manager, 2);
  closing_arbiter_t& smtp = arbiter(controller->smtp_account_manager, 0);
  disconnect();
  EXPECT_EQ(imap.asked, 1);
  EXPECT_EQ(smtp.asked, 0);
  imap.close_one();
  EXPECT_FALSE(reports.back().first);
  imap.close_one();
  EXPECT_EQ(reports.back(), (std::pair<bool, std::string>{ true, "" }));
}

// The quit stops the connection jobs still running and waits for them: the
// process tears OpenSSL down at exit, and a job left in a TLS handshake or
// an upload then crashes inside it. Here a server that never greets holds
// the job in its first read.
TEST_F(network_monitor_test_t, no_connection_job_outlives_the_quit)
{
  fake_server_t server([](fake_peer_t& peer) { peer.read_bytes(1); });
  plist::dictionary_t const account{ { "serverURL", "imap://anna@127.0.0.1" }, { "portSelection", "manual" },
    { "port", server.port_text() } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
    plist::plist_format_xml));
  auto const switchable = std::make_shared<switchable_network_t>();
  ks::net::set_reachability_source(switchable);
  start();
  ASSERT_NE(controller->imap_manager(), nullptr);
  controller->imap_manager()->synchronize("", false, false);
  // The quit is timed from a point where the connection exists; without this wait the job might
  // not have reached the network, and the test would pass without a read to break.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return server.accepted() > 0; }, std::chrono::seconds(5)));

  auto const quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(controller->cleanup());
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(3)) << "the stop breaks the read at once";
  // A wait of zero just asks whether the group is empty now, so a job that ends a little later
  // still fails the test. It is asked before the controller is destroyed, which keeps the
  // destructor from hiding a late job.
  EXPECT_TRUE(connection::server_background_group().wait(std::chrono::nanoseconds(0))) << "a job still runs after the quit";
  controller.reset();
}

} // namespace
} // namespace ks::test
