#pragma once
// The doubles of the sending tests: a real store with queued messages, a
// manager that records what SMTP accounts report and hands sent messages to
// the archiver, and a network with one switch for the reachability watch.
#include "account_test_support.h"
#include "network_switch.h"

#include <accounts/sent_archive.h>
#include <accounts/smtp_account.h>
#include <network/smtp.h>
#include <network/reachability.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <store/coalesce.h>
#include <test_support/store_home.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks::test {

// What an SMTP account tells its manager, in order; sent messages go to the
// archiver when there is one.
class send_recorder_t : public account_manager_t {
public:
  void did_send_message(account_t* account, std::int32_t id) override
  {
    events.push_back("sent " + std::to_string(id));
    if(controller)
      controller->did_send_message(id, account->get_server_name());
  }
  void did_finish(account_t*, std::int32_t id) override { events.push_back("finished " + std::to_string(id)); }
  void did_go_online(account_t* account) override { events.push_back("online " + account->get_server_name()); }

  send_controller_t* controller = nullptr;
  std::vector<std::string> events;
};

struct attempt_t {
  int code;
  std::string error;
};

// An SMTP account whose connections play a script: attempt n of any send
// ends as `attempts[n]` (the last one repeats). A success writes the sent
// marker as the real connection does.
class scripted_smtp_account_t : public smtp_account_t {
public:
  using smtp_account_t::smtp_account_t;

  std::shared_ptr<connection_t> create_connection_object() override
  {
    auto connection = std::make_shared<scripted_connection_t>(int(created.size()) + 1);
    connection->script = [this](scripted_connection_t& c) {
      std::size_t const n = std::min<std::size_t>(runs++, attempts.size() - 1);
      attempt_t const& attempt = attempts[n];
      c.set_error_string(attempt.error);
      auto const* action = dynamic_cast<smtp_action_t const*>(c.get_action().get());
      if(attempt.code == 0 && action && action->kind == action_kind::send_message)
        path::set_content(action->sent_marker_path, "");
      c.open();
      return attempt.code;
    };
    created.push_back(connection);
    return connection;
  }

  std::vector<attempt_t> attempts { { 0, "" } };
  std::atomic<std::size_t> runs { 0 };
  std::vector<std::shared_ptr<scripted_connection_t>> created;
};

// Stores a message from `from` in `source`, queued for the relay server
// (user "@" host), with more pseudo-headers when given; its subject is
// "queued <number>".
inline std::int32_t store_queued_message(database_t& store, int number, std::string const& from,
  std::string const& relay_server, std::string const& source,
  std::vector<std::pair<std::string, std::string>> const& headers = {}, std::string const& to = "dora@example.net")
{
  std::string const text = "From: " + from + "\nTo: " + to + "\nSubject: queued " + std::to_string(number)
    + "\nMessage-ID: <queued-" + std::to_string(number) + "@example.org>\n\nHello.\n";
  std::vector<char> bytes(text.begin(), text.end());
  std::shared_ptr<body_part_t> message = copy_body_part(bytes);
  message->set_header("#source", source);
  std::int32_t const id = store.add_message(message, database::add_none);
  database::coalesce_t const scope(store, "test");
  store.set_column_value(id, "#relay", "smtp://" + relay_server);
  for(auto const& [field, value] : headers)
    store.set_column_value(id, field, value);
  return id;
}

// The "serverURL" of every entry of an account file, in file order.
inline std::vector<std::string> account_urls_in_file(std::string const& path, std::string const& root_key)
{
  std::vector<std::string> urls;
  plist::dictionary_t const file = plist::load(path);
  if(plist::array_t const* entries = plist::get_array(file, root_key))
  {
    for(plist::any_t const& entry : *entries)
    {
      std::string url;
      plist::get_key_path(entry, "serverURL", url);
      urls.push_back(url);
    }
  }
  return urls;
}

// A store with messages queued for sending, and SMTP accounts on it.
class sending_fixture_t : public testing::Test, protected store_home_t {
protected:
  sending_fixture_t() : store_home_t("ks-sending") {}
  void SetUp() override
  {
    set_use_nw_connection_for_testing(false);
    net::set_reachability_source(network);
    open_store();
    manager = std::make_shared<send_recorder_t>();
    arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(manager));
    counting = std::make_shared<counting_arbiter_t>(arbiter);
    manager->arbiter = counting;
    manager->database = store;
    archiver = std::make_unique<sent_archiver_t>(store, [this](std::int32_t) { return sent_mailbox; });
    manager->controller = archiver.get();
    sent_messages().clear();
  }
  void TearDown() override
  {
    vez::dispatch::main_loop::pump_until([] { return connection::pending_callbacks().empty(); },
      std::chrono::seconds(30));
    vez::dispatch::main_loop::run_ready();
    manager->accounts.clear();
    vez::dispatch::main_loop::run_ready();
    close_store();
    net::set_reachability_source(nullptr);
    set_use_nw_connection_for_testing(std::nullopt);
  }

  // A stored message queued for the relay server (user "@" host) in the
  // outbox mailbox, with more pseudo-headers when given.
  std::int32_t queue_message(std::string const& from, std::string const& relay_server,
    std::vector<std::pair<std::string, std::string>> const& headers = {}, std::string const& to = "dora@example.net")
  {
    return store_queued_message(*store, ++queued, from, relay_server, outbox, headers, to);
  }
  std::string value(std::int32_t id, std::string const& field) { return store->get_header_string(id, field); }
  std::string marker_of(std::string const& server, std::int32_t id) const { return sent_marker_path(support, server, id); }

  static bool pump_until(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(30))
  {
    return vez::dispatch::main_loop::pump_until(done, limit);
  }

  std::shared_ptr<network_switch_t> network = std::make_shared<network_switch_t>();
  std::shared_ptr<send_recorder_t> manager;
  std::shared_ptr<limited_arbiter_t> arbiter;
  std::shared_ptr<counting_arbiter_t> counting;
  std::unique_ptr<sent_archiver_t> archiver;
  std::string outbox = "imap://ada@imap.example.org/Outbox";
  std::string sent_mailbox = "imap://ada@imap.example.org/Sent";
  int queued = 0;
};

} // namespace ks::test
