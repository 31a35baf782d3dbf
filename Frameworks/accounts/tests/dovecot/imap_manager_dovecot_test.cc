// The IMAP account manager against a real Dovecot: an account read from
// "Sources.plist" lists and synchronises its mailboxes into the store, the
// mailbox tree reaches the listeners, "Inbox" selects the inbox messages,
// every stored message's mailbox URL reaches the account, and removing the
// account closes its connections (IDLE included) before it goes.
#include "../imap_account_test_support.h"

#include <accounts/imap_account_manager.h>
#include <accounts/query_builders.h>
#include <accounts/source_callback.h>
#include <network/credentials.h>
#include <network/net_link.h>
#include <query/controller.h>
#include <query/query_manager.h>

#include <foundation/application.h>
#include <foundation/path_file_ops.h>
#include <test_support/dovecot.h>

#include <gmock/gmock.h>

#include <chrono>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using testing::Contains;

class tree_listener_t : public source_callback_base_t {
public:
  void did_change(plist::dictionary_t const& mailbox, int kind) override
  {
    std::string uuid;
    plist::get_key_path(mailbox, "uuid", uuid);
    changes.push_back(std::to_string(kind) + " " + uuid);
  }
  std::vector<std::string> changes;
};

std::string message_text(int i)
{
  return "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: Message " + std::to_string(i)
    + "\nMessage-ID: <m" + std::to_string(i) + "@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody "
    + std::to_string(i) + ".\n";
}

class imap_manager_dovecot : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    clock.reset(); // timers and IDLE run in real time here
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    // A fresh user each run, also when the test is repeated in one process.
    static int runs = 0;
    _user = "manager-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
    _server->add_user(_user, "correct horse");
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  }
  void TearDown() override
  {
    if(imap)
    {
      vez::dispatch::main_loop::pump_until([] { return false; }, 50ms);
      imap->accounts.clear();
      imap->removed_accounts.clear();
      imap.reset();
    }
    controller.reset();
    if(_server)
    {
      set_password_requester(std::move(_old_requester));
      net::set_extra_ca_file_for_testing(std::nullopt);
    }
    imap_fixture_t::TearDown();
  }

  id_set_t members(std::string const& query) { return database->query_manager.query_for_query_string(query)->current_set(); }
  // The manager over "Sources.plist" with the one account of the user.
  void open_account(std::string const& url, std::shared_ptr<tree_listener_t> const& listener)
  {
    ASSERT_TRUE(path::set_content(support + "Sources.plist",
      "{ sources = ( { serverURL = \"" + url + "\"; portSelection = manual; port = \""
        + std::to_string(_server->imap_port()) + "\"; } ); }"));
    controller = std::make_unique<controller_t>(database);
    database->query_manager.implementation().set_alias("NonExpunge", "$Msgs");
    imap = std::make_shared<imap_account_manager_t>(controller->get_tags_manager());
    imap->source_callbacks.insert(listener);
    imap->init(database);
    ASSERT_EQ(imap->accounts.size(), 1u);
  }

  dovecot_t* _server = nullptr;
  std::string _user;
  password_requester_t _old_requester;
  std::unique_ptr<controller_t> controller;
  std::shared_ptr<imap_account_manager_t> imap;
};

TEST_F(imap_manager_dovecot, an_account_from_the_file_synchronises_and_is_removed_after_its_connections_close)
{
  for(int i = 1; i <= 3; ++i)
    _server->add_message(_user, "INBOX", message_text(i));
  for(int i = 4; i <= 5; ++i)
    _server->add_message(_user, "Work", message_text(i));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", _user, "Work" }).has_value());

  std::string const url = "imap://" + _user + "@127.0.0.1";
  auto listener = std::make_shared<tree_listener_t>();
  ASSERT_NO_FATAL_FAILURE(open_account(url, listener));

  imap->synchronize_all();
  std::string const inbox = url + "/INBOX";
  std::string const work = url + "/Work";
  bool const synchronised = vez::dispatch::main_loop::pump_until(
    [&] { return members("$Inbox").size() == 3 && members(generate_query_for_mailboxes({ work })).size() == 2; }, 60s);
  if(!synchronised)
  {
    for(std::int32_t const id : database->msgs->current_set())
      ADD_FAILURE() << "stored " << database->get_header_string(id, "#source");
    for(std::string const& change : listener->changes)
      ADD_FAILURE() << "change " << change;
  }
  ASSERT_TRUE(synchronised) << "stored: " << database->msgs->current_set().size();

  EXPECT_THAT(listener->changes, Contains("1 " + work)) << "the new mailbox reaches the listeners";
  for(std::int32_t const id : database->msgs->current_set())
  {
    std::string const source = database->get_header_string(id, "#source");
    std::string path;
    EXPECT_EQ(imap->account_for_url(source, path), imap->accounts.at(_user + "@127.0.0.1").get()) << source;
    EXPECT_TRUE(imap->exists_mailbox(source, true)) << source;
    EXPECT_NE(database->get_header_string(id, "#uid"), no_header_value);
  }
  EXPECT_EQ(imap->get_standard_mailbox("inbox"), inbox);

  // Removal waits for every connection, the inbox's IDLE one too, to close.
  imap->remove_account(url);
  bool const removed = vez::dispatch::main_loop::pump_until([&] { return imap->accounts.empty(); }, 30s);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(imap->is_disconnected()) << "no connection of any account is open";
  EXPECT_EQ(members("$Msgs"), id_set_t{}) << "its messages, all on the server, left the store";
}

// A store made by this build lists every mailbox, the unsubscribed ones too;
// the server's own Trash (special-use, created but never subscribed) is then
// the account's trash, not a new mailbox of the client's beside it.
TEST_F(imap_manager_dovecot, a_store_of_this_build_lists_the_mailboxes_nobody_subscribed)
{
  database->main_plist["revision"] = plist::any_t(vez::application_t::revision()); // as a new store's open writes it
  _server->add_message(_user, "Work", message_text(1));

  std::string const url = "imap://" + _user + "@127.0.0.1";
  ASSERT_NO_FATAL_FAILURE(open_account(url, std::make_shared<tree_listener_t>()));
  EXPECT_EQ(imap->accounts.begin()->second->settings.count("ignoreServerSubscriptions"), 0u)
    << "a new store's account is not turned into one that follows the subscriptions";

  imap->synchronize_all();
  std::string const work = url + "/Work";
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return members(generate_query_for_mailboxes({ work })).size() == 1; }, 60s))
    << "the unsubscribed mailbox and its message";
  EXPECT_EQ(imap->get_standard_mailbox("trash"), url + "/Trash");
}

} // namespace
} // namespace ks::test
