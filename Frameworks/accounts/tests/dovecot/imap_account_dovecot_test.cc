// An IMAP account against a real Dovecot, with a second client (Python's
// imaplib) working on the same mailboxes.
#include "../imap_account_test_support.h"

#include <accounts/account_logs.h>
#include <network/credentials.h>
#include <foundation/keychain.h>
#include <foundation/text.h>
#include <network/net_link.h>

#include <query/keep_alive.h>
#include <query/query_manager.h>

#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <platform/alert.h>
#include <test_support/dovecot.h>

#include <gmock/gmock.h>

#include <chrono>
#include <map>
#include <thread>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

class dovecot_imap_account_t : public imap_account_t {
public:
  using imap_account_t::imap_account_t;
  bool delete_account(std::vector<std::string>&, bool) override { return true; }
};

class imap_account_dovecot : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    set_use_nw_connection_for_testing(std::nullopt); // real sockets, as the pool tests use
    vez::defaults::set("LoggingEnabled", true);         // the account log tells what went wrong
    reset_account_log_settings_for_testing();
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  }
  void TearDown() override
  {
    for(auto const& account : _accounts)
    {
      account->set_state("", "offline"); // an ended IDLE would otherwise start again
      account->clear_waiting_actions();
      account->break_connections();
    }
    vez::dispatch::main_loop::pump_until(
      [&] { return connection::pending_callbacks().empty(); }, 30s);
      _accounts.clear();
    imap_fixture_t::TearDown();
    reset_account_log_settings_for_testing();
    if(_server)
    {
      set_password_requester(std::move(_old_requester));
      net::set_extra_ca_file_for_testing(std::nullopt);
    }
  }

  std::shared_ptr<dovecot_imap_account_t> make_dovecot_account(std::string const& user, plist::dictionary_t mailboxes)
  {
    _server->add_user(user, "correct horse");
    std::string const url = "imap://" + user + "@127.0.0.1";
    plist::dictionary_t settings{ { "serverURL", url }, { "portSelection", "manual" },
      { "port", std::to_string(_server->imap_port()) }, { "maxNumberOfConnections", 2 } };
    if(!uid_values)
      uid_values = std::make_shared<uid::uid_values_t>(database);
    auto account = std::make_shared<dovecot_imap_account_t>(counting, database, nullptr, settings);
    account->callbacks = manager.get();
    account->uid_values = uid_values;
    manager->accounts[url.substr(7)] = account;
    account->state["mailboxes"] = std::move(mailboxes);
    plist::dictionary_t tree;
    account->get_hierarchy(tree);
    account->has_handled_data = true;
    account->set_logging(true); // a failed wait shows what each connection said
    _accounts.push_back(account);
    return account;
  }

  // The second client: logs in as the user and runs the IMAP commands given
  // as Python calls on `m` (an imaplib.IMAP4); true when every one answered OK.
  bool second_client(std::string const& user, std::string const& calls)
  {
    // Every failure is printed (a failing exit code would hide the output).
    std::string const script = "import imaplib, ssl, sys, traceback\n"
                               "try:\n"
                               "    m = imaplib.IMAP4('127.0.0.1', int(sys.argv[1]))\n"
                               "    m.starttls(ssl.create_default_context(cafile=sys.argv[4]))\n"
                               "    m.login(sys.argv[2], 'correct horse')\n"
                               "    for call in sys.argv[3].split('\\n'):\n"
                               "        status, data = eval(call)\n"
                               "        if status != 'OK':\n"
                               "            raise Exception(call + ': ' + repr(data))\n"
                               "    m.logout()\n"
                               "    print('done')\n"
                               "except Exception:\n"
                               "    traceback.print_exc(file=sys.stdout)\n";
    std::string const output = process::vexec(vez::rw_environment(), "/usr/bin/python3",
      { "-c", script, std::to_string(_server->imap_port()), user, calls, _server->ca_file() });
    EXPECT_NE(output.find("done"), std::string::npos) << output;
    return output.find("done") != std::string::npos;
  }

  // What a failed wait shows: the newest lines first count (a failure digest
  // keeps the head of a long message), then what each connection and the
  // server said.
  std::string log_of(account_t const& account) const
  {
    std::size_t const shown = 80;
    std::size_t const first = account.action_log.size() > shown ? account.action_log.size() - shown : 0;
    std::string text = "The account's newest log lines:\n";
    for(std::size_t i = first; i < account.action_log.size(); ++i)
      text += account.action_log[i].second + "\n";
    auto add_connection = [&](connection_t const& connection, char const* kind) {
      text += "Connection " + connection.get_key() + " (" + kind + "):\n" + connection.get_log(40);
    };
    for(std::shared_ptr<connection_t> const& connection : account.active_connections)
      add_connection(*connection, "active");
    for(std::shared_ptr<connection_t> const& connection : account.inactive_connections)
      add_connection(*connection, "inactive");
    std::string const server_log = _server ? _server->log() : std::string();
    std::size_t const tail = server_log.size() > 4000 ? server_log.rfind('\n', server_log.size() - 4000) : 0;
    return text + "The server's newest log lines:\n" + server_log.substr(tail == std::string::npos ? 0 : tail);
  }
  static bool quiet(account_t const& account)
  {
    return account.active_connections.empty() && account.waiting_actions.empty();
  }

  // The ids stored in one mailbox of the user's account.
  id_set_t stored_in(std::string const& user, std::string const& mailbox)
  {
    query::query_t* query =
      database->query_manager.query_for_query_string(query_string_for_source_mailbox(user + "@127.0.0.1", mailbox));
    query::keep_alive_t const live(query);
    return query->current_set();
  }
  // The number of messages in a mailbox on the server; nullopt when it does not exist there.
  std::optional<std::size_t> on_server(std::string const& user, std::string const& mailbox)
  {
    std::optional<std::string> const status = _server->doveadm({ "mailbox", "status", "-u", user, "messages", mailbox });
    std::size_t const at = status ? status->find("messages=") : std::string::npos;
    if(at == std::string::npos)
      return std::nullopt;
    return std::size_t(std::stoul(status->substr(at + 9)));
  }
  // Moved here from the mailbox at `from` to the one at `to`, as the
  // controller moves: the old place is kept until the server has carried
  // the move out. The message's UID.
  std::string move_here(std::int32_t id, std::string const& from, std::string const& to)
  {
    std::string const uid = database->get_header_string(id, "#uid");
    database->set_header(id, "#old-source", from);
    database->set_header(id, "#old-uid", uid);
    database->clear_header(id, "#uid");
    database->set_source(id, to);
    uid_values->update_message_location(1, id, from, 1, from, 0, std::uint32_t(std::stoul(uid)), true);
    return uid;
  }

  // Synchronises the mailboxes and waits until the account has nothing to do.
  void synchronize(dovecot_imap_account_t& account, std::vector<std::string> const& names)
  {
    for(std::string const& name : names)
      account.synchronize_mailbox(name, false, false);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(account); }, 60s)) << log_of(account);
  }

  dovecot_t* _server = nullptr;
  password_requester_t _old_requester;
  std::vector<std::shared_ptr<dovecot_imap_account_t>> _accounts;
};

