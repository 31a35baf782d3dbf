// Local changes reaching a real Dovecot under faults: a connection cut in
// the middle of an upload and of a move (the fault proxy), a message
// expunged by another client before its planned move, quota and the
// server's size limit, a read-only and an unselectable mailbox (ACL), and the
// server stopped. Nobody answers the questions (the unattended answers).
//
// After each: every message that existed only here is on the server once, in
// the mailbox it was moved or uploaded to, or still here (never missing from
// both places), and what happened to it was the server's or the user's word.
#include "../proxied_account_fixture.h"

#include <network/net_link.h>
#include <query/keep_alive.h>
#include <query/query_manager.h>

#include <foundation/process_environment.h>
#include <foundation/process_exec.h>

#include <gmock/gmock.h>

#include <chrono>
#include <sstream>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using direction_t = fault_proxy_t::direction_t;
using testing::IsEmpty;

class c2s_faults : public proxied_account_fixture_t {
protected:
  static void SetUpTestSuite() { dovecot_t::enable_quota_and_acl(); }

  // The user's account, through the fault proxy (plain text, so that the
  // proxy sees the commands), with INBOX and Archive.
  void make(std::string const& user, std::string const& fields = std::string(), std::int32_t retries = 3)
  {
    _user = user;
    _server->add_user(user, "correct horse", fields);
    ASSERT_TRUE(imap("m.create('Archive')"));
    proxy = std::make_unique<fault_proxy_t>(_server->imap_port());
    _settings = plist::dictionary_t{ { "serverURL", "imap://" + user + "@127.0.0.1" }, { "portSelection", "manual" },
      { "port", std::to_string(proxy->port()) }, { "requireSSL", false }, { "maxNumberOfConnections", 1 },
      { "maxNumberOfRetries", retries } };
    uid_values = std::make_shared<uid::uid_values_t>(database);
    open_account();
  }
  // A new account object for the same account, as after the program
  // started again: nothing of the old one's memory is left.
  void restart()
  {
    close_account();
    account.reset();
    open_account();
  }
  void open_account()
  {
    std::string const url = string_entry(_settings, "serverURL");
    account = std::make_shared<proxied_account_t>(counting, database, nullptr, _settings);
    account->callbacks = manager.get();
    account->uid_values = uid_values;
    manager->accounts[url.substr(7)] = account;
    // The proxy serves one connection at a time: one connection, no IDLE.
    account->state["mailboxes"] = plist::dictionary_t{ { "INBOX", entry({ { "schedule", std::string("never") } }) },
      { "Archive", entry({ { "schedule", std::string("never") } }) } };
    plist::dictionary_t tree;
    account->get_hierarchy(tree);
    account->has_handled_data = true;
    // The server's host is watched as the account's first synchronisation
    // does: a failure while it is reachable is retried.
    account->setup_watch_callback();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return account->watch.state() == connection::reachable; }, 10s));
    settle(); // the first synchronisation it starts
  }
  std::string url(std::string const& mailbox) const { return "imap://" + _user + "@127.0.0.1/" + mailbox; }

  // Python's imaplib logged in as the user, straight to the server.
  bool imap(std::string const& calls)
  {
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
      { "-c", script, std::to_string(_server->imap_port()), _user, calls, _server->ca_file() });
    EXPECT_NE(output.find("done"), std::string::npos) << output;
    return output.find("done") != std::string::npos;
  }

  static std::string text_of(std::string const& name, std::size_t padding = 300)
  {
    return "From: a@example.org\r\nSubject: " + name + "\r\nMessage-ID: <" + name + "@fault.test>\r\n\r\n"
      + std::string(padding, 'x') + "\r\nBody of " + name + "\r\n";
  }
  // A message that exists only here, lying in the mailbox.
  std::int32_t local_only(std::string const& name, std::string const& mailbox, std::size_t padding = 300)
  {
    std::string const text = text_of(name, padding);
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", url(mailbox));
    parsed->set_header("#flags", "");
    database::coalesce_t const scope(*database, "test");
    return database->coalesced_add_message(parsed, database::add_none);
  }

  static id_set_t batch_of(std::vector<std::int32_t> ids)
  {
    std::sort(ids.begin(), ids.end());
    return id_set_t(ks::sorted_unique, std::move(ids));
  }

  // The upload the planner asks for (one batch).
  void upload(std::vector<std::int32_t> const& ids)
  {
    id_set_t batch = batch_of(ids);
    account->add_messages(batch);
    ASSERT_EQ(batch.size(), ids.size());
  }

  // A local move of stored INBOX messages to Archive (or another
  // mailbox), and the move the planner asks for.
  void move_to_archive(std::vector<std::int32_t> const& ids, std::string const& destination = "Archive")
  {
    {
      database::coalesce_t const scope(*database, "test");
      for(std::int32_t const id : ids)
      {
        std::uint32_t const uid = std::uint32_t(std::stoul(database->get_header_string(id, "#uid")));
        database->set_header(id, "#old-source", url("INBOX"));
        database->set_header(id, "#old-uid", std::to_string(uid));
        database->clear_header(id, "#uid");
        database->set_source(id, url(destination));
        uid_values->update_message_location(1, id, url("INBOX"), 1, url("INBOX"), 0, uid, true);
      }
    }
    id_set_t batch = batch_of(ids);
    account->copy_messages(batch);
    ASSERT_EQ(batch.size(), ids.size());
  }

  // The messages of these names, put into the INBOX and synchronised, are
  // moved to Archive: the server moves them, its answer never arrives.
  std::vector<std::int32_t> move_whose_answer_is_lost(std::vector<char const*> const& names)
  {
    for(char const* name : names)
      _server->add_message(_user, "INBOX", text_of(name));
    synchronize("INBOX");
    std::vector<std::int32_t> ids(database->msgs->current_set().begin(), database->msgs->current_set().end());
    EXPECT_EQ(ids.size(), names.size()) << log();
    proxy->cut(direction_t::from_server, "[COPYUID", 1, 0);
    move_to_archive(ids);
    settle();
    EXPECT_EQ(proxy->cuts(), 1);
    return ids;
  }

  void settle()
  {
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(); }, 90s)) << log();
  }
  void synchronize(std::string const& mailbox)
  {
    account->synchronize_mailbox(mailbox, false, false);
    settle();
  }

  // Makes `mailbox` on the server with `messages` (name, server flags), gives
  // the user only `rights` there and brings it here: subject -> id.
  std::map<std::string, std::int32_t> stored_with_rights(std::string const& mailbox, std::string const& rights,
                                                        std::vector<std::pair<std::string, std::string>> const& messages)
  {
    EXPECT_TRUE(imap("m.create('" + mailbox + "')\nm.subscribe('" + mailbox + "')"));
    for(auto const& [name, flags] : messages)
      _server->add_message(_user, mailbox, text_of(name), flags);
    EXPECT_TRUE(_server->set_rights(_user, mailbox, rights));
    plist::dictionary_t& mailboxes = *plist::get_dictionary(account->state, "mailboxes", true);
    mailboxes[mailbox] = entry({ { "schedule", std::string("never") } });
    plist::dictionary_t tree;
    account->get_hierarchy(tree);
    synchronize(mailbox);
    std::map<std::string, std::int32_t> ids;
    for(std::int32_t const id : database->msgs->current_set())
      ids[database->get_header_string(id, "subject")] = id;
    return ids;
  }

  // Message-ID -> UIDs of the server's mailbox.
  std::map<std::string, std::vector<std::uint32_t>> on_server(std::string const& mailbox)
  {
    std::map<std::string, std::vector<std::uint32_t>> result;
    std::optional<std::vector<server_message_t>> const messages = server_messages(*_server, _user, mailbox);
    EXPECT_TRUE(messages.has_value());
    for(server_message_t const& message : messages.value_or(std::vector<server_message_t>()))
      result[message.message_id].push_back(message.uid);
    return result;
  }

  // Every message named is on the server exactly once, in `mailbox` and
  // nowhere else of INBOX and Archive, and stored here once, lying there
  // with the server's UID.
  void expect_once_in(std::string const& mailbox, std::vector<std::string> const& names)
  {
    std::string const other = mailbox == "INBOX" ? "Archive" : "INBOX";
    auto const there = on_server(mailbox);
    auto const elsewhere = on_server(other);
    std::map<std::string, std::int32_t> stored;
    for(std::int32_t const id : database->msgs->current_set())
    {
      if(database->deleted_msgs->contains(id))
        continue;
      std::string const message_id = database->get_header_string(id, "message-id");
      EXPECT_EQ(stored.count(message_id), 0u) << message_id << " is stored twice\n" << log();
      stored[message_id] = id;
    }
    for(std::string const& name : names)
    {
      std::string const message_id = "<" + name + "@fault.test>";
      SCOPED_TRACE(message_id);
      auto const found = there.find(message_id);
      ASSERT_NE(found, there.end()) << "not on the server\n" << log();
      ASSERT_EQ(found->second.size(), 1u) << "on the server more than once";
      EXPECT_EQ(elsewhere.count(message_id), 0u);
      ASSERT_EQ(stored.count(message_id), 1u) << "not stored here\n" << log();
      std::int32_t const id = stored[message_id];
      EXPECT_EQ(database->get_header_string(id, "#source"), url(mailbox));
      EXPECT_EQ(database->get_header_string(id, "#uid"), std::to_string(found->second.front())) << log();
    }
  }

  plist::dictionary_t _settings;
};

