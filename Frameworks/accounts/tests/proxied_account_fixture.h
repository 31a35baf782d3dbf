#pragma once
// A user's IMAP account on the real Dovecot, reached through the fault proxy
// in plain text, so that the proxy reads and rewrites what either side says:
// what the fault tests and the hostile server tests stand on. The password is
// given when asked, every question gets its unattended answer and its title
// is kept in `asked`, and the protocol logs are on. Each test makes its own
// account (`proxy`, `account`); TearDown takes it offline and waits for its
// connections' last callbacks. Main thread.
#include "imap_account_test_support.h"

#include <test_support/dovecot.h>
#include <test_support/fault_proxy.h>

#include <accounts/account_logs.h>
#include <network/credentials.h>
#include <platform/alert.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {

// The account with its host watch at hand, set up as its first
// synchronisation would; deleting it leaves the test's folders alone.
class proxied_account_t : public imap_account_t {
public:
  using imap_account_t::imap_account_t;
  using imap_account_t::setup_watch_callback;
  bool delete_account(std::vector<std::string>&, bool) override { return true; }
};

class proxied_account_fixture_t : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    set_use_nw_connection_for_testing(std::nullopt); // real sockets
    vez::defaults::set("LoggingEnabled", true);
    reset_account_log_settings_for_testing();
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
    _old_service = vez::alert::set_service([this](vez::alert::request_t const& request) {
      asked.push_back(request.header);
      return request.headless_response;
    });
  }
  void TearDown() override
  {
    if(account)
      close_account();
    vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, std::chrono::seconds(30));
    account.reset();
    proxy.reset();
    vez::alert::set_service(_old_service);
    imap_fixture_t::TearDown();
    reset_account_log_settings_for_testing();
    if(_server)
      set_password_requester(std::move(_old_requester));
  }

  void close_account()
  {
    account->set_state("", "offline");
    account->clear_waiting_actions();
    account->break_connections();
    vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, std::chrono::seconds(30));
  }
  // The user's account through `proxy` (made first; plain text, so that it
  // can read and rewrite what the server says), with INBOX only, on one
  // connection and without IDLE (the proxy serves one connection at a
  // time), its protocol logs kept; returns once the account can reach it.
  void open_account(std::string const& user)
  {
    plist::dictionary_t const settings{ { "serverURL", "imap://" + user + "@127.0.0.1" },
      { "portSelection", "manual" }, { "port", std::to_string(proxy->port()) }, { "requireSSL", false },
      { "maxNumberOfConnections", 1 }, { "maxNumberOfRetries", 3 } };
    uid_values = std::make_shared<uid::uid_values_t>(database);
    account = std::make_shared<proxied_account_t>(counting, database, nullptr, settings);
    account->callbacks = manager.get();
    account->uid_values = uid_values;
    account->set_logging(true);
    manager->accounts[user + "@127.0.0.1"] = account;
    account->state["mailboxes"] = plist::dictionary_t{ { "INBOX", entry({ { "schedule", std::string("never") } }) } };
    plist::dictionary_t tree;
    account->get_hierarchy(tree);
    account->has_handled_data = true;
    account->setup_watch_callback();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return account->watch.state() == connection::reachable; },
      std::chrono::seconds(10)));
  }
  // The account's action log, a line each, for a failure's message.
  std::string log() const
  {
    std::string text;
    for(std::size_t i = 0; i < account->action_log.size(); ++i)
      text += account->action_log[i].second + "\n";
    return text;
  }
  // Nothing waiting and no connection at work.
  bool quiet() const
  {
    return account->waiting_actions.empty()
      && account->arbiter->get_number_of_active_connections(account->get_server_url(), false) == 0;
  }

  dovecot_t* _server = nullptr;
  std::string _user;
  std::unique_ptr<fault_proxy_t> proxy;
  std::shared_ptr<proxied_account_t> account;
  std::vector<std::string> asked;

private:
  password_requester_t _old_requester;
  vez::alert::service_t _old_service;
};

} // namespace ks::test