// Servers set up with every mailbox inside the inbox ("INBOX.Sent", "."
// between levels) or with "/" between levels and a folder per level: the
// account lists and stores every mailbox, finds the special ones, makes,
// renames and deletes a mailbox where the server keeps the user's
// mailboxes, and moves a message between levels, nothing stored twice.
char const* layout_name(dovecot_t::layout_t layout)
{
  switch(layout)
  {
    case dovecot_t::layout_t::plain: return "plain";
    case dovecot_t::layout_t::inbox_prefix: return "inbox_prefix";
    case dovecot_t::layout_t::fs: return "fs";
    case dovecot_t::layout_t::virtual_all: return "virtual_all";
    case dovecot_t::layout_t::shared: return "shared";
  }
  return "unknown";
}

class imap_account_dovecot_layouts : public imap_account_dovecot,
                                     public testing::WithParamInterface<dovecot_t::layout_t> {
protected:
  // The account's name of a mailbox named with "/" between its levels and
  // without the server's prefix.
  std::string key(std::string const& mailbox) const
  {
    bool const inside = GetParam() == dovecot_t::layout_t::inbox_prefix && mailbox != "INBOX";
    return inside ? "INBOX/" + mailbox : mailbox;
  }
};

TEST_P(imap_account_dovecot_layouts, keep_every_mailbox_and_message_in_its_place)
{
  ASSERT_NE(_server, nullptr);
  other_layout_t const layout(*_server, GetParam());
  ASSERT_THAT(layout.failure(), testing::IsEmpty());
  std::string const user = std::string("layout-") + layout_name(GetParam());
  auto account = make_dovecot_account(user, plist::dictionary_t());
  account->has_handled_data = false; // a new account: its first result is the list
  std::map<std::string, std::vector<std::string>> const messages = {
    { "INBOX", { "Subject: one\r\nMessage-ID: <one@layout.test>\r\n\r\nFirst.\r\n" } },
    { "Archive", { "Subject: old\r\nMessage-ID: <old@layout.test>\r\n\r\nArchived.\r\n" } },
    { "Archive/2025", { "Subject: older\r\nMessage-ID: <older@layout.test>\r\n\r\nFrom last year.\r\n" } },
    { "Sent", { "Subject: mine\r\nMessage-ID: <mine@layout.test>\r\n\r\nSent by me.\r\n" } },
  };
  ASSERT_TRUE(second_client(user, "m.create('" + _server->server_name("Archive") + "')\nm.create('"
    + _server->server_name("Archive/2025") + "')\nm.subscribe('" + _server->server_name("Archive") + "')\nm.subscribe('"
    + _server->server_name("Archive/2025") + "')"));
  for(auto const& [mailbox, texts] : messages)
    for(std::string const& text : texts)
      _server->add_message(user, _server->server_name(mailbox), "From: a@example.org\r\n" + text);

  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  // Settled: nothing waiting, nothing running but the inbox's IDLE.
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->waiting_actions.empty() && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  auto all_stored = [&] {
    for(auto const& [mailbox, texts] : messages)
      if(stored_in(user, key(mailbox)).size() != texts.size())
        return false;
    return settled();
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(all_stored, 60s)) << log_of(*account);
  for(auto const& [type, mailbox] : std::map<std::string, std::string>{
        { "sent", "Sent" }, { "drafts", "Drafts" }, { "trash", "Trash" }, { "junk", "Junk" } })
    EXPECT_EQ(account->get_standard_mailbox(type), account->mailbox_url(key(mailbox))) << type << "\n" << log_of(*account);
  for(auto const& [name, entry] : *plist::get_dictionary(account->state, "mailboxes"))
    EXPECT_NE(account->get_state(name), "failed") << name << "\n" << log_of(*account);

  // Made, renamed and deleted where the user's other mailboxes are.
  std::string const made = account->create_mailbox(key("Projects"), false);
  EXPECT_EQ(made, key("Projects"));
  auto settled_with = [&](std::string const& name) {
    return account->find_mailbox_dict(name) && !account->is_created(name) && settled();
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled_with(key("Projects")); }, 60s)) << log_of(*account);
  EXPECT_EQ(on_server(user, _server->server_name("Projects")), 0u) << log_of(*account);
  EXPECT_TRUE(account->rename_mailbox(key("Projects"), key("Plans")));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled_with(key("Plans")); }, 60s))
    << log_of(*account);
  EXPECT_FALSE(on_server(user, _server->server_name("Projects")).has_value());
  EXPECT_EQ(on_server(user, _server->server_name("Plans")), 0u) << log_of(*account);
  EXPECT_TRUE(account->delete_mailbox(key("Plans")));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return !account->find_mailbox_dict(key("Plans")) && settled(); }, 60s)) << log_of(*account);
  EXPECT_FALSE(on_server(user, _server->server_name("Plans")).has_value());

  // The message of the lower level moved up into the inbox.
  id_set_t const older = stored_in(user, key("Archive/2025"));
  ASSERT_EQ(older.size(), 1u);
  std::int32_t const id = *older.begin();
  std::string const from = account->mailbox_url(key("Archive/2025"));
  std::string const uid = move_here(id, from, account->mailbox_url("INBOX"));
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, key("Archive/2025"));
  copy->destination_mailbox = "INBOX";
  copy->destination_known = true;
  copy->message_ids = { id };
  copy->uid_sizes.emplace_back(std::uint32_t(std::stoul(uid)), 0);
  copy->message_id_headers.push_back(database->get_header_string(id, "message-id"));
  account->set_action(key("Archive/2025"), copy);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] {
    return database->get_header_string(id, "#uid") != no_header_value && settled();
  }, 60s)) << log_of(*account);
  for(std::string const& name : { std::string("INBOX"), key("Archive/2025") })
    account->synchronize_mailbox(name, false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);
  EXPECT_EQ(on_server(user, "INBOX"), 2u);
  EXPECT_EQ(on_server(user, _server->server_name("Archive/2025")), 0u);
  EXPECT_EQ(stored_in(user, "INBOX").size(), 2u) << log_of(*account);
  EXPECT_TRUE(stored_in(user, key("Archive/2025")).empty());
  EXPECT_EQ(database->get_header_string(id, "#source"), account->mailbox_url("INBOX"));
}