TEST_F(c2s_faults, a_connection_dropped_in_the_middle_of_an_upload)
{
  // Cut inside the second message's text, and after the third was sent but
  // before the server's answer reached us: the retry looks for it first.
  make("dropped-upload");
  std::vector<std::int32_t> const ids = { local_only("up-1", "Archive"), local_only("up-2", "Archive"),
    local_only("up-3", "Archive") };
  proxy->cut(direction_t::from_client, "Subject: up-2", 1, 40);
  upload(ids);
  settle();
  EXPECT_EQ(proxy->cuts(), 1);
  synchronize("Archive");
  expect_once_in("Archive", { "up-1", "up-2", "up-3" });

  std::vector<std::int32_t> const more = { local_only("up-4", "Archive"), local_only("up-5", "Archive") };
  proxy->cut(direction_t::from_server, "Append completed", 2, 0);
  upload(more);
  settle();
  EXPECT_EQ(proxy->cuts(), 2);
  synchronize("Archive");
  expect_once_in("Archive", { "up-1", "up-2", "up-3", "up-4", "up-5" });
  EXPECT_THAT(counting->problems, IsEmpty());
}

TEST_F(c2s_faults, a_connection_dropped_in_the_middle_of_a_move)
{
  make("dropped-move");
  move_whose_answer_is_lost({ "mv-1", "mv-2", "mv-3" });
  synchronize("INBOX");
  synchronize("Archive");
  expect_once_in("Archive", { "mv-1", "mv-2", "mv-3" });
  EXPECT_THAT(counting->problems, IsEmpty());
}