// The same servers offering no SPECIAL-USE: Sent, Drafts, Trash and Junk
// are found by their names, inside the inbox where the server keeps them.
TEST_P(imap_account_dovecot_layouts, find_the_special_mailboxes_by_name)
{
  ASSERT_NE(_server, nullptr);
  other_layout_t const layout(*_server, GetParam());
  ASSERT_THAT(layout.failure(), testing::IsEmpty());
  std::string const user = std::string("by-name-") + layout_name(GetParam());
  _server->add_user(user, "correct horse");
  fewer_capabilities_t const fewer(*_server, user, "correct horse", { "SPECIAL-USE" });
  ASSERT_THAT(fewer.failure(), testing::IsEmpty());
  auto account = make_dovecot_account(user, plist::dictionary_t());
  account->has_handled_data = false; // a new account: its first result is the list
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->find_mailbox_dict(key("Sent")) && account->waiting_actions.empty()
      && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);
  for(auto const& [type, mailbox] : std::map<std::string, std::string>{
        { "sent", "Sent" }, { "drafts", "Drafts" }, { "trash", "Trash" }, { "junk", "Junk" } })
    EXPECT_EQ(account->get_standard_mailbox(type), account->mailbox_url(key(mailbox))) << type << "\n" << log_of(*account);
}

// On a server that keeps every mailbox inside the inbox, a mailbox the user
// makes beside the inbox is made inside it, where the server allows it,
// without a question to the user.
TEST_F(imap_account_dovecot, a_mailbox_made_beside_the_inbox_of_a_server_that_keeps_all_inside_it)
{
  ASSERT_NE(_server, nullptr);
  other_layout_t const layout(*_server, dovecot_t::layout_t::inbox_prefix);
  ASSERT_THAT(layout.failure(), testing::IsEmpty());
  std::string const user = "beside-inbox";
  auto account = make_dovecot_account(user, plist::dictionary_t());
  account->has_handled_data = false;
  _server->add_message(user, "INBOX", "From: a@example.org\r\nSubject: one\r\nMessage-ID: <one@beside.test>\r\n\r\nFirst.\r\n");
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->waiting_actions.empty() && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled() && stored_in(user, "INBOX").size() == 1; }, 60s))
    << log_of(*account);
  told_alerts_t const alerts;
  std::vector<std::string> const& told = alerts.told;
  std::string const made = account->create_mailbox("Projects", false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] {
    return settled() && (!account->find_mailbox_dict(made) || !account->is_created(made));
  }, 60s)) << log_of(*account);
  EXPECT_EQ(made, "INBOX/Projects");
  ASSERT_NE(account->find_mailbox_dict("INBOX/Projects"), nullptr) << log_of(*account);
  EXPECT_NE(account->get_state("INBOX/Projects"), "failed");
  EXPECT_EQ(account->find_mailbox_dict("Projects"), nullptr);
  EXPECT_EQ(on_server(user, "INBOX.Projects"), 0u) << log_of(*account);
  EXPECT_THAT(told, testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(imap_account_dovecot, imap_account_dovecot_layouts,
  testing::Values(dovecot_t::layout_t::plain, dovecot_t::layout_t::inbox_prefix, dovecot_t::layout_t::fs),
  [](testing::TestParamInfo<dovecot_t::layout_t> const& info) { return std::string(layout_name(info.param)); });

// The user created "Projects" here; the server creates it, but meanwhile the
// user removed it again, so its deletion is queued. Another client has put a
// message into it: the deletion must not take that message with it.
TEST_F(imap_account_dovecot, a_created_mailbox_given_up_meanwhile_keeps_what_another_client_put_there)
{
  std::string const user = "given-up-creation";
  auto account = make_dovecot_account(user,
    plist::dictionary_t{ { "INBOX", entry() }, { "Projects", entry({ { "create", true }, { "new", true } }) } });
  ASSERT_TRUE(second_client(user, "m.create('Projects')\n"
                                  "m.append('Projects', None, None, b'From: b@example.org\\r\\nSubject: theirs\\r\\n\\r\\nKeep me.\\r\\n')"));

  account->synchronize_mailbox("Projects", false, false); // queues the creation on the server
  ASSERT_THAT(account->active_connections, testing::SizeIs(1));
  // Before the server's answer is handled the user removes the mailbox: it
  // exists only here and holds nothing, so it goes at once.
  account->did_delete_mailbox("Projects", false, false);
  ASSERT_EQ(account->mailbox_object("Projects"), nullptr);

  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(*account); }, 60s));
  std::optional<std::string> const status =
    _server->doveadm({ "mailbox", "status", "-u", user, "messages", "Projects" });
  ASSERT_TRUE(status.has_value()) << "the mailbox is gone from the server";
  EXPECT_THAT(*status, testing::HasSubstr("messages=1\n"));
  std::optional<std::string> const body = _server->doveadm({ "fetch", "-u", user, "body", "mailbox", "Projects", "all" });
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, testing::HasSubstr("Keep me."));

  // The mailbox is back here, with nothing pending against it, and was synchronised.
  plist::dictionary_t const* projects = account->find_mailbox_dict("Projects");
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->count("delete"), 0u);
  EXPECT_EQ(projects->count("create"), 0u);
  EXPECT_NE(account->mailbox_object("Projects"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->adds), testing::Contains("imap://" + user + "@127.0.0.1/Projects"));
  EXPECT_NE(projects->count("uidvalidity"), 0u) << "not synchronised\n" << log_of(*account);

  // An empty mailbox given up the same way is deleted on the server.
  ASSERT_TRUE(second_client(user, "m.create('Scratch')"));
  plist::get_dictionary(account->state, "mailboxes")->emplace("Scratch", entry({ { "create", true }, { "new", true } }));
  account->add_mailbox_object("Scratch");
  account->synchronize_mailbox("Scratch", false, false);
  account->did_delete_mailbox("Scratch", false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(*account); }, 60s));
  EXPECT_FALSE(_server->doveadm({ "mailbox", "status", "-u", user, "messages", "Scratch" }).has_value());
  EXPECT_EQ(account->find_mailbox_dict("Scratch"), nullptr);
}

// The server has one inbox whatever the letter case of its name: a mailbox
// the user makes as "Inbox" is the inbox the account has, and the inbox's
// messages are stored once.
TEST_F(imap_account_dovecot, a_mailbox_made_as_another_spelling_of_the_inbox_stores_nothing_twice)
{
  std::string const user = "inbox-spelling";
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() } });
  _server->add_message(user, "INBOX", "From: a@example.org\r\nSubject: once\r\n\r\nStored once.\r\n");
  // Settled: nothing waiting, nothing running but the inbox's IDLE.
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->waiting_actions.empty() && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  account->synchronize_mailbox("INBOX", false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled() && stored_in(user, "INBOX").size() == 1; }, 60s))
    << log_of(*account);

  std::string const made = account->create_mailbox("Inbox", false);
  EXPECT_EQ(made, "INBOX");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);
  // Its next synchronisation, as Get Mail asks for it.
  account->synchronize_mailbox(made, false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);
  query::query_t* everything =
    database->query_manager.query_for_query_string(query_string_for_source_account(user + "@127.0.0.1"));
  query::keep_alive_t const live(everything);
  EXPECT_EQ(everything->current_set().size(), 1u) << log_of(*account);
  std::vector<std::string> names;
  for(auto const& [name, entry] : *plist::get_dictionary(account->state, "mailboxes"))
    names.push_back(name);
  EXPECT_THAT(names, testing::ElementsAre("INBOX"));
}

// The main road: the account lists the server's mailboxes and every one of
// them, nested ones included, is synchronised into the store.
TEST_F(imap_account_dovecot, every_listed_mailbox_synchronises_into_the_store)
{
  std::string const user = "main-road";
  auto account = make_dovecot_account(user, plist::dictionary_t());
  account->has_handled_data = false; // a new account: its first result is the list
  std::map<std::string, std::vector<std::string>> const messages = {
    { "INBOX", { "Subject: one\r\n\r\nFirst.\r\n", "Subject: two\r\n\r\nSecond, a little longer.\r\n" } },
    { "Archive", { "Subject: old\r\n\r\nArchived.\r\n" } },
    { "Archive/2025", { "Subject: older\r\n\r\nFrom last year.\r\n" } },
    { "Sent", { "Subject: mine\r\n\r\nSent by me.\r\n" } },
    // "Lists" is only the parent of its child: Dovecot lists it \NonExistent.
    { "Lists/work", { "Subject: list\r\n\r\nFrom a list.\r\n" } },
  };
  ASSERT_TRUE(second_client(user, "m.create('Archive')\nm.create('Archive.2025')\nm.create('Lists.work')"));
  for(auto const& [mailbox, texts] : messages)
  {
    std::string on_server = mailbox;
    std::replace(on_server.begin(), on_server.end(), '/', '.');
    for(std::string const& text : texts)
      _server->add_message(user, on_server, "From: a@example.org\r\n" + text);
  }

  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  std::string const server_name = user + "@127.0.0.1";
  auto stored_in = [&](std::string const& mailbox) {
    query::query_t* query =
      database->query_manager.query_for_query_string(query_string_for_source_mailbox(server_name, mailbox));
    query::keep_alive_t const live(query);
    return query->current_set();
  };
  auto all_stored = [&] {
    for(auto const& [mailbox, texts] : messages)
      if(stored_in(mailbox).size() != texts.size())
        return false;
    return true;
  };
  // Settled: everything stored, nothing waiting, nothing running but the inbox's IDLE.
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return all_stored() && account->waiting_actions.empty()
      && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);
  EXPECT_TRUE(account->arbiter->is_persistent(server, "INBOX"));

  for(auto const& [mailbox, texts] : messages)
  {
    std::string const url = "imap://" + server_name + "/" + mailbox;
    std::set<std::string> uids;
    std::multiset<std::string> sizes;
    for(std::int32_t const id : stored_in(mailbox))
    {
      EXPECT_EQ(database->get_header_string(id, "#source"), url);
      uids.insert(database->get_header_string(id, "#uid"));
      sizes.insert(database->get_header_string(id, "#imap-size"));
    }
    std::set<std::string> server_uids;
    std::multiset<std::string> server_sizes;
    for(std::size_t i = 1; i <= texts.size(); ++i)
      server_uids.insert(std::to_string(i));
    for(std::string const& text : texts)
      server_sizes.insert(std::to_string(std::string("From: a@example.org\r\n").size() + text.size()));
    EXPECT_EQ(uids, server_uids) << mailbox;
    EXPECT_EQ(sizes, server_sizes) << mailbox;
    EXPECT_EQ(account->mailbox_size(mailbox), texts.size()) << mailbox;
    plist::dictionary_t const* entry = account->find_mailbox_dict(mailbox);
    ASSERT_NE(entry, nullptr) << mailbox;
    EXPECT_NE(entry->count("uidvalidity"), 0u) << mailbox;
    EXPECT_EQ(entry->count("new"), 0u) << mailbox << " completed its first synchronisation";
  }
  // A parent that does not exist cannot be selected: it is not synchronised,
  // so no refused SELECT marks it failed.
  EXPECT_EQ(account->get_mailbox_flags("Lists"), "noselect");
  EXPECT_NE(account->get_state("Lists"), "failed");
  // The special-use mailboxes of the server were found.
  EXPECT_EQ(account->get_standard_mailbox("sent"), "imap://" + server_name + "/Sent");
  // Empty mailboxes were listed and synchronised too, and nothing waits.
  ASSERT_NE(account->find_mailbox_dict("Drafts"), nullptr);
  EXPECT_NE(account->find_mailbox_dict("Drafts")->count("uidvalidity"), 0u);
  EXPECT_TRUE(account->waiting_actions.empty());
}