// The connection goes silent instead of closing (a sleep, a router that
// forgot it) while the server sends the messages of a synchronisation: the
// account hears nothing at all, notices within its read timeout, and goes on
// over a new connection; every message is stored once.
TEST_F(c2s_faults, a_connection_gone_silent_in_a_synchronisation)
{
  make("silent-sync");
  for(char const* name : { "quiet-1", "quiet-2", "quiet-3" })
    _server->add_message(_user, "INBOX", text_of(name));
  proxy->cut(direction_t::from_server, "FETCH (", 2, 0, fault_proxy_t::fault_t::silence);
  auto const start = std::chrono::steady_clock::now();
  synchronize("INBOX");
  EXPECT_EQ(proxy->cuts(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the silence is noticed in time\n" << log();
  synchronize("INBOX");
  expect_once_in("INBOX", { "quiet-1", "quiet-2", "quiet-3" });
  EXPECT_THAT(counting->problems, IsEmpty());
}

// The server moves them, its answer never arrives, and the program ends
// before any retry: started again, the old UIDs are gone from the INBOX.
// Whether the move is asked for again first or the destination is read
// first, the copies the server made are found and taken for the messages
// moved, never made or stored a second time.
class c2s_faults_restarted_move : public c2s_faults, public testing::WithParamInterface<bool> {
};

TEST_P(c2s_faults_restarted_move, is_not_made_twice)
{
  bool const destination_first = GetParam();
  // No retry in the run the answer was lost in: the program ends first.
  make(destination_first ? "restart-move-read" : "restart-move-again", std::string(), 0);
  std::vector<std::int32_t> const ids = move_whose_answer_is_lost({ "rm-1", "rm-2", "rm-3" });
  ASSERT_EQ(on_server("Archive").size(), 3u) << "the server made the move";

  restart();
  if(destination_first)
    synchronize("Archive");
  id_set_t batch = batch_of(ids);
  account->copy_messages(batch);
  settle();
  synchronize("INBOX");
  synchronize("Archive");
  expect_once_in("Archive", { "rm-1", "rm-2", "rm-3" });
}

INSTANTIATE_TEST_SUITE_P(c2s_faults, c2s_faults_restarted_move, testing::Bool(),
  [](testing::TestParamInfo<bool> const& info) { return info.param ? "the_destination_read_first" : "the_move_asked_for_again_first"; });

TEST_F(c2s_faults, a_message_expunged_by_another_client_before_its_move)
{
  make("expunged-before-move");
  for(char const* name : { "ex-1", "ex-2", "ex-3" })
    _server->add_message(_user, "INBOX", text_of(name));
  synchronize("INBOX");
  std::vector<std::int32_t> ids(database->msgs->current_set().begin(), database->msgs->current_set().end());
  ASSERT_EQ(ids.size(), 3u) << log();
  // The other client's expunge is the user's word elsewhere: that message
  // goes; the others move.
  ASSERT_TRUE(imap("m.select('INBOX')\nm.uid('STORE', '2', '+FLAGS', '(\\\\Deleted)')\nm.expunge()"));
  move_to_archive(ids);
  settle();
  synchronize("INBOX");
  synchronize("Archive");
  expect_once_in("Archive", { "ex-1", "ex-3" });
  EXPECT_EQ(on_server("Archive").count("<ex-2@fault.test>"), 0u);
  EXPECT_EQ(on_server("INBOX").count("<ex-2@fault.test>"), 0u);
  EXPECT_THAT(counting->problems, IsEmpty());
}

// Another client moves one of the messages to Work while the user's move of
// it to Archive waits: the other move came first on the server, and the
// message stays where it put it, once; it is neither brought into Archive
// beside it nor lost.
TEST_F(c2s_faults, a_message_moved_by_another_client_before_its_move)
{
  make("moved-before-move");
  ASSERT_TRUE(imap("m.create('Work')"));
  for(char const* name : { "mo-1", "mo-2", "mo-3" })
    _server->add_message(_user, "INBOX", text_of(name));
  synchronize("INBOX");
  std::vector<std::int32_t> ids(database->msgs->current_set().begin(), database->msgs->current_set().end());
  ASSERT_EQ(ids.size(), 3u) << log();
  ASSERT_TRUE(imap("m.select('INBOX')\nm.uid('MOVE', '2', 'Work')"));
  move_to_archive(ids);
  settle();
  synchronize("INBOX");
  synchronize("Archive");
  expect_once_in("Archive", { "mo-1", "mo-3" });
  auto const work = on_server("Work");
  ASSERT_EQ(work.count("<mo-2@fault.test>"), 1u) << "the other client's move is kept";
  EXPECT_EQ(work.at("<mo-2@fault.test>").size(), 1u);
  EXPECT_EQ(on_server("Archive").count("<mo-2@fault.test>"), 0u);
  EXPECT_EQ(on_server("INBOX").count("<mo-2@fault.test>"), 0u);
  EXPECT_THAT(counting->problems, IsEmpty());
}

TEST_F(c2s_faults, quota_and_the_size_limit_keep_the_messages_here)
{
  // 20 KB of quota and 8 KB per message: a 12 KB message is too big, three
  // of 7 KB go over the quota after two.
  make("quota", "userdb_quota_rule=*:storage=20K userdb_quota_max_mail_size=8K", 1);
  std::int32_t const big = local_only("big", "Archive", 12000);
  upload({ big });
  settle();
  EXPECT_TRUE(on_server("Archive").empty());
  EXPECT_TRUE(database->msgs->contains(big)) << "stays here";
  EXPECT_TRUE(database->exists_header(big, "#imap-protocol-error")) << log();
  EXPECT_FALSE(database->exists_header(big, "#imap-expunge")) << "deleted only on the user's word";

  std::vector<std::int32_t> const ids = { local_only("q-1", "Archive", 7000), local_only("q-2", "Archive", 7000),
    local_only("q-3", "Archive", 7000) };
  upload(ids);
  settle();
  auto const there = on_server("Archive");
  EXPECT_EQ(there.size(), 2u) << log();
  for(std::int32_t const id : ids)
  {
    std::string const message_id = database->get_header_string(id, "message-id");
    EXPECT_TRUE(database->msgs->contains(id));
    // On the server once, or here without a server copy.
    if(there.count(message_id))
      EXPECT_EQ(there.at(message_id).size(), 1u);
    else
      EXPECT_FALSE(database->exists_header(id, "#uid"));
  }
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Archive"), "mailbox_state"), "failed");
  EXPECT_THAT(asked, testing::Contains("IMAP problem for “quota@127.0.0.1” account"));
}

// A move into a quota already over its limit (mail delivered past it): a
// server that moves within one quota root may move them; one without MOVE
// refuses the copy. Either way every message is on the server once and here
// once, never deleted from the source without its copy, and the refusal is
// put to the user once, not retried without end.
class c2s_faults_quota_move : public c2s_faults, public testing::WithParamInterface<bool> {
};

TEST_P(c2s_faults_quota_move, keeps_every_message_once)
{
  bool const with_move = GetParam();
  std::string const user = with_move ? "quota-move" : "quota-copy";
  make(user, "userdb_quota_rule=*:storage=10K", 1);
  std::optional<fewer_capabilities_t> fewer;
  if(!with_move)
  {
    fewer.emplace(*_server, _user, "correct horse", std::vector<std::string>{ "MOVE" });
    ASSERT_THAT(fewer->failure(), IsEmpty());
    restart();
  }
  std::vector<std::string> const names = { "qm-1", "qm-2" };
  for(std::string const& name : names)
    _server->add_message(_user, "INBOX", text_of(name, 7000));
  synchronize("INBOX");
  std::vector<std::int32_t> const ids(database->msgs->current_set().begin(), database->msgs->current_set().end());
  ASSERT_EQ(ids.size(), 2u) << log();
  move_to_archive(ids);
  settle();
  synchronize("INBOX");
  synchronize("Archive");
  auto const inbox = on_server("INBOX");
  auto const archive = on_server("Archive");
  for(std::string const& name : names)
  {
    std::string const message_id = "<" + name + "@fault.test>";
    SCOPED_TRACE(message_id);
    std::size_t const there = (inbox.count(message_id) ? inbox.at(message_id).size() : 0)
      + (archive.count(message_id) ? archive.at(message_id).size() : 0);
    EXPECT_EQ(there, 1u) << log();
    std::size_t stored = 0;
    for(std::int32_t const id : database->msgs->current_set())
      if(!database->deleted_msgs->contains(id) && database->get_header_string(id, "message-id") == message_id)
        ++stored;
    EXPECT_EQ(stored, 1u) << log();
  }
  EXPECT_LE(std::count(asked.begin(), asked.end(), "IMAP problem for “" + user + "@127.0.0.1” account"), 1) << log();
  if(!archive.empty())
    EXPECT_THAT(asked, IsEmpty());
  else
    EXPECT_EQ(asked.size(), 1u) << log();
  EXPECT_TRUE(quiet());
}

INSTANTIATE_TEST_SUITE_P(c2s_faults, c2s_faults_quota_move, testing::Bool(),
  [](testing::TestParamInfo<bool> const& info) { return info.param ? "with_move" : "without_move"; });

TEST_F(c2s_faults, read_only_and_unselectable_mailboxes)
{
  // Rights set before the account first opens the mailboxes (a session keeps
  // what it learnt of a mailbox's rights).
  make("acl");
  ASSERT_TRUE(imap("m.create('Locked')\nm.subscribe('Locked')\nm.create('Shut')\nm.subscribe('Shut')"));
  ASSERT_TRUE(_server->set_rights(_user, "Locked", "lr"));
  ASSERT_TRUE(_server->set_rights(_user, "Shut", "l"));
  plist::dictionary_t& mailboxes = *plist::get_dictionary(account->state, "mailboxes", true);
  for(char const* name : { "Locked", "Shut" })
    mailboxes[name] = entry({ { "schedule", std::string("never") } });
  plist::dictionary_t tree;
  account->get_hierarchy(tree);

  std::int32_t const id = local_only("ro-1", "Locked");
  upload({ id });
  settle();
  EXPECT_TRUE(on_server("Locked").empty()) << log();
  EXPECT_TRUE(database->msgs->contains(id)) << "stays here";
  EXPECT_FALSE(database->exists_header(id, "#imap-expunge"));
  EXPECT_EQ(database->get_header_string(id, "#source"), url("Locked"));

  // A mailbox that cannot be selected waits as "failed" after its retries;
  // the account goes on.
  synchronize("Shut");
  ASSERT_NE(account->find_mailbox_dict("Shut"), nullptr) << log();
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Shut"), "mailbox_state"), "failed") << log();
  EXPECT_EQ(string_entry(account->state, "account_state"), "");
}

// The user flags and unflags messages of a mailbox whose rights do not let
// the server keep that ("lr": read-only; "lrs": only \Seen may be stored):
// it stores nothing, and the changes are not taken for stored. Left
// unanswered they wait here; the user's "Cancel Flag Changes" takes them
// back to the server's flags.
class c2s_faults_read_only_flags : public c2s_faults,
                                   public testing::WithParamInterface<std::tuple<char const*, bool>> {
};

TEST_P(c2s_faults_read_only_flags, are_not_taken_for_stored)
{
  std::string const rights = std::get<0>(GetParam());
  bool const cancelled = std::get<1>(GetParam());
  std::vector<std::vector<std::string>> buttons;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    asked.push_back(request.header);
    buttons.push_back(request.buttons);
    return cancelled ? vez::alert::first_button : request.headless_response;
  });
  make(std::string(rights == "lr" ? "ro-flags-" : "seen-only-flags-") + (cancelled ? "cancelled" : "waiting"),
    std::string(), 1);
  std::map<std::string, std::int32_t> ids = stored_with_rights("Locked", rights, { { "rf-1", "" }, { "rf-2", "F" } });
  ASSERT_EQ(ids.size(), 2u) << log();
  {
    database::coalesce_t const scope(*database, "test");
    ASSERT_TRUE(database->set_flag_state(ids["rf-1"], "\\Flagged", true));
    ASSERT_TRUE(database->set_flag_state(ids["rf-2"], "\\Flagged", false));
  }
  // One action per change, as the planner asks for them.
  for(auto const& [name, id] : ids)
  {
    id_set_t batch = batch_of({ id });
    account->store_flags(batch);
    settle();
  }
  vez::alert::set_service(previous);

  std::optional<std::string> const flags =
    _server->doveadm({ "-f", "flow", "fetch", "-u", _user, "flags hdr.subject", "mailbox", "Locked", "all" });
  ASSERT_TRUE(flags.has_value());
  std::istringstream lines(*flags);
  std::string line;
  while(std::getline(lines, line))
  {
    if(line.find("rf-1") != std::string::npos)
      EXPECT_EQ(line.find("\\Flagged"), std::string::npos) << line;
    if(line.find("rf-2") != std::string::npos)
      EXPECT_NE(line.find("\\Flagged"), std::string::npos) << line;
  }
  ASSERT_FALSE(buttons.empty()) << "the user is told\n" << log();
  EXPECT_EQ(buttons.front().front(), "Cancel Flag Changes");
  bool const flagged_1 = database->get_flags(ids["rf-1"], false).contains("\\Flagged");
  bool const flagged_2 = database->get_flags(ids["rf-2"], false).contains("\\Flagged");
  if(cancelled)
  {
    // As on the server, with nothing left to send.
    EXPECT_FALSE(flagged_1) << log();
    EXPECT_TRUE(flagged_2) << log();
    for(auto const& [name, id] : ids)
      EXPECT_FALSE(database->exists_header(id, "#server-flags")) << name;
  }
  else
  {
    // The user's changes, still waiting for the server.
    EXPECT_TRUE(flagged_1) << log();
    EXPECT_FALSE(flagged_2) << log();
    for(auto const& [name, id] : ids)
      EXPECT_TRUE(database->exists_header(id, "#server-flags")) << name << "\n" << log();
    EXPECT_EQ(string_entry(*account->find_mailbox_dict("Locked"), "mailbox_state"), "failed");
  }
}