// Dovecot lists a Maildir folder ".Reports." (made by another program, or
// in a copied tree) as "Reports." beside "Reports", and refuses to select a
// name that ends in its delimiter. That name is the level "Reports": the
// account has one mailbox there, its messages are stored once, and no
// unnamed mailbox below it fails at every synchronisation.
TEST_F(imap_account_dovecot, a_name_ending_in_the_delimiter_is_the_mailbox_without_it)
{
  std::string const user = "level-hint";
  auto account = make_dovecot_account(user, plist::dictionary_t());
  account->has_handled_data = false; // a new account: its first result is the list
  _server->add_message(user, "Reports", "From: a@example.org\r\nSubject: once\r\n\r\nStored once.\r\n");
  _server->add_message(user, "Reports.", "From: a@example.org\r\nSubject: unreachable\r\n\r\nNot over IMAP.\r\n");
  std::optional<std::string> const listed = _server->doveadm({ "mailbox", "list", "-u", user });
  ASSERT_TRUE(listed.has_value());
  ASSERT_THAT(*listed, testing::HasSubstr("Reports.\n")) << "Dovecot lists the folder's name as it is";

  std::vector<std::string> told;
  struct alerts_t {
    vez::alert::service_t previous;
    ~alerts_t() { vez::alert::set_service(std::move(previous)); }
  } const alerts{ vez::alert::set_service([&](vez::alert::request_t const& request) {
    told.push_back(request.header + " / " + request.message);
    return vez::alert::first_button;
  }) };
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->waiting_actions.empty() && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  auto names = [&] {
    std::vector<std::string> result;
    for(auto const& [name, entry] : *plist::get_dictionary(account->state, "mailboxes"))
      result.push_back(name);
    return result;
  };
  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled() && stored_in(user, "Reports").size() == 1; }, 60s))
    << log_of(*account);
  // Its next synchronisation, as Get Mail asks for it.
  account->synchronize_mailbox("Reports", false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);

  EXPECT_THAT(names(), testing::ElementsAre("Drafts", "INBOX", "Junk", "Reports", "Sent", "Trash"));
  for(std::string const& name : names())
    EXPECT_NE(account->get_state(name), "failed") << name << "\n" << log_of(*account);
  query::query_t* everything =
    database->query_manager.query_for_query_string(query_string_for_source_account(user + "@127.0.0.1"));
  query::keep_alive_t const live(everything);
  EXPECT_EQ(everything->current_set().size(), 1u) << log_of(*account);
  EXPECT_THAT(told, testing::IsEmpty());
}

// Mailboxes the user makes and renames here reach the server; a renamed
// parent takes its children, their messages and their UIDs along.
TEST_F(imap_account_dovecot, created_and_renamed_mailboxes_reach_the_server_with_their_children)
{
  std::string const user = "made-and-renamed";
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() } });
  auto created = [&](char const* name) {
    return [&account, name] { return account->find_mailbox_dict(name) && !account->is_created(name) && quiet(*account); };
  };
  // One at a time: Dovecot 2.3 may lose a mailbox from its list index when
  // another session creates its parent at the same moment (CREATE answers
  // OK, then SUBSCRIBE "doesn't exist" and LIST "\Noselect"; a client of a
  // few lines outside ours sees it about once in 400 tries).
  EXPECT_EQ(account->create_mailbox("Work/Clients/Acme", false), "Work/Clients/Acme");
  EXPECT_EQ(account->get_mailbox_flags("Work/Clients"), "virtual");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(created("Work/Clients/Acme"), 60s)) << log_of(*account);
  EXPECT_EQ(account->create_mailbox("Work", false), "Work");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(created("Work"), 60s)) << log_of(*account);
  EXPECT_EQ(account->create_mailbox("Work/Clients", false), "Work/Clients");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(created("Work/Clients"), 60s)) << log_of(*account);
  for(char const* name : { "Work", "Work.Clients", "Work.Clients.Acme" })
    EXPECT_EQ(on_server(user, name), 0u) << name;

  _server->add_message(user, "Work.Clients.Acme", "From: a@example.org\r\nSubject: deal\r\n\r\nSigned.\r\n");
  synchronize(*account, { "Work/Clients/Acme" });
  ASSERT_EQ(stored_in(user, "Work/Clients/Acme").size(), 1u) << log_of(*account);
  std::int32_t const deal = *stored_in(user, "Work/Clients/Acme").begin();

  // The server renames once the account has nothing else to do.
  EXPECT_TRUE(account->rename_mailbox("Work/Clients", "Work/Customers"));
  auto renamed = [&] { return account->find_mailbox_dict("Work/Customers") && quiet(*account); };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(renamed, 60s)) << log_of(*account);
  EXPECT_FALSE(on_server(user, "Work.Clients").has_value());
  EXPECT_FALSE(on_server(user, "Work.Clients.Acme").has_value());
  EXPECT_EQ(on_server(user, "Work.Customers"), 0u);
  EXPECT_EQ(on_server(user, "Work.Customers.Acme"), 1u);
  EXPECT_EQ(account->find_mailbox_dict("Work/Clients"), nullptr);
  EXPECT_EQ(account->find_mailbox_dict("Work/Clients/Acme"), nullptr);
  ASSERT_NE(account->find_mailbox_dict("Work/Customers/Acme"), nullptr);
  EXPECT_EQ(database->get_header_string(deal, "#source"), account->mailbox_url("Work/Customers/Acme"));
  EXPECT_EQ(account->mailbox_size("Work/Customers/Acme"), 1u);

  // Synchronising the renamed child finds its message known: nothing fetched twice.
  synchronize(*account, { "Work/Customers/Acme" });
  EXPECT_EQ(stored_in(user, "Work/Customers/Acme"), id_set_t{ deal });
}

// On a server that puts "." between the levels of its mailboxes, "v1.2" as
// the name of one mailbox would make a mailbox "2" inside a mailbox "v1".
// Such a name is refused with a message to the user, when a mailbox is made
// and when one is renamed, and nothing changes here or on the server; the
// mailbox renamed keeps its name and its messages.
TEST_F(imap_account_dovecot, a_name_holding_the_servers_delimiter_is_refused_and_changes_nothing)
{
  std::string const user = "delimiter-names";
  auto account = make_dovecot_account(user, plist::dictionary_t());
  account->has_handled_data = false; // a new account: its first result is the list
  ASSERT_TRUE(second_client(user, "m.create('Projects')\nm.subscribe('Projects')"));
  _server->add_message(user, "Projects", "From: a@example.org\r\nSubject: kept\r\n\r\nKept.\r\n");
  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  // Settled: nothing waiting, nothing running but the inbox's IDLE.
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->waiting_actions.empty() && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled() && stored_in(user, "Projects").size() == 1; }, 60s))
    << log_of(*account);
  plist::dictionary_t const before = *plist::get_dictionary(account->state, "mailboxes");

  std::vector<std::string> told;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    told.push_back(request.header + " / " + request.message);
    return vez::alert::first_button;
  });
  EXPECT_EQ(account->create_mailbox("v1.2", false), no_header_value);
  EXPECT_EQ(account->create_mailbox("Work/v1.2", true), no_header_value);
  EXPECT_FALSE(account->rename_mailbox("Projects", "v1.2"));
  vez::alert::set_service(previous);
  ASSERT_EQ(told.size(), 3u);
  for(std::string const& text : told)
  {
    EXPECT_THAT(text, testing::HasSubstr("“v1.2”"));
    EXPECT_THAT(text, testing::HasSubstr("“.”"));
  }

  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);
  EXPECT_EQ(*plist::get_dictionary(account->state, "mailboxes"), before);
  for(char const* name : { "v1", "v1.2", "Work", "Work.v1" })
    EXPECT_FALSE(on_server(user, name).has_value()) << name;
  EXPECT_EQ(on_server(user, "Projects"), 1u);
  EXPECT_EQ(stored_in(user, "Projects").size(), 1u);

  // Names without the delimiter are made as before.
  EXPECT_EQ(account->create_mailbox("v1-2", false), "v1-2");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !account->is_created("v1-2") && settled(); }, 60s))
    << log_of(*account);
  EXPECT_EQ(on_server(user, "v1-2"), 0u);
}

// The server carried out the rename but its answer never came (the
// connection or the program ended): the next list shows only the new name.
// The stored messages are the renamed mailbox's, moved with it, and none is
// fetched a second time.
TEST_F(imap_account_dovecot, a_rename_whose_answer_was_lost_keeps_the_stored_messages)
{
  std::string const user = "rename-unanswered";
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() }, { "Old", entry() } });
  ASSERT_TRUE(second_client(user, "m.create('Old')"));
  for(char const* subject : { "first", "second" })
    _server->add_message(user, "Old", std::string("From: a@example.org\r\nSubject: ") + subject + "\r\n\r\nText.\r\n");
  synchronize(*account, { "Old" });
  id_set_t const before = stored_in(user, "Old");
  ASSERT_EQ(before.size(), 2u) << log_of(*account);

  EXPECT_TRUE(account->rename_mailbox("Old", "New"));
  // The server renames; the account never hears of it.
  ASSERT_TRUE(second_client(user, "m.rename('Old', 'New')\nm.subscribe('New')"));
  std::string const server = account->get_server_url();
  auto settled = [&] {
    return account->waiting_actions.empty() && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return settled() && account->find_mailbox_dict("New"); }, 60s))
    << log_of(*account);
  account->synchronize_mailbox("New", false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);

  EXPECT_EQ(stored_in(user, "New"), before) << log_of(*account);
  EXPECT_THAT(stored_in(user, "Old"), testing::IsEmpty());
  EXPECT_EQ(account->find_mailbox_dict("Old"), nullptr);
  EXPECT_THAT(manager->deletes, testing::IsEmpty());
  EXPECT_EQ(on_server(user, "New"), 2u);
}