INSTANTIATE_TEST_SUITE_P(c2s_faults, c2s_faults_read_only_flags,
  testing::Combine(testing::Values("lr", "lrs"), testing::Bool()),
  [](testing::TestParamInfo<std::tuple<char const*, bool>> const& info) {
    return std::string(std::string(std::get<0>(info.param)) == "lr" ? "read_only_" : "seen_only_")
      + (std::get<1>(info.param) ? "cancelled_by_the_user" : "left_unanswered");
  });

// A move the server refuses (the destination is read-only): the message
// stays on the server where it was, and here, once, carrying the server's
// refusal for the user; the move is not asked for again without end.
TEST_F(c2s_faults, a_refused_move_keeps_the_message)
{
  make("refused-move", std::string(), 1);
  ASSERT_TRUE(imap("m.create('Locked')\nm.subscribe('Locked')"));
  ASSERT_TRUE(_server->set_rights(_user, "Locked", "lr"));
  plist::dictionary_t& mailboxes = *plist::get_dictionary(account->state, "mailboxes", true);
  mailboxes["Locked"] = entry({ { "schedule", std::string("never") } });
  plist::dictionary_t tree;
  account->get_hierarchy(tree);
  _server->add_message(_user, "INBOX", text_of("mr-1"));
  synchronize("INBOX");
  std::vector<std::int32_t> const ids(database->msgs->current_set().begin(), database->msgs->current_set().end());
  ASSERT_EQ(ids.size(), 1u) << log();
  move_to_archive(ids, "Locked");
  settle();
  EXPECT_THAT(database->get_header_string(ids.front(), "#imap-protocol-error"), testing::HasSubstr("Server response: “"))
    << log();
  synchronize("INBOX");
  synchronize("Locked");
  auto const inbox = on_server("INBOX");
  ASSERT_EQ(inbox.count("<mr-1@fault.test>"), 1u) << log();
  EXPECT_EQ(inbox.at("<mr-1@fault.test>").size(), 1u);
  EXPECT_TRUE(on_server("Locked").empty());
  std::size_t stored = 0;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id) && database->get_header_string(id, "message-id") == "<mr-1@fault.test>")
      ++stored;
  EXPECT_EQ(stored, 1u) << log();
  EXPECT_TRUE(quiet());
}

// The user deletes a message of a mailbox whose rights leave out deleting
// ("lr": read-only; "lrwsi": writable, but neither \\Deleted nor EXPUNGE):
// the server keeps it, and here it is either still waiting to be deleted or
// back, never taken for deleted while the server holds it.
class c2s_faults_refused_expunge : public c2s_faults, public testing::WithParamInterface<char const*> {
};

TEST_P(c2s_faults_refused_expunge, keeps_the_message)
{
  std::string const rights = GetParam();
  make(rights == "lr" ? "expunge-read-only" : "expunge-no-rights", std::string(), 1);
  ASSERT_TRUE(imap("m.create('Kept')\nm.subscribe('Kept')"));
  _server->add_message(_user, "Kept", text_of("ke-1"));
  ASSERT_TRUE(_server->set_rights(_user, "Kept", rights));
  plist::dictionary_t& mailboxes = *plist::get_dictionary(account->state, "mailboxes", true);
  mailboxes["Kept"] = entry({ { "schedule", std::string("never") } });
  plist::dictionary_t tree;
  account->get_hierarchy(tree);
  synchronize("Kept");
  std::vector<std::int32_t> const ids(database->msgs->current_set().begin(), database->msgs->current_set().end());
  ASSERT_EQ(ids.size(), 1u) << log();
  std::int32_t const id = ids.front();
  {
    database::coalesce_t const scope(*database, "test");
    database->set_header(id, "#imap-expunge", "yes");
  }
  id_set_t batch = batch_of(ids);
  account->delete_current_messages(batch);
  settle();
  synchronize("Kept");

  ASSERT_EQ(on_server("Kept").count("<ke-1@fault.test>"), 1u) << "the server kept it";
  EXPECT_TRUE(database->msgs->contains(id) && !database->deleted_msgs->contains(id)) << log();
  EXPECT_THAT(asked, testing::Contains("IMAP problem for “" + _user + "@127.0.0.1” account")) << log();
}