// A mailbox is deleted on the server only when nothing of it is left here:
// an empty one at once, one holding messages not at all, and one whose
// messages were moved out only once every copy is confirmed and the old
// copies are gone.
TEST_F(imap_account_dovecot, a_mailbox_is_deleted_on_the_server_only_after_every_copy_out_of_it_is_confirmed)
{
  std::string const user = "deleted-last";
  _server->add_user(user, "correct horse");
  ASSERT_TRUE(second_client(user, "m.create('Empty')\nm.create('Full')\nm.create('Moved')\nm.create('Keep')"));
  _server->add_message(user, "Full", "From: a@example.org\r\nSubject: stays\r\n\r\nStill here.\r\n");
  for(char const* subject : { "first", "second" })
    _server->add_message(user, "Moved",
      "From: a@example.org\r\nMessage-ID: <" + std::string(subject) + "@example.org>\r\nSubject: " + subject + "\r\n\r\nMove me.\r\n");
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() }, { "Empty", entry() },
    { "Full", entry() }, { "Moved", entry() }, { "Keep", entry() } });
  synchronize(*account, { "Empty", "Full", "Moved", "Keep" });
  ASSERT_EQ(stored_in(user, "Moved").size(), 2u) << log_of(*account);

  EXPECT_TRUE(account->delete_mailbox("Empty"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !account->find_mailbox_dict("Empty") && quiet(*account); },
    60s)) << log_of(*account);
  EXPECT_FALSE(on_server(user, "Empty").has_value());
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->deletes), testing::Contains(account->mailbox_url("Empty")));

  EXPECT_TRUE(account->delete_mailbox("Full"));
  synchronize(*account, {});
  EXPECT_EQ(on_server(user, "Full"), 1u);
  EXPECT_TRUE(account->is_deleted("Full")) << "still pending";
  EXPECT_EQ(stored_in(user, "Full").size(), 1u);

  // Both messages of "Moved" are moved locally to "Keep".
  std::string const moved_url = account->mailbox_url("Moved");
  id_set_t const moved = stored_in(user, "Moved");
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, "Moved");
  copy->destination_mailbox = "Keep";
  copy->destination_known = true;
  for(std::int32_t const id : moved)
  {
    std::string const uid = move_here(id, moved_url, account->mailbox_url("Keep"));
    copy->message_ids.push_back(id);
    copy->uid_sizes.emplace_back(std::uint32_t(std::stoul(uid)), 0);
    copy->message_id_headers.push_back(database->get_header_string(id, "message-id"));
  }

  // Asked to delete it before the copies are made: synchronised, not deleted.
  EXPECT_TRUE(account->delete_mailbox("Moved"));
  synchronize(*account, {});
  EXPECT_EQ(on_server(user, "Moved"), 2u);

  // The server moves the first: its copy is confirmed and the old one gone,
  // but the second is still only there.
  std::int32_t const first = *moved.begin();
  std::int32_t const second = *std::next(moved.begin());
  copy->message_ids.resize(1);
  copy->uid_sizes.resize(1);
  copy->message_id_headers.resize(1);
  account->set_action("Moved", copy);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(*account); }, 60s));
  EXPECT_NE(database->get_header_string(first, "#uid"), no_header_value) << log_of(*account);
  EXPECT_EQ(on_server(user, "Moved"), 1u);
  EXPECT_EQ(on_server(user, "Keep"), 1u);

  // Another client expunges the second before its move is carried out: the
  // old copy is gone, but no copy exists anywhere on the server yet.
  ASSERT_TRUE(second_client(user, "m.select('Moved')\nm.store('1:*', '+FLAGS', '\\\\Deleted')\nm.expunge()"));
  synchronize(*account, { "Moved" });
  EXPECT_EQ(database->get_header_string(second, "#old-uid"), no_header_value) << log_of(*account);
  EXPECT_EQ(on_server(user, "Moved"), 0u) << "deleted before its last message was anywhere else";
  EXPECT_TRUE(account->is_deleted("Moved"));

  // The second is uploaded from here; once its copy is confirmed, the next
  // synchronisation of the mailbox deletes it.
  auto upload = std::make_shared<imap_action_t>(action_kind::append_messages, "Keep");
  std::shared_ptr<body_part_t> body = database->body_part_ptr_for_msg(second, false);
  ASSERT_NE(body, nullptr);
  body->unique_id = second;
  upload->message_ids = { second };
  upload->uid_sizes = { { 0, 0 } };
  upload->messages_to_append = { body };
  upload->destination_known = true;
  account->set_action("Keep", upload);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(*account); }, 60s));
  EXPECT_NE(database->get_header_string(second, "#uid"), no_header_value) << log_of(*account);
  EXPECT_EQ(on_server(user, "Moved"), 0u);
  account->synchronize_mailbox("Moved", false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !account->find_mailbox_dict("Moved") && quiet(*account); },
    60s)) << log_of(*account);
  EXPECT_FALSE(on_server(user, "Moved").has_value());
  EXPECT_EQ(on_server(user, "Keep"), 2u);
  EXPECT_EQ(stored_in(user, "Keep"), moved);
  EXPECT_EQ(on_server(user, "Full"), 1u);
}

// A mailbox deleted by another client leaves the store with the messages
// that lay in it on the server, and with nothing else: a message never
// uploaded stays (and keeps the mailbox), a message moved out of it
// stays where it went, other mailboxes keep theirs.
TEST_F(imap_account_dovecot, a_mailbox_gone_from_the_server_takes_only_its_own_server_messages)
{
  std::string const user = "gone-elsewhere";
  _server->add_user(user, "correct horse");
  ASSERT_TRUE(second_client(user, "m.create('Trip')\nm.create('Other')"));
  for(char const* subject : { "ticket", "hotel" })
    _server->add_message(user, "Trip", "From: a@example.org\r\nSubject: " + std::string(subject) + "\r\n\r\nTrip.\r\n");
  _server->add_message(user, "Other", "From: a@example.org\r\nSubject: other\r\n\r\nOther.\r\n");
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() }, { "Trip", entry() },
    { "Other", entry() } });
  synchronize(*account, { "Trip", "Other" });
  ASSERT_EQ(stored_in(user, "Trip").size(), 2u) << log_of(*account);
  ASSERT_EQ(stored_in(user, "Other").size(), 1u);
  std::int32_t const other = *stored_in(user, "Other").begin();

  std::string const trip_url = account->mailbox_url("Trip");
  id_set_t const trip = stored_in(user, "Trip");
  std::int32_t const stays_on_server = *trip.begin();
  std::int32_t const moved_out = *std::next(trip.begin());
  move_here(moved_out, trip_url, account->mailbox_url("Other"));
  std::int32_t const never_uploaded = stored_message({ { "#source", trip_url }, { "#uid", "*" } });

  ASSERT_TRUE(second_client(user, "m.delete('Trip')"));
  account->set_action("", std::make_shared<imap_action_t>(action_kind::list_mailboxes, ""));
  std::string const server = account->get_server_url();
  auto settled = [&] {
    vez::dispatch::main_loop::run_ready();
    return !database->msgs->contains(stays_on_server) && account->waiting_actions.empty()
      && account->arbiter->get_number_of_active_connections(server, false) == 0;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << log_of(*account);

  EXPECT_TRUE(database->msgs->contains(never_uploaded));
  EXPECT_TRUE(database->msgs->contains(moved_out));
  EXPECT_EQ(database->get_header_string(moved_out, "#source"), account->mailbox_url("Other"));
  for(char const* field : { "#old-source", "#old-uid" })
    EXPECT_EQ(database->get_header_string(moved_out, field), no_header_value) << field;
  EXPECT_TRUE(database->msgs->contains(other));
  EXPECT_EQ(database->get_header_string(other, "#uid"), "1");
  // A message that exists nowhere else keeps the mailbox, as a real one, to upload it into.
  ASSERT_NE(account->find_mailbox_dict("Trip"), nullptr);
  EXPECT_EQ(account->get_mailbox_flags("Trip"), "");
  EXPECT_EQ(account->mailbox_size("Trip"), 0u);
}