INSTANTIATE_TEST_SUITE_P(c2s_faults, c2s_faults_refused_expunge, testing::Values("lr", "lrwsi"),
  [](testing::TestParamInfo<char const*> const& info) { return std::string(info.param) == "lr" ? "read_only" : "without_the_rights_to_delete"; });

// The user deletes a message of a mailbox whose rights let the user mark it
// deleted but not expunge it ("lrwst"): the deletion marks the server's copy
// and stops there, and the user answers "Cancel Message Deletion". The copy
// the message keeps must lose the mark again: taken over here as the
// message's own \Deleted, it hid the message, and the first expunge of
// deleted messages afterwards (here another client's, the rights given
// back) erased a message the user had kept. In a read-only mailbox ("lr")
// nothing was marked, and nothing is to be taken off: no flag change is
// refused and asked about after the cancelled deletion.
class c2s_faults_cancelled_deletion : public c2s_faults, public testing::WithParamInterface<char const*> {
};

TEST_P(c2s_faults_cancelled_deletion, leaves_no_mark_on_the_copy_kept)
{
  std::string const rights = GetParam();
  bool const marks = rights == "lrwst";
  std::vector<std::vector<std::string>> buttons;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    buttons.push_back(request.buttons);
    return vez::alert::first_button;
  });
  make(marks ? "cancelled-after-mark" : "cancelled-read-only", std::string(), 0);
  std::map<std::string, std::int32_t> ids = stored_with_rights("Kept", rights, { { "cm-1", "S" }, { "cm-2", "" } });
  ASSERT_EQ(ids.size(), 2u) << log();
  std::int32_t const kept = ids["cm-1"];
  {
    database::coalesce_t const scope(*database, "test");
    database->set_header(kept, "#imap-expunge", "yes");
  }
  id_set_t batch = batch_of({ kept });
  account->delete_current_messages(batch);
  settle();
  ASSERT_EQ(buttons.size(), 1u) << "the user is asked\n" << log();
  ASSERT_EQ(buttons.front().front(), "Cancel Message Deletion");
  std::optional<std::string> const marked =
    _server->doveadm({ "-f", "flow", "fetch", "-u", _user, "flags", "mailbox", "Kept", "header", "Message-ID", "<cm-1@fault.test>" });
  if(marks)
    ASSERT_THAT(marked.value_or(""), testing::HasSubstr("\\Deleted")) << "the deletion went half way";
  EXPECT_FALSE(database->exists_header(kept, "#imap-expunge"));
  EXPECT_EQ(database->exists_header(kept, "#server-flags"), marks) << "only a mark made is taken off";

  // What the planner asks for next, then the next synchronisation.
  if(database->exists_header(kept, "#server-flags"))
  {
    id_set_t flags = batch_of({ kept });
    account->store_flags(flags);
    settle();
  }
  synchronize("Kept");
  vez::alert::set_service(previous);
  EXPECT_EQ(buttons.size(), 1u) << "asked about nothing more\n" << log();
  EXPECT_FALSE(database->get_flags(kept, false).contains("\\Deleted")) << log();
  EXPECT_TRUE(database->get_flags(kept, false).contains("\\Seen"));

  ASSERT_TRUE(_server->set_rights(_user, "Kept", "lrwstipekxa"));
  ASSERT_TRUE(imap("m.select('Kept')\nm.expunge()"));
  synchronize("Kept");
  auto const there = on_server("Kept");
  EXPECT_EQ(there.count("<cm-1@fault.test>"), 1u) << "erased by the next expunge";
  EXPECT_EQ(there.count("<cm-2@fault.test>"), 1u);
  EXPECT_TRUE(database->msgs->contains(kept) && !database->deleted_msgs->contains(kept)) << log();
  EXPECT_FALSE(database->exists_header(kept, "#server-flags"));
}

INSTANTIATE_TEST_SUITE_P(c2s_faults, c2s_faults_cancelled_deletion, testing::Values("lrwst", "lr"),
  [](testing::TestParamInfo<char const*> const& info) {
    return std::string(info.param) == "lr" ? "read_only" : "marked_but_not_expunged";
  });

// An upload carries a keyword the server refuses (over Dovecot's 50
// characters) into a mailbox the account knows only as the parent of
// another (the hierarchy made it, the state has no entry for it yet),
// on the server or made there for the upload. The mailbox learns the
// refusal all the same: the tag stays on the message here after the next
// synchronisation instead of being taken off as a flag the server dropped,
// and the user is told once. The keywords the mailbox takes reach it, even
// when the upload could not store them on the mailbox it made.
class c2s_faults_refused_keyword : public c2s_faults, public testing::WithParamInterface<bool> {
};

TEST_P(c2s_faults_refused_keyword, in_a_mailbox_without_an_entry_yet_stays_here)
{
  bool const on_server_before = GetParam();
  std::vector<vez::alert::request_t> alerts;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    alerts.push_back(request);
    return vez::alert::first_button;
  });
  make(on_server_before ? "refused-in-parent" : "refused-in-made", std::string(), 1);
  ASSERT_TRUE(imap(std::string(on_server_before ? "m.create('Projects')\n" : "")
    + "m.create('Projects.Sub')\nm.subscribe('Projects.Sub')"));
  plist::dictionary_t& mailboxes = *plist::get_dictionary(account->state, "mailboxes", true);
  mailboxes["Projects/Sub"] = entry({ { "schedule", std::string("never") } });
  plist::dictionary_t tree;
  account->get_hierarchy(tree);
  ASSERT_NE(account->mailbox_object("Projects"), nullptr);
  ASSERT_EQ(account->find_mailbox_dict("Projects"), nullptr) << "known only as a parent";

  std::string const long_keyword = "Quarterly-" + std::string(50, 'r');
  std::int32_t const id = local_only("rk-1", "Projects");
  {
    database::coalesce_t const scope(*database, "test");
    database->set_flag_state(id, "\\Seen", true);
    database->set_flag_state(id, long_keyword, true);
    database->set_flag_state(id, "Work", true);
  }
  upload({ id });
  settle();
  // What the planner asks for next.
  if(database->exists_header(id, "#server-flags"))
  {
    id_set_t flags = batch_of({ id });
    account->store_flags(flags);
    settle();
  }
  synchronize("Projects");
  vez::alert::set_service(previous);

  ASSERT_NE(database->get_header_string(id, "#uid"), no_header_value) << log();
  plist::dictionary_t const* learnt = account->find_mailbox_dict("Projects");
  ASSERT_NE(learnt, nullptr);
  EXPECT_EQ(string_entry(*learnt, "refused_keywords"), long_keyword);
  EXPECT_TRUE(database->get_flags(id, false).contains(long_keyword)) << "the tag was taken off\n" << log();
  EXPECT_TRUE(database->get_flags(id, false).contains("Work"));
  EXPECT_FALSE(database->exists_header(id, "#server-flags"));
  EXPECT_EQ(alerts.size(), 1u) << "told once";
  std::optional<std::string> const flags =
    _server->doveadm({ "-f", "flow", "fetch", "-u", _user, "flags", "mailbox", "Projects", "all" });
  EXPECT_THAT(flags.value_or(""), testing::HasSubstr("Work"));
}