// Mail fetched from the server is found by the words a person reads in it,
// also when its only text is HTML or its HTML says more than its plain
// alternative; a word in none of them finds nothing.
TEST_F(imap_account_dovecot, fetched_html_text_is_found_by_its_words)
{
  std::string const user = "html-reader";
  _server->add_user(user, "correct horse");
  ASSERT_TRUE(second_client(user, "m.create('News')"));
  std::string const head = "From: a@example.org\r\nMIME-Version: 1.0\r\n";
  _server->add_message(user, "News", head + "Subject: newsletter\r\nContent-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><body><p>Our <b>spring</b> catalogue: caf=C3=A9 &amp; =\r\n"
    "cr&egrave;me</p></body></html>\r\n");
  _server->add_message(user, "News", head + "Subject: alternative\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
    "--a\r\nContent-Type: text/plain\r\n\r\nSee the HTML part.\r\n--a\r\nContent-Type: text/html\r\n\r\n"
    "<p>Agenda: welcome, figures, questions, lunch.</p>\r\n--a--\r\n");
  _server->add_message(user, "News", head + "Subject: other\r\n\r\nNothing of the kind.\r\n");
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() }, { "News", entry() } });
  synchronize(*account, { "News" });
  id_set_t const stored = stored_in(user, "News");
  ASSERT_EQ(stored.size(), 3u) << log_of(*account);
  auto with_subject = [&](std::string const& subject) {
    for(std::int32_t const id : stored)
      if(database->get_header_string(id, "subject") == subject)
        return id;
    return 0;
  };
  std::map<std::string, std::int32_t> const words{ { "spring catalogue", with_subject("newsletter") },
    { "caf\xC3\xA9 & cr\xC3\xA8me", with_subject("newsletter") }, { "questions", with_subject("alternative") },
    { "see the html", with_subject("alternative") } };
  for(auto const& [word, id] : words)
  {
    query::query_t* const query =
      database->query_manager.query_for_query_string("#unquoted ~[a] '" + word + "' or #quoted ~[a] '" + word + "'");
    ASSERT_NE(query, nullptr) << word;
    query::keep_alive_t const live(query);
    EXPECT_EQ(query->current_set(), id_set_t{ id }) << word;
  }
}

// The password changes on the server while the account is connected, and
// the keyring still holds the old one: the account's new logins are
// refused. It goes offline saying so after a few refused logins, instead of
// trying the refused password again and again (a server that counts failures
// locks the user out) while staying online.
TEST_F(imap_account_dovecot, a_password_changed_on_the_server_takes_the_account_offline_after_few_refusals)
{
  std::string const user = "changed-password";
  _server->add_user(user, "correct horse");
  ASSERT_TRUE(second_client(user, "m.create('Work')\nm.create('Home')"));
  auto account = make_dovecot_account(user, plist::dictionary_t{ { "INBOX", entry() }, { "Work", entry() },
    { "Home", entry() } });
  // The application's own requester: the keyring (here the password kept for
  // this process) and never a prompt.
  set_password_requester(nullptr);
  std::string error;
  ASSERT_TRUE(store_keychain_password(false, keychain::protocol_imap, "127.0.0.1", std::to_string(_server->imap_port()),
    user, "correct horse", error));
  synchronize(*account, { "Work", "Home" });
  // The inbox stays watched (IDLE) on a connection that keeps its login.
  std::string const server = account->get_server_url();
  account->synchronize_mailbox("INBOX", false, false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] {
    return account->arbiter->is_persistent(server, "INBOX") && account->waiting_actions.empty()
      && account->active_connections.size() == 1 && !account->inactive_connections.empty();
  }, 60s)) << log_of(*account);
  ASSERT_TRUE(account->is_online()) << log_of(*account);

  // The server reads a user's file again only once its time stamp moved on.
  std::this_thread::sleep_for(1100ms);
  _server->add_user(user, "changed on the server");
  // The connections at rest log in again for their next action.
  for(auto const& connection : account->inactive_connections)
    connection->disconnect_before_run = true;
  for(char const* name : { "Work", "Home" })
    account->synchronize_mailbox(name, false, false);
  bool const offline = vez::dispatch::main_loop::pump_until([&] { return !account->is_online(); }, 40s);

  std::size_t refused = 0;
  for(std::string const& line : text::split(_server->log(), "\n"))
    refused += line.find("(" + user + ",") != std::string::npos && line.find("mismatch") != std::string::npos;
  EXPECT_TRUE(offline) << log_of(*account);
  EXPECT_THAT(account->stop_reason(), testing::HasSubstr("password")) << account->stop_reason();
  EXPECT_LE(refused, 8u) << log_of(*account);
  store_keychain_password(false, keychain::protocol_imap, "127.0.0.1", std::to_string(_server->imap_port()), user,
    no_header_value, error);
}

} // namespace
} // namespace ks::test