INSTANTIATE_TEST_SUITE_P(c2s_faults, c2s_faults_refused_keyword, testing::Bool(),
  [](testing::TestParamInfo<bool> const& info) { return info.param ? "on_the_server" : "made_for_the_upload"; });

// An upload into a mailbox that is gone from the server, whose parent does
// not let the user create it again: the APPEND's TRYCREATE leads to a
// refused CREATE. The message stays here, and the upload waits with the
// mailbox instead of running again without end.
TEST_F(c2s_faults, an_upload_whose_mailbox_cannot_be_created)
{
  make("uncreatable", std::string(), 1);
  ASSERT_TRUE(imap("m.create('Locked')\nm.subscribe('Locked')"));
  ASSERT_TRUE(_server->set_rights(_user, "Locked", "lr"));
  plist::dictionary_t& mailboxes = *plist::get_dictionary(account->state, "mailboxes", true);
  for(char const* name : { "Locked", "Locked/Sub" })
    mailboxes[name] = entry({ { "schedule", std::string("never") } });
  plist::dictionary_t tree;
  account->get_hierarchy(tree);
  ASSERT_NE(account->find_mailbox_dict("Locked/Sub"), nullptr);

  std::int32_t const id = local_only("tc-1", "Locked/Sub");
  upload({ id });
  settle();
  EXPECT_EQ(_server->doveadm({ "mailbox", "status", "-u", _user, "messages", "Locked.Sub" }), std::nullopt)
    << "not made";
  EXPECT_TRUE(database->msgs->contains(id)) << "stays here";
  EXPECT_FALSE(database->exists_header(id, "#uid"));
  EXPECT_FALSE(database->exists_header(id, "#imap-expunge"));
  // The mailbox waits, with its state for the user to see.
  EXPECT_THAT(string_entry(*account->find_mailbox_dict("Locked/Sub"), "mailbox_state"),
    testing::AnyOf("offline", "failed")) << log();
  EXPECT_TRUE(quiet());
}

TEST_F(c2s_faults, dovecot_stopped_during_an_upload)
{
  // The server is away: the account gives up after its retries, stays
  // online and waits for its retry timer; the message stays here. Back up,
  // the upload goes through once.
  make("stopped", std::string(), 1);
  std::int32_t const id = local_only("st-1", "Archive");
  _server->stop();
  // Its sessions go with it (the pooled connection would otherwise still
  // reach a session that outlived the stop).
  account->break_connections();
  vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, 30s);
  upload({ id });
  settle();
  EXPECT_EQ(string_entry(account->state, "account_state"), "");
  EXPECT_NE(account->retry_timer, nullptr) << log();
  EXPECT_TRUE(database->msgs->contains(id));
  EXPECT_FALSE(database->exists_header(id, "#uid"));
  std::string failure;
  ASSERT_TRUE(_server->restart(failure)) << failure;
  account->retry_timer.reset();
  upload({ id });
  settle();
  synchronize("Archive");
  expect_once_in("Archive", { "st-1" });
}

TEST_F(c2s_faults, an_upload_whose_answer_was_lost_is_looked_for_after_a_restart)
{
  // The server stores the message, its answer never arrives, and the
  // program ends before any retry. Started again, it uploads the message
  // once more: looked for first, it is found and not stored twice.
  make("restart-upload", std::string(), 0);
  std::int32_t const id = local_only("rs-1", "Archive");
  proxy->cut(direction_t::from_server, "Append completed", 1, 0);
  upload({ id });
  settle();
  EXPECT_EQ(proxy->cuts(), 1);
  ASSERT_FALSE(database->exists_header(id, "#uid")) << "the answer was lost";
  ASSERT_EQ(on_server("Archive").count("<rs-1@fault.test>"), 1u);

  restart();
  upload({ id });
  settle();
  synchronize("Archive");
  expect_once_in("Archive", { "rs-1" });
}

TEST_F(c2s_faults, a_uidvalidity_changed_by_doveadm_before_an_upload)
{
  // The server renumbers Archive while a message waits here to go there:
  // the account resynchronises Archive without asking, keeps the message
  // that exists only here, and the planner's next upload finds the copy the
  // interrupted one made instead of sending it twice.
  make("uidvalidity");
  _server->add_message(_user, "Archive", text_of("uv-old"));
  synchronize("Archive");
  ASSERT_EQ(account->mailbox_size("Archive"), 1u) << log();
  std::int32_t const id = local_only("uv-1", "Archive");
  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", _user, "--uid-validity", "4242", "Archive" }).has_value());
  upload({ id });
  settle();
  EXPECT_TRUE(database->msgs->contains(id) || !on_server("Archive").empty()) << "missing from both places";
  // The planner offers what is still without a server copy again.
  if(database->msgs->contains(id) && !database->exists_header(id, "#uid"))
  {
    upload({ id });
    settle();
  }
  synchronize("Archive");
  expect_once_in("Archive", { "uv-old", "uv-1" });
  EXPECT_EQ(std::to_string(plist::get_integer(*account->find_mailbox_dict("Archive"), "uidvalidity", 0)), "4242");
}

} // namespace
} // namespace ks::test
