// Local changes reach a real Dovecot through the IMAP account manager: the
// planner turns "IMAPCandidates" into batches, the accounts run them, the
// results settle the store, and the candidates drain to empty. What the
// server holds afterwards is read with doveadm.
//
// The local side of moves and deletions is written as the controller would
// write it ("#old-*", "#imap-expunge", the UID map told).
#include "../imap_account_test_support.h"

#include <accounts/account_logs.h>
#include <accounts/imap_account_manager.h>
#include <accounts/imap_sent_uploads.h>
#include <accounts/source_callback.h>
#include <accounts/uid_values.h>
#include <network/credentials.h>
#include <network/net_link.h>
#include <platform/alert.h>
#include <query/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/tags_manager.h>

#include <foundation/atomic_saving.h>
#include <foundation/path_file_ops.h>
#include <test_support/dovecot.h>
#include <test_support/fault_proxy.h>
#include <test_support/loopback.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>
#include <sys/time.h>
#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

std::string message_text(std::string const& name)
{
  return "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: " + name + "\nMessage-ID: <" + name
    + "@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody of " + name + ".\n";
}

// The command lines the client sent through a fault proxy, as they went
// out; the proxy's threads write them while the test reads.
class sent_commands_t {
public:
  explicit sent_commands_t(fault_proxy_t& proxy)
  {
    proxy.rewrite_client([this](std::string const& line) {
      std::lock_guard const hold(_lock);
      _lines.push_back(line);
      return line;
    });
  }
  std::vector<std::string> lines() const
  {
    std::lock_guard const hold(_lock);
    return _lines;
  }

private:
  mutable std::mutex _lock;
  std::vector<std::string> _lines;
};

class c2s_dovecot : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    clock.reset(); // timers and IDLE run in real time here
    set_use_nw_connection_for_testing(std::nullopt);
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  }
  // A server user of the test's own, named `prefix` and this process's id,
  // with the password every request is answered with.
  std::string new_user(std::string const& prefix)
  {
    std::string const user = prefix + std::to_string(::getpid());
    _server->add_user(user, "correct horse");
    return user;
  }
  void TearDown() override
  {
    if(imap)
    {
      for(auto const& [key, account] : imap->accounts)
      {
        static_cast<imap_account_t&>(*account).set_state("", "offline"); // no IDLE starts again
        account->clear_waiting_actions();
        account->break_connections();
      }
      vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, 30s);
      imap->accounts.clear();
      imap->removed_accounts.clear();
      imap.reset();
    }
    // The tags manager goes with the controller: what it has to save is
    // saved while it is there.
    if(collector)
      collector->save();
    controller.reset();
    if(_server)
    {
      set_password_requester(std::move(_old_requester));
      net::set_extra_ca_file_for_testing(std::nullopt);
    }
    imap_fixture_t::TearDown();
  }

  // An entry of "Sources.plist" for the user on a port of 127.0.0.1.
  static std::string source(std::string const& user, std::uint16_t port, int connections)
  {
    return " { serverURL = \"imap://" + user + "@127.0.0.1\"; portSelection = manual; port = \"" + std::to_string(port)
      + "\"; maxNumberOfConnections = " + std::to_string(connections) + "; },";
  }
  // The controller and the account manager over these entries.
  void open_accounts(std::string const& entries)
  {
    ASSERT_TRUE(path::set_content(support + "Sources.plist", "{ sources = (" + entries + " ); }"));
    controller = std::make_unique<controller_t>(database);
    database->query_manager.implementation().set_alias("NonExpunge", "$Msgs");
    imap = std::make_shared<imap_account_manager_t>(controller->get_tags_manager());
    imap->init(database);
  }

  // The manager over one account per user, synchronised until the store
  // holds `expected` messages.
  void start(std::vector<std::string> const& users, std::size_t expected)
  {
    std::string entries;
    for(std::string const& user : users)
      entries += source(user, _server->imap_port(), 3);
    ASSERT_NO_FATAL_FAILURE(open_accounts(entries));
    ASSERT_EQ(imap->accounts.size(), users.size());
    imap->synchronize_all();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
      [&] { return database->msgs->current_set().size() == expected && quiet(); }, 60s))
      << "stored " << database->msgs->current_set().size() << " of " << expected;
  }

  // Nothing waits and nothing runs but IDLE.
  bool quiet()
  {
    for(auto const& [key, account] : imap->accounts)
    {
      if(!account->waiting_actions.empty())
        return false;
      if(account->arbiter->get_number_of_active_connections(account->get_server_url(), false) != 0)
        return false;
    }
    return true;
  }
  bool drained() { return imap->candidates_query->current_set().empty() && imap->pending_ids.empty() && quiet(); }

  // Waits until the work is done and the mailbox, found again under the
  // given UIDVALIDITY, is no longer being resynchronised.
  bool resynchronized(imap_account_t& account, std::string const& mailbox, std::int64_t uidvalidity)
  {
    return vez::dispatch::main_loop::pump_until([&] {
      plist::dictionary_t const* dict = account.find_mailbox_dict(mailbox);
      return drained() && dict && std::int64_t(plist::get_integer(*dict, "uidvalidity", 0)) == uidvalidity && !account.is_resynchronizing(mailbox);
    }, std::chrono::seconds(90));
  }
  std::string left(imap_account_t& account, std::string const& mailbox)
  {
    return "left: " + std::to_string(imap->candidates_query->current_set().size()) + " candidates, " +
      std::to_string(imap->pending_ids.size()) + " in flight, resynchronizing: " +
      std::to_string(account.is_resynchronizing(mailbox));
  }

  std::int32_t stored(std::string const& subject)
  {
    for(std::int32_t const id : database->msgs->current_set())
      if(database->get_header_string(id, "subject") == subject)
        return id;
    ADD_FAILURE() << "not stored: " << subject;
    return 0;
  }
  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }
  static std::string url(std::string const& user, std::string const& mailbox)
  {
    return "imap://" + user + "@127.0.0.1/" + mailbox;
  }

  // Moved here as the controller moves: the old place is kept until the
  // server has carried the move out.
  void move(std::int32_t id, std::string const& destination)
  {
    database::coalesce_t const scope(*database, "move");
    std::string const source = header(id, "#source");
    std::string const uid = header(id, "#uid");
    database->set_header(id, "#old-source", source);
    database->set_header(id, "#old-uid", uid);
    if(database->exists_header(id, "#server-flags"))
    {
      database->set_header(id, "#old-server-flags", header(id, "#server-flags"));
      database->clear_header(id, "#server-flags");
    }
    database->clear_header(id, "#uid");
    database->set_source(id, destination);
    imap->uid_values->update_message_location(1, id, source, 1, source, 0, std::uint32_t(std::stoul(uid)), true);
  }

  // Whether the server has the mailbox.
  bool exists_on_server(std::string const& user, std::string const& mailbox)
  {
    return _server->doveadm({ "mailbox", "status", "-u", user, "messages", mailbox }).has_value();
  }

  // The server's view of a mailbox: "flags subject" per message.
  std::vector<std::string> on_server(std::string const& user, std::string const& mailbox)
  {
    std::optional<std::string> const output =
      _server->doveadm({ "-f", "flow", "fetch", "-u", user, "flags hdr.subject", "mailbox", mailbox, "all" });
    EXPECT_TRUE(output.has_value()) << user << " " << mailbox;
    std::vector<std::string> lines;
    for(std::string const& line : text::split(output.value_or(""), "\n"))
      if(!line.empty())
        lines.push_back(line);
    return lines;
  }

  // Sets `flags` on the stored message `id` and adds the message
  // "upload-me" to INBOX with the same flags, in one change: its id.
  std::int32_t tag_and_add_upload(std::string const& user, std::int32_t id, std::vector<std::string> const& flags)
  {
    database::coalesce_t const scope(*database, "tags");
    for(std::string const& flag : flags)
      database->set_flag_state(id, flag, true);
    return stored_message(message_text("upload-me"),
      { { "#source", url(user, "INBOX") }, { "#flags", text::join(flags, " ") } });
  }
  // "tag-me" and "upload-me" are in the server's INBOX, each with \Seen and
  // `kept`, neither with `held`.
  void expect_tagged_on_server(std::string const& user, std::string const& kept, std::string const& held)
  {
    std::vector<std::string> const inbox = on_server(user, "INBOX");
    ASSERT_THAT(inbox, testing::UnorderedElementsAre(HasSubstr("tag-me"), HasSubstr("upload-me")));
    for(std::string const& line : inbox)
    {
      EXPECT_THAT(line, HasSubstr("\\Seen"));
      EXPECT_THAT(line, HasSubstr(kept));
      EXPECT_THAT(line, Not(HasSubstr(held)));
    }
  }

  // Each message stored once, the same stored message as before, at its
  // place with its UID and nothing left to do for it.
  struct placed_t {
    char const* subject;
    char const* mailbox;
  };
  void expect_stored_once_at(std::string const& user, std::map<std::string, std::int32_t>& ids,
    std::vector<placed_t> const& expected)
  {
    std::map<std::string, int> copies;
    for(std::int32_t const id : database->msgs->current_set())
      if(!database->deleted_msgs->contains(id))
        ++copies[header(id, "subject")];
    std::map<std::string, int> once;
    for(placed_t const& message : expected)
      once[message.subject] = 1;
    EXPECT_EQ(copies, once);
    for(placed_t const& message : expected)
    {
      std::int32_t const id = ids[message.subject];
      ASSERT_TRUE(database->msgs->contains(id) && !database->deleted_msgs->contains(id))
        << message.subject << " was stored again";
      EXPECT_EQ(header(id, "#source"), url(user, message.mailbox)) << message.subject;
      EXPECT_NE(header(id, "#uid"), no_header_value) << message.subject;
      EXPECT_EQ(header(id, "#old-uid"), no_header_value) << message.subject;
      EXPECT_EQ(header(id, "#server-flags"), no_header_value) << message.subject;
    }
  }

  std::string debug_log()
  {
    std::string text = "\nstored:";
    for(std::int32_t const id : database->msgs->current_set())
      text += " " + header(id, "subject") + "@" + header(id, "#source");
    for(auto const& [key, account] : imap->accounts)
      for(std::size_t i = 0; i < account->action_log.size(); ++i)
        text += "\n" + account->action_log[i].second;
    return text;
  }

  dovecot_t* _server = nullptr;
  password_requester_t _old_requester;
  std::unique_ptr<controller_t> controller;
  std::shared_ptr<imap_account_manager_t> imap;
};

// Flag changes, a move within the server, a move to another account, a
// deletion and a new draft all reach the server, and nothing is left to do.
TEST_F(c2s_dovecot, local_changes_reach_the_server_and_the_candidates_drain)
{
  std::string const ann = "c2s-ann-" + std::to_string(::getpid());
  std::string const bob = "c2s-bob-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  for(char const* name : { "read-me", "file-me", "give-me", "drop-me", "keep-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  start({ ann, bob }, 6);

  std::int32_t const read_me = stored("read-me");
  std::int32_t const file_me = stored("file-me");
  std::int32_t const give_me = stored("give-me");
  std::int32_t const drop_me = stored("drop-me");
  std::int32_t draft = 0;
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(read_me, "\\Seen", true);
    database->set_flag_state(read_me, "\\Flagged", true);
    database->set_flag_state(file_me, "\\Seen", true); // travels with the move
    database->set_header(drop_me, "#imap-expunge", "yes");
    draft = stored_message(message_text("my-draft"),
      { { "#source", url(ann, "Drafts") }, { "#flags", "\\Draft \\Seen" } });
  }
  move(file_me, url(ann, "Archive"));
  move(give_me, url(bob, "INBOX"));

  bool const done = vez::dispatch::main_loop::pump_until([&] { return drained(); }, 90s);
  ASSERT_TRUE(done) << "left: " << imap->candidates_query->current_set().size() << " candidates, "
                    << imap->pending_ids.size() << " in flight";

  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(HasSubstr("read-me"), HasSubstr("keep-me")));
  for(std::string const& line : on_server(ann, "INBOX"))
    if(line.find("read-me") != std::string::npos)
    {
      EXPECT_THAT(line, HasSubstr("\\Seen"));
      EXPECT_THAT(line, HasSubstr("\\Flagged"));
    }
  std::vector<std::string> const archive = on_server(ann, "Archive");
  EXPECT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("file-me")));
  for(std::string const& line : archive)
    if(line.find("file-me") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("\\Seen"));
  EXPECT_THAT(on_server(bob, "INBOX"), testing::ElementsAre(HasSubstr("give-me")));
  std::vector<std::string> const drafts = on_server(ann, "Drafts");
  ASSERT_THAT(drafts, testing::ElementsAre(HasSubstr("my-draft")));
  EXPECT_THAT(drafts[0], HasSubstr("\\Draft"));

  // The store agrees: new places with their UIDs, the deleted one gone.
  EXPECT_FALSE(database->msgs->contains(drop_me));
  EXPECT_EQ(header(file_me, "#source"), url(ann, "Archive"));
  EXPECT_NE(header(file_me, "#uid"), no_header_value);
  EXPECT_EQ(header(file_me, "#old-uid"), no_header_value);
  EXPECT_EQ(header(give_me, "#source"), url(bob, "INBOX"));
  EXPECT_NE(header(give_me, "#uid"), no_header_value);
  EXPECT_EQ(header(give_me, "#old-uid"), no_header_value);
  EXPECT_NE(header(draft, "#uid"), no_header_value);
  EXPECT_EQ(header(read_me, "#server-flags"), no_header_value);
}

// The user empties a mailbox by moving its messages away, within the server
// and to another account, and deletes it. The server deletes it only once
// every move out of it is carried out (a deletion asked for earlier is
// refused by the server and withdrawn, and the mailbox would stay).
TEST_F(c2s_dovecot, a_mailbox_emptied_by_moves_is_deleted_on_the_server_after_them)
{
  std::string const ann = "emptied-ann-" + std::to_string(::getpid());
  std::string const bob = "emptied-bob-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  for(char const* name : { "plan-a", "plan-b" })
    _server->add_message(ann, "Projects", message_text(name));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Projects" }).has_value());
  start({ ann, bob }, 2);

  struct removals_t : source_callback_base_t {
    void did_change(plist::dictionary_t const& mailbox, int kind) override
    {
      if(kind == source_change::removed)
        uuids.push_back(string_entry(mailbox, "uuid"));
    }
    std::vector<std::string> uuids;
  };
  auto removals = std::make_shared<removals_t>();
  imap->source_callbacks.insert(removals);

  std::int32_t const plan_a = stored("plan-a");
  std::int32_t const plan_b = stored("plan-b");
  move(plan_a, url(ann, "INBOX"));
  move(plan_b, url(bob, "INBOX"));
  EXPECT_TRUE(imap->delete_mailbox(url(ann, "Projects")));
  EXPECT_TRUE(imap->is_deleted(url(ann, "Projects")));

  auto gone = [&] { return drained() && !imap->exists_mailbox(url(ann, "Projects"), true); };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(gone, 90s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates; deletion pending: "
    << imap->is_deleted(url(ann, "Projects"));
  EXPECT_FALSE(exists_on_server(ann, "Projects"));
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("plan-a")));
  EXPECT_THAT(on_server(bob, "INBOX"), testing::ElementsAre(HasSubstr("plan-b")));
  for(std::int32_t const id : { plan_a, plan_b })
  {
    EXPECT_NE(header(id, "#uid"), no_header_value);
    EXPECT_EQ(header(id, "#old-uid"), no_header_value);
    EXPECT_EQ(header(id, "#old-source"), no_header_value) << "nothing left pending for a mailbox that is gone";
  }
  EXPECT_THAT(removals->uuids, testing::Contains(url(ann, "Projects")));
  imap->source_callbacks.erase(removals);
}

// The user renames Work to Done while moving a message from INBOX into
// Work/Clients. The server has carried the rename out, but its answer is not
// in yet (it was lost with the connection, or is on its way): the entry still
// waits for it. The move waits for the rename to be done here: sent to the old
// name, it would have made Work and Work/Clients again on the server and left
// the message there, beside Done.
TEST_F(c2s_dovecot, a_move_into_a_mailbox_being_renamed_ends_up_once_in_the_renamed_mailbox)
{
  std::string const ann = new_user("renamed-ann-");
  _server->add_message(ann, "INBOX", message_text("move-me"));
  _server->add_message(ann, "Work", message_text("in-work"));
  _server->add_message(ann, "Work.Clients", message_text("in-clients"));
  for(char const* name : { "Work", "Work.Clients" })
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, name }).has_value());
  start({ ann }, 3);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);

  ASSERT_TRUE(_server->doveadm({ "mailbox", "rename", "-u", ann, "Work", "Done" }).has_value());
  ASSERT_TRUE(account.rename_mailbox("Work", "Done"));
  std::int32_t const move_me = stored("move-me");
  move(move_me, url(ann, "Work/Clients"));

  auto done = [&] { return drained() && account.find_mailbox_dict("Done/Clients") && !account.find_mailbox_dict("Work"); };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(done, 90s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size()
    << " in flight; rename pending: " << (account.find_mailbox_dict("Work") != nullptr);
  for(char const* name : { "Work", "Work.Clients" })
    EXPECT_FALSE(exists_on_server(ann, name))
      << name << " was made again";
  EXPECT_THAT(on_server(ann, "Done.Clients"), testing::UnorderedElementsAre(HasSubstr("move-me"), HasSubstr("in-clients")));
  EXPECT_THAT(on_server(ann, "Done"), testing::ElementsAre(HasSubstr("in-work")));
  EXPECT_THAT(on_server(ann, "INBOX"), testing::IsEmpty());
  EXPECT_EQ(header(move_me, "#source"), url(ann, "Done/Clients"));
  EXPECT_NE(header(move_me, "#uid"), no_header_value);
  EXPECT_EQ(header(move_me, "#old-uid"), no_header_value);
  EXPECT_EQ(database->msgs->current_set().size(), 3u);
}

// Another client renumbers Archive (a new UIDVALIDITY) while local work on it
// waits: a flag change and a deletion of server copies there, a move out of
// it and a move into it. The account resynchronises Archive, finds the
// stored messages again by Message-ID, and the planner carries all of it out
// afterwards: nothing comes back at its old place, nothing is lost or
// doubled. Two messages the other client also expunged are not found: the
// one with a flag change goes here too, the one moved out reaches its new
// place by upload.
TEST_F(c2s_dovecot, a_resynchronized_mailbox_keeps_the_local_work_on_it)
{
  std::string const ann = new_user("resync-ann-");
  for(char const* name : { "flag-me", "move-out", "drop-me", "plain", "gone-flag", "gone-out" })
    _server->add_message(ann, "Archive", message_text(name));
  _server->add_message(ann, "INBOX", message_text("move-in"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  start({ ann }, 7);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);

  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", ann, "--uid-validity", "4242", "Archive" }).has_value());
  for(char const* name : { "gone-flag", "gone-out" })
    ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "Archive", "header", "Subject", name }).has_value());
  std::int32_t const gone_flag = stored("gone-flag");
  std::int32_t const gone_out = stored("gone-out");
  std::int32_t const flag_me = stored("flag-me");
  std::int32_t const move_out = stored("move-out");
  std::int32_t const move_in = stored("move-in");
  std::int32_t const drop_me = stored("drop-me");
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(flag_me, "\\Flagged", true);
    database->set_header(drop_me, "#imap-expunge", "yes");
    database->set_flag_state(gone_flag, "\\Seen", true);
  }
  move(move_out, url(ann, "INBOX"));
  move(gone_out, url(ann, "INBOX"));
  move(move_in, url(ann, "Archive"));

  ASSERT_TRUE(resynchronized(account, "Archive", 4242)) << left(account, "Archive");

  std::vector<std::string> const archive = on_server(ann, "Archive");
  EXPECT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("flag-me"), HasSubstr("plain"), HasSubstr("move-in")));
  for(std::string const& line : archive)
    if(line.find("flag-me") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("\\Flagged")) << "the flag change survived";
  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(HasSubstr("move-out"), HasSubstr("gone-out")));

  // Each stored once, at its new place, with the UID the server gave it there.
  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_THAT(copies, testing::UnorderedElementsAre(testing::Pair("flag-me", 1), testing::Pair("plain", 1),
                        testing::Pair("move-in", 1), testing::Pair("move-out", 1), testing::Pair("gone-out", 1)));
  EXPECT_EQ(header(move_in, "#source"), url(ann, "Archive"));
  EXPECT_EQ(header(move_out, "#source"), url(ann, "INBOX"));
  EXPECT_FALSE(database->msgs->contains(gone_flag));
  EXPECT_EQ(header(gone_out, "#source"), url(ann, "INBOX"));
  for(std::int32_t const id : { flag_me, move_in, move_out, gone_out })
  {
    EXPECT_NE(header(id, "#uid"), no_header_value) << header(id, "subject");
    EXPECT_EQ(header(id, "#old-uid"), no_header_value) << header(id, "subject");
    EXPECT_EQ(header(id, "#server-flags"), no_header_value) << header(id, "subject");
  }
  EXPECT_TRUE(database->get_flag_state(flag_me, "\\Flagged"));
}

// Two different messages of one size share a Message-ID (a sender that sent
// a corrected text under the same id). The user flags the later one, and
// another client renumbers the mailbox: the flag stays on that message, and
// each of the two is stored once, the earlier one not hidden behind a second
// copy of the later.
TEST_F(c2s_dovecot, a_resynchronized_mailbox_tells_apart_messages_that_share_a_message_id)
{
  std::string const ann = new_user("resync-twins-");
  for(char const* name : { "twin-a", "twin-b" })
    _server->add_message(ann, "Archive",
      std::string("From: Ada <ada@example.org>\nSubject: ") + name
        + "\nMessage-ID: <twins@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody of " + name + ".\n");
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  start({ ann }, 2);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::int32_t const twin_a = stored("twin-a");
  std::int32_t const twin_b = stored("twin-b");

  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", ann, "--uid-validity", "4343", "Archive" }).has_value());
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(twin_b, "\\Flagged", true);
  }
  ASSERT_TRUE(resynchronized(account, "Archive", 4343)) << left(account, "Archive");

  std::vector<std::string> const archive = on_server(ann, "Archive");
  EXPECT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("twin-a"), HasSubstr("twin-b")));
  for(std::string const& line : archive)
  {
    if(line.find("twin-a") != std::string::npos)
      EXPECT_THAT(line, Not(HasSubstr("\\Flagged"))) << "the flag landed on the other message";
    else
      EXPECT_THAT(line, HasSubstr("\\Flagged"));
  }
  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_THAT(copies, testing::UnorderedElementsAre(testing::Pair("twin-a", 1), testing::Pair("twin-b", 1)));
  EXPECT_TRUE(database->get_flag_state(twin_b, "\\Flagged"));
  EXPECT_NE(header(twin_b, "#uid"), no_header_value);
  EXPECT_NE(header(twin_a, "#uid"), header(twin_b, "#uid"));
}

// A message imported into the inbox shares its Message-ID and size with one
// the inbox already holds and the store has from the synchronisation (a text
// corrected and sent again under its id). Its upload had gone out before
// the process ended, so it is looked for first: the copy the server has is
// the other stored message's, not its upload. Taken for it, the imported
// message was dropped from the store as a second copy, and its text was
// never uploaded.
TEST_F(c2s_dovecot, an_upload_looked_for_first_never_takes_the_copy_of_another_stored_message)
{
  std::string const ann = new_user("look-first-");
  auto const text = [](char const* name) {
    return std::string("From: Ada <ada@example.org>\nSubject: ") + name
      + "\nMessage-ID: <twins@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody of " + name + ".\n";
  };
  _server->add_message(ann, "INBOX", text("twin-a"));
  start({ ann }, 1);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::int32_t const synced = stored("twin-a");
  std::string const synced_uid = header(synced, "#uid");
  ASSERT_NE(synced_uid, no_header_value);

  std::int32_t imported = 0;
  {
    database::coalesce_t const scope(*database, "import");
    imported = stored_message(text("twin-b"), { { "#source", url(ann, "INBOX") }, { "#flags", "\\Seen" } });
    ASSERT_GT(imported, 0);
    // Sent before, its UID never came back.
    ASSERT_TRUE(account.sent_uploads().record({ imported }, [](std::int32_t) { return false; }).wait());
  }
  auto const kept = [&] { return database->msgs->contains(imported) && !database->deleted_msgs->contains(imported); };
  vez::dispatch::main_loop::pump_until([&] { return drained() && (!kept() || header(imported, "#uid") != no_header_value); }, 60s);
  ASSERT_TRUE(kept()) << "the imported message was dropped from the store";
  EXPECT_NE(header(imported, "#uid"), no_header_value);
  EXPECT_NE(header(imported, "#uid"), synced_uid) << "two stored messages hold one server copy";
  EXPECT_EQ(header(synced, "#uid"), synced_uid);
  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(HasSubstr("twin-a"), HasSubstr("twin-b")));
}

// A server with a virtual "All" mailbox that shows every message of the
// user's other mailboxes, each under the same Message-ID as in its own
// mailbox: a move, an upload and a deletion made in All each change the one
// message they were made on, every mailbox counts its own messages, and no
// message is stored twice in one mailbox or lost.
TEST_F(c2s_dovecot, a_virtual_mailbox_of_every_message_confuses_no_move_upload_or_deletion)
{
  other_layout_t const layout(*_server, dovecot_t::layout_t::virtual_all);
  ASSERT_THAT(layout.failure(), testing::IsEmpty());
  std::string const ann = new_user("virtual-all-");
  for(char const* name : { "move-me", "delete-me", "trash-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Archive", message_text("archived"));
  for(char const* name : { "Archive", "Virtual.All" })
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, name }).has_value()) << _server->log();
  start({ ann }, 8);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  // Subject -> mailbox -> stored ids there.
  auto places = [&] {
    std::map<std::string, std::map<std::string, std::vector<std::int32_t>>> result;
    for(std::int32_t const id : database->msgs->current_set())
      if(!database->deleted_msgs->contains(id))
        result[header(id, "subject")][header(id, "#source")].push_back(id);
    return result;
  };
  auto in = [&](std::string const& subject, std::string const& mailbox) {
    auto const all = places();
    auto const found = all.find(subject);
    if(found == all.end() || !found->second.count(url(ann, mailbox)))
      return std::vector<std::int32_t>();
    return found->second.at(url(ann, mailbox));
  };
  EXPECT_EQ(account.mailbox_size("INBOX"), 3u);
  EXPECT_EQ(account.mailbox_size("Archive"), 1u);
  EXPECT_EQ(account.mailbox_size("Virtual/All"), 4u) << debug_log();
  ASSERT_EQ(in("move-me", "INBOX").size(), 1u) << debug_log();
  ASSERT_EQ(in("delete-me", "Virtual/All").size(), 1u) << debug_log();
  std::int32_t const moved = in("move-me", "INBOX").front();

  // The move and a new draft.
  move(moved, url(ann, "Archive"));
  std::int32_t draft = 0;
  {
    database::coalesce_t const scope(*database, "draft");
    draft = stored_message(message_text("draft"),
      { { "#source", url(ann, "Drafts") }, { "#flags", "\\Seen \\Draft" } });
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << debug_log();
  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(HasSubstr("delete-me"), HasSubstr("trash-me")));
  EXPECT_THAT(on_server(ann, "Archive"), testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("move-me")));
  EXPECT_THAT(on_server(ann, "Drafts"), testing::ElementsAre(HasSubstr("draft")));
  EXPECT_EQ(header(moved, "#source"), url(ann, "Archive"));
  EXPECT_NE(header(moved, "#uid"), no_header_value) << debug_log();
  EXPECT_NE(header(draft, "#uid"), no_header_value) << debug_log();

  // Deleted in All, for good and into the Trash: each goes from its own
  // mailbox on the server, the one to the Trash.
  {
    database::coalesce_t const scope(*database, "delete");
    database->set_header(in("delete-me", "Virtual/All").front(), "#imap-expunge", "yes");
  }
  ASSERT_EQ(in("trash-me", "Virtual/All").size(), 1u) << debug_log();
  move(in("trash-me", "Virtual/All").front(), url(ann, "Trash"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << debug_log();
  EXPECT_THAT(on_server(ann, "INBOX"), testing::IsEmpty()) << debug_log();
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << debug_log();

  std::vector<std::string> const all = on_server(ann, "Virtual.All");
  EXPECT_THAT(all, testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("move-me"), HasSubstr("draft")));
  std::map<std::string, std::map<std::string, std::size_t>> counted;
  for(auto const& [subject, mailboxes] : places())
    for(auto const& [mailbox, ids] : mailboxes)
      counted[subject][mailbox] = ids.size();
  std::map<std::string, std::map<std::string, std::size_t>> const expected = {
    { "archived", { { url(ann, "Archive"), 1 }, { url(ann, "Virtual/All"), 1 } } },
    { "move-me", { { url(ann, "Archive"), 1 }, { url(ann, "Virtual/All"), 1 } } },
    { "draft", { { url(ann, "Drafts"), 1 }, { url(ann, "Virtual/All"), 1 } } },
    { "trash-me", { { url(ann, "Trash"), 1 } } },
  };
  EXPECT_THAT(on_server(ann, "Trash"), testing::ElementsAre(HasSubstr("trash-me"))) << debug_log();
  EXPECT_EQ(counted, expected) << debug_log();
  EXPECT_EQ(header(moved, "#source"), url(ann, "Archive")) << "the moved message itself went on";
  EXPECT_EQ(account.mailbox_size("INBOX"), 0u);
  EXPECT_EQ(account.mailbox_size("Archive"), 2u);
  EXPECT_EQ(account.mailbox_size("Virtual/All"), 3u) << debug_log();
}

// A draft saved while the quota is full: the server refuses it, the draft
// stays here, the user is told once and the upload is not tried over and
// over; once another client has freed space, the next synchronisation of
// the account (Get Mail, or its own from time to time) uploads it, once.
TEST_F(c2s_dovecot, a_draft_refused_by_a_full_quota_goes_up_once_space_is_freed)
{
  struct quota_t {
    dovecot_t& server;
    std::string failure;
    explicit quota_t(dovecot_t& server) : server(server) { server.use_quota_and_acl(true, failure); }
    ~quota_t()
    {
      std::string failure;
      if(!server.use_quota_and_acl(false, failure))
        ADD_FAILURE() << "the quota could not be taken off again: " << failure;
    }
  } const quota(*_server);
  ASSERT_THAT(quota.failure, testing::IsEmpty());
  std::string const ann = "full-quota-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse", "userdb_quota_rule=*:storage=10K");
  std::string const padding(7000, 'x');
  _server->add_message(ann, "INBOX", message_text("big-old") + padding + "\n");
  told_alerts_t const alerts;
  std::vector<std::string> const& told = alerts.told;
  vez::defaults::set("LoggingEnabled", true);
  start({ ann }, 1);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);

  std::int32_t draft = 0;
  {
    database::coalesce_t const scope(*database, "draft");
    draft = stored_message(message_text("draft") + padding + "\n",
      { { "#source", url(ann, "Drafts") }, { "#flags", "\\Seen \\Draft" } });
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet() && !told.empty(); }, 60s)) << debug_log();
  vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
  EXPECT_TRUE(on_server(ann, "Drafts").empty());
  EXPECT_EQ(told.size(), 1u) << debug_log();
  EXPECT_THAT(told, testing::Each(HasSubstr("Quota exceeded")));
  ASSERT_TRUE(database->msgs->contains(draft));
  EXPECT_EQ(header(draft, "#uid"), no_header_value);

  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "all" }).has_value());
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << debug_log();
  EXPECT_THAT(on_server(ann, "Drafts"), testing::ElementsAre(HasSubstr("draft"))) << debug_log();
  EXPECT_NE(header(draft, "#uid"), no_header_value) << debug_log();
  EXPECT_EQ(header(draft, "#source"), url(ann, "Drafts"));
  EXPECT_EQ(told.size(), 1u) << debug_log();
  EXPECT_NE(account.get_state("Drafts"), "failed");
}

// Another user shares a mailbox with the user for looking up and reading
// only: the account lists and stores its messages; a flag, a deletion and a
// move out of it that the server refuses leave every message there and
// here, and the user is told; the refusals are not retried without end.
TEST_F(c2s_dovecot, a_mailbox_shared_for_reading_lists_reads_and_loses_nothing_to_refused_changes)
{
  other_layout_t const layout(*_server, dovecot_t::layout_t::shared);
  ASSERT_THAT(layout.failure(), testing::IsEmpty());
  std::string const bob = new_user("share-owner-");
  std::string const ann = new_user("share-reader-");
  ASSERT_TRUE(_server->create_mailbox(bob, "Projects"));
  for(char const* name : { "flag-me", "drop-me", "move-me" })
    _server->add_message(bob, "Projects", message_text(name));
  ASSERT_TRUE(_server->doveadm({ "acl", "set", "-u", bob, "Projects", "user=" + ann, "lookup", "read" }).has_value())
    << _server->log();
  std::string const shared = "shared." + bob + ".Projects";
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, shared }).has_value()) << _server->log();
  told_alerts_t const alerts;
  std::vector<std::string> const& told = alerts.told;
  vez::defaults::set("LoggingEnabled", true);
  start({ ann }, 3);
  std::string const key = "shared/" + bob + "/Projects";
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "flag-me", "drop-me", "move-me" })
  {
    ids[name] = stored(name);
    EXPECT_EQ(header(ids[name], "#source"), url(ann, key));
  }

  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(ids["flag-me"], "\\Flagged", true);
    database->set_header(ids["drop-me"], "#imap-expunge", "yes");
  }
  move(ids["move-me"], url(ann, "INBOX"));
  // The refused work waits to be tried later, not over and over: the
  // account comes to rest with it.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet() && !told.empty(); }, 60s)) << debug_log();
  vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
  EXPECT_TRUE(quiet()) << debug_log();

  std::vector<std::string> const there = on_server(bob, "Projects");
  EXPECT_THAT(there, testing::UnorderedElementsAre(HasSubstr("flag-me"), HasSubstr("drop-me"), HasSubstr("move-me")));
  for(std::string const& line : there)
    EXPECT_THAT(line, Not(HasSubstr("\\Flagged")));
  EXPECT_THAT(told, testing::Contains(HasSubstr("read only"))) << debug_log();
  EXPECT_LE(told.size(), 3u) << debug_log();
  // Each message is here once, and a copy the server allowed into the
  // inbox is the stored message's own.
  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_EQ(copies, (std::map<std::string, int>{ { "flag-me", 1 }, { "drop-me", 1 }, { "move-me", 1 } })) << debug_log();
  EXPECT_LE(on_server(ann, "INBOX").size(), 1u);
}

// Two messages are moved into an empty mailbox, and the mailbox is not read
// again: their UIDs there came with the move, and no last seen UID is
// recorded for it. Another client deletes the mailbox and makes it again
// with two messages of its own, which get the same UIDs under a new
// UIDVALIDITY. The user's deletion of one moved message and flag on the
// other must not reach the other client's messages: the mailbox is
// resynchronised instead, and the moved messages, gone with the mailbox,
// go here too.
TEST_F(c2s_dovecot, work_on_messages_moved_into_a_mailbox_never_reaches_the_one_remade_there)
{
  std::string const ann = new_user("remade-ann-");
  for(char const* name : { "delete-me", "flag-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Archive" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  start({ ann }, 2);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::int32_t const delete_me = stored("delete-me");
  std::int32_t const flag_me = stored("flag-me");
  move(delete_me, url(ann, "Archive"));
  move(flag_me, url(ann, "Archive"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s));
  ASSERT_EQ(on_server(ann, "INBOX").size(), 0u);
  ASSERT_NE(header(delete_me, "#uid"), no_header_value);
  ASSERT_NE(header(flag_me, "#uid"), no_header_value);

  ASSERT_TRUE(_server->doveadm({ "mailbox", "delete", "-u", ann, "Archive" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Archive" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", ann, "--uid-validity", "4444", "Archive" }).has_value());
  for(char const* name : { "stranger-1", "stranger-2" })
    _server->add_message(ann, "Archive", message_text(name));
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_header(delete_me, "#imap-expunge", "yes");
    database->set_flag_state(flag_me, "\\Flagged", true);
  }

  ASSERT_TRUE(resynchronized(account, "Archive", 4444)) << left(account, "Archive");
  std::vector<std::string> const archive = on_server(ann, "Archive");
  EXPECT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("stranger-1"), HasSubstr("stranger-2")))
    << "nothing of the other client's expunged";
  for(std::string const& line : archive)
    EXPECT_THAT(line, Not(HasSubstr("\\Flagged"))) << "the other client's message flagged";

  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_THAT(copies, testing::UnorderedElementsAre(testing::Pair("stranger-1", 1), testing::Pair("stranger-2", 1)));
}

// The user deletes a message and takes the deletion back while it is on
// its way to the server (planned, waiting for or on its connection): the
// server's copy may be gone by then, the message must not be. It stays,
// and goes up again with its flags.
TEST_F(c2s_dovecot, a_deletion_taken_back_on_its_way_keeps_the_message)
{
  std::string const ann = new_user("taken-back-");
  for(char const* name : { "keep-me", "other" })
    _server->add_message(ann, "INBOX", message_text(name));
  start({ ann }, 2);
  std::int32_t const keep_me = stored("keep-me");
  {
    database::coalesce_t const scope(*database, "flag");
    database->set_flag_state(keep_me, "\\Flagged", true);
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 30s));
  {
    database::coalesce_t const scope(*database, "delete");
    database->set_header(keep_me, "#imap-expunge", "yes");
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return imap->pending_ids.contains(keep_me); }, 10s));
  {
    database::coalesce_t const scope(*database, "cancel deletion");
    database->clear_header(keep_me, "#imap-expunge");
  }

  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size()
    << " in flight";
  ASSERT_TRUE(database->msgs->contains(keep_me) && !database->deleted_msgs->contains(keep_me))
    << "the message the user kept was deleted";
  EXPECT_EQ(header(keep_me, "#imap-expunge"), no_header_value);
  std::vector<std::string> const inbox = on_server(ann, "INBOX");
  EXPECT_THAT(inbox, testing::UnorderedElementsAre(HasSubstr("keep-me"), HasSubstr("other")));
  for(std::string const& line : inbox)
    if(line.find("keep-me") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("\\Flagged"));
  EXPECT_NE(header(keep_me, "#uid"), no_header_value);
  EXPECT_TRUE(database->get_flag_state(keep_me, "\\Flagged"));
}

// The user moves a message and takes the move back (undo) while the server
// is carrying it out: within the server (a UID MOVE, which leaves no copy
// at the old place) and to another account (an upload). The message stays
// stored, once, back at its old place with its flag, and the server holds
// it there once, nowhere else.
TEST_F(c2s_dovecot, a_move_taken_back_on_its_way_keeps_the_message)
{
  struct case_t {
    std::string owner;
    std::string destination_user; // the owner's Archive when empty
  };
  std::string const pid = std::to_string(::getpid());
  std::vector<case_t> const cases = { { "back-within-" + pid, "" }, { "back-across-" + pid, "back-to-" + pid } };
  std::vector<std::string> users;
  for(case_t const& c : cases)
  {
    _server->add_user(c.owner, "correct horse");
    users.push_back(c.owner);
    _server->add_message(c.owner, "INBOX", message_text("keep-" + c.owner));
    _server->add_message(c.owner, "Archive", message_text("archived-" + c.owner));
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", c.owner, "Archive" }).has_value());
    if(!c.destination_user.empty())
    {
      _server->add_user(c.destination_user, "correct horse");
      users.push_back(c.destination_user);
    }
  }
  start(users, 2 * cases.size());
  std::vector<std::int32_t> ids;
  for(case_t const& c : cases)
  {
    ids.push_back(stored("keep-" + c.owner));
    database::coalesce_t const scope(*database, "flag");
    database->set_flag_state(ids.back(), "\\Flagged", true);
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 30s));

  for(std::size_t i = 0; i < cases.size(); ++i)
    move(ids[i], cases[i].destination_user.empty() ? url(cases[i].owner, "Archive") : url(cases[i].destination_user, "INBOX"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return imap->pending_ids.contains(id); }); }, 10s));
  {
    // Taken back as the controller takes back a move whose new copy is not
    // on a server yet: only the place changes.
    database::coalesce_t const scope(*database, "undo");
    for(std::size_t i = 0; i < cases.size(); ++i)
      database->set_source(ids[i], url(cases[i].owner, "INBOX"));
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
    << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";
  // A synchronisation of every mailbox afterwards finds each where it is.
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s));

  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    case_t const& c = cases[i];
    SCOPED_TRACE(c.owner);
    std::int32_t const id = ids[i];
    ASSERT_TRUE(database->msgs->contains(id) && !database->deleted_msgs->contains(id))
      << "the message the user took back was deleted";
    EXPECT_EQ(header(id, "#source"), url(c.owner, "INBOX"));
    EXPECT_NE(header(id, "#uid"), no_header_value);
    EXPECT_EQ(header(id, "#old-uid"), no_header_value);
    EXPECT_TRUE(database->get_flag_state(id, "\\Flagged"));
    std::vector<std::string> const inbox = on_server(c.owner, "INBOX");
    EXPECT_THAT(inbox, testing::ElementsAre(HasSubstr("keep-" + c.owner)));
    for(std::string const& line : inbox)
      EXPECT_THAT(line, HasSubstr("\\Flagged"));
    EXPECT_THAT(on_server(c.owner, "Archive"), testing::ElementsAre(HasSubstr("archived-" + c.owner)));
    if(!c.destination_user.empty())
      EXPECT_THAT(on_server(c.destination_user, "INBOX"), testing::IsEmpty());
  }
}

// A move to another account cut short: the copy at the old place carries
// \Deleted (the first half of its deletion went through, the expunge did
// not) and the store has no UID at the destination yet. The
// next look at the old mailbox reports that copy deleted: the deletion of a
// copy the message is leaving, not a wish for the message. It reaches the
// destination without \Deleted (where an expunge of deleted messages would
// erase it), with its other flags, and the old copy goes.
TEST_F(c2s_dovecot, a_move_whose_old_copy_is_marked_deleted_arrives_undeleted)
{
  std::string const ann = "half-deleted-" + std::to_string(::getpid());
  std::string const bob = "half-moved-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  _server->add_message(ann, "INBOX", message_text("moving"), "S");
  _server->add_message(ann, "INBOX", message_text("staying"));
  start({ ann, bob }, 2);
  std::int32_t const moving = stored("moving");
  imap_account_t* destination = nullptr;
  for(auto const& [key, account] : imap->accounts)
    if(account->get_server_url().find(bob) != std::string::npos)
      destination = static_cast<imap_account_t*>(account.get());
  ASSERT_TRUE(destination);

  destination->set_state("", "offline");
  move(moving, url(bob, "INBOX"));
  ASSERT_TRUE(_server->doveadm(
    { "flags", "add", "-u", ann, "\\Deleted", "mailbox", "INBOX", "header", "Message-ID", "<moving@example.org>" }));
  imap->synchronize(url(ann, "INBOX"), false, false);
  vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet(); }, 30s));
  EXPECT_FALSE(database->get_flag_state(moving, "\\Deleted")) << "the old copy's deletion reached the message";
  EXPECT_TRUE(database->get_flag_state(moving, "\\Seen"));

  destination->set_state("", "online");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
    << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";
  std::vector<std::string> const arrived = on_server(bob, "INBOX");
  ASSERT_THAT(arrived, testing::ElementsAre(HasSubstr("moving")));
  EXPECT_THAT(arrived[0], Not(HasSubstr("\\Deleted")));
  EXPECT_THAT(arrived[0], HasSubstr("\\Seen"));
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("staying")));
  EXPECT_EQ(header(moving, "#source"), url(bob, "INBOX"));
  EXPECT_NE(header(moving, "#uid"), no_header_value);
  EXPECT_FALSE(database->get_flag_state(moving, "\\Deleted"));
}

// A move within a server without MOVE: the message is copied to Archive,
// the copy it leaves in the INBOX is marked \Deleted, and the connection
// drops before the expunge (no retry). The user takes the move back: the
// message is that copy again, which must lose the mark. Taken over as the
// message's own \Deleted, it hid the message, and the next expunge of
// deleted messages (here another client's) erased a message the user kept.
TEST_F(c2s_dovecot, a_move_taken_back_after_its_old_copy_was_marked_leaves_no_mark)
{
  std::string const ann = new_user("marked-back-");
  _server->add_message(ann, "INBOX", message_text("keep-me"), "S");
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  fault_proxy_t proxy(_server->imap_port());
  proxy.hide({ "MOVE" }, {});
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; port = \""
    + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; maxNumberOfRetries = 0; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 2 && quiet(); }, 60s));
  std::int32_t const keep_me = stored("keep-me");
  std::string const inbox_uid = header(keep_me, "#uid");
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);

  proxy.cut(fault_proxy_t::direction_t::from_client, "UID EXPUNGE", 1, 0);
  move(keep_me, url(ann, "Archive"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return proxy.cuts() == 1; }, 30s));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet() && imap->pending_ids.empty(); }, 30s));
  ASSERT_EQ(header(keep_me, "#old-uid"), inbox_uid) << "the old copy stayed";
  std::string const archive_uid = header(keep_me, "#uid");
  ASSERT_NE(archive_uid, no_header_value) << "the copy was made";
  ASSERT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("\\Deleted"))) << "the deletion went half way";
  {
    // Taken back as the controller moves a message whose move is still
    // under way: the copy in Archive goes, the old place is kept.
    database::coalesce_t const scope(*database, "undo");
    imap->uid_values->update_message_location(1, keep_me, std::string(), 0, url(ann, "Archive"), 0,
      std::uint32_t(std::stoul(archive_uid)), true);
    imap->delete_uid_in_mailbox(url(ann, "Archive"), std::uint32_t(std::stoul(archive_uid)));
    database->clear_header(keep_me, "#uid");
    if(database->exists_header(keep_me, "#server-flags"))
      database->clear_header(keep_me, "#server-flags");
    database->set_source(keep_me, url(ann, "INBOX"));
  }
  account.retry_timer.reset();
  for(int round = 0; round != 2; ++round)
  {
    imap->synchronize_all();
    vez::dispatch::main_loop::pump_until([] { return false; }, 200ms);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
      << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";
  }
  EXPECT_FALSE(database->get_flag_state(keep_me, "\\Deleted")) << "the mark was taken over";
  EXPECT_TRUE(database->get_flag_state(keep_me, "\\Seen"));

  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "deleted" }).has_value());
  imap->synchronize_all();
  vez::dispatch::main_loop::pump_until([] { return false; }, 200ms);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s));
  ASSERT_TRUE(database->msgs->contains(keep_me) && !database->deleted_msgs->contains(keep_me)) << "the message was erased";
  EXPECT_EQ(header(keep_me, "#source"), url(ann, "INBOX"));
  EXPECT_EQ(header(keep_me, "#uid"), inbox_uid);
  EXPECT_EQ(header(keep_me, "#old-uid"), no_header_value);
  std::vector<std::string> const inbox = on_server(ann, "INBOX");
  ASSERT_THAT(inbox, testing::ElementsAre(HasSubstr("keep-me")));
  EXPECT_THAT(inbox[0], Not(HasSubstr("\\Deleted")));
  EXPECT_THAT(on_server(ann, "Archive"), testing::ElementsAre(HasSubstr("archived")));
}

// A move to another account: the other server stores the upload, but its
// answer is lost with the connection (no retry), and the user takes the move
// back before the upload was recognised there. The message is back in the
// INBOX it never left on the server; the copy the upload made is our own
// stray, not a message of the other account: it leaves that server instead
// of being stored beside the message as a second one.
TEST_F(c2s_dovecot, a_move_to_another_account_taken_back_after_its_answer_was_lost_leaves_no_copy_there)
{
  std::string const ann = "lost-answer-" + std::to_string(::getpid());
  std::string const bob = "lost-upload-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  _server->add_message(ann, "INBOX", message_text("keep-me"), "S");
  // Another copy of the same message the other account held before: not
  // ours to delete.
  _server->add_message(bob, "Archive", message_text("keep-me"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", bob, "Archive" }).has_value());
  fault_proxy_t proxy(_server->imap_port());
  ASSERT_NO_FATAL_FAILURE(open_accounts(source(ann, _server->imap_port(), 3) + " { serverURL = \"imap://" + bob
    + "@127.0.0.1\"; portSelection = manual; port = \"" + std::to_string(proxy.port())
    + "\"; requireSSL = :false; maxNumberOfConnections = 1; maxNumberOfRetries = 0; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 2 && quiet(); }, 60s));
  std::int32_t keep_me = 0;
  for(std::int32_t const id : database->msgs->current_set())
    if(header(id, "#source") == url(ann, "INBOX"))
      keep_me = id;
  ASSERT_NE(keep_me, 0);
  std::string const inbox_uid = header(keep_me, "#uid");
  imap_account_t* destination = nullptr;
  for(auto const& [key, account] : imap->accounts)
    if(account->get_server_url().find(bob) != std::string::npos)
      destination = static_cast<imap_account_t*>(account.get());
  ASSERT_TRUE(destination);

  proxy.cut(fault_proxy_t::direction_t::from_server, "Append completed", 1, 0);
  move(keep_me, url(bob, "INBOX"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return proxy.cuts() == 1; }, 30s));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return quiet() && !imap->pending_ids.contains(keep_me); }, 30s));
  ASSERT_EQ(header(keep_me, "#uid"), no_header_value) << "the answer was lost";
  ASSERT_EQ(on_server(bob, "INBOX").size(), 1u) << "the server stored the upload";
  {
    // Taken back as the controller takes back a move whose new copy is not
    // known on a server: only the place changes.
    database::coalesce_t const scope(*database, "undo");
    database->set_source(keep_me, url(ann, "INBOX"));
  }

  destination->retry_timer.reset();
  for(int round = 0; round != 2; ++round)
  {
    imap->synchronize_all();
    vez::dispatch::main_loop::pump_until([] { return false; }, 200ms);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
      << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";
  }

  std::vector<std::int32_t> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id) && header(id, "subject") == "keep-me")
      copies.push_back(id);
  EXPECT_EQ(copies.size(), 2u) << "the message and the other account's own copy, nothing more";
  EXPECT_TRUE(database->msgs->contains(keep_me) && !database->deleted_msgs->contains(keep_me));
  EXPECT_EQ(header(keep_me, "#source"), url(ann, "INBOX"));
  EXPECT_EQ(header(keep_me, "#uid"), inbox_uid);
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("keep-me")));
  EXPECT_THAT(on_server(bob, "INBOX"), testing::IsEmpty()) << "the stray copy stayed";
  EXPECT_THAT(on_server(bob, "Archive"), testing::ElementsAre(HasSubstr("keep-me")));
}

// The server moved a message (UID MOVE) but its answer was lost with the
// connection, and the user takes the move back (undo) before the retry has
// found the copy: the copy found is thrown away, the original went with the
// move. The message is stored once all the same, back in the INBOX with its
// flag, and the server holds it once, there.
TEST_F(c2s_dovecot, a_move_taken_back_while_its_lost_answer_is_looked_for_keeps_the_message)
{
  std::string const ann = new_user("answer-lost-");
  _server->add_message(ann, "INBOX", message_text("keep-me"), "F");
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  fault_proxy_t proxy(_server->imap_port());
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; port = \""
    + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 2 && quiet(); }, 60s));
  std::int32_t const keep_me = stored("keep-me");

  proxy.cut(fault_proxy_t::direction_t::from_server, "[COPYUID", 1, 0);
  move(keep_me, url(ann, "Archive"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return proxy.cuts() == 1; }, 30s));
  {
    database::coalesce_t const scope(*database, "undo");
    database->set_source(keep_me, url(ann, "INBOX"));
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
    << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";
  for(int round = 0; round != 2; ++round)
  {
    imap->synchronize_all();
    vez::dispatch::main_loop::pump_until([] { return false; }, 200ms);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s));
  }

  ASSERT_TRUE(database->msgs->contains(keep_me) && !database->deleted_msgs->contains(keep_me)) << "the message was deleted";
  EXPECT_EQ(header(keep_me, "#source"), url(ann, "INBOX"));
  EXPECT_NE(header(keep_me, "#uid"), no_header_value);
  EXPECT_TRUE(database->get_flag_state(keep_me, "\\Flagged"));
  std::vector<std::string> const inbox = on_server(ann, "INBOX");
  ASSERT_THAT(inbox, testing::ElementsAre(HasSubstr("keep-me")));
  EXPECT_THAT(inbox[0], HasSubstr("\\Flagged"));
  EXPECT_THAT(on_server(ann, "Archive"), testing::ElementsAre(HasSubstr("archived")));
  std::size_t copies = 0;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id) && header(id, "subject") == "keep-me")
      ++copies;
  EXPECT_EQ(copies, 1u);
}

// While the account is offline the user flags a message of Projects and one
// of Projects/Sub, deletes one and moves one out of Projects; meanwhile
// another client renames Projects to Done (Sub goes with it). The next list
// finds the mailboxes under their new names, the same ones (their
// UIDVALIDITY): the stored messages follow the rename, and the user's work
// reaches the renamed mailboxes. Deleted as gone and fetched again, they
// came back with the server's old flags, the moved-out message stayed in
// Done beside its new copy, and the deleted one came back. (Work planned
// before the list is the next test's.)
TEST_F(c2s_dovecot, local_work_survives_another_clients_rename_of_its_mailbox)
{
  std::string const ann = new_user("renamed-elsewhere-");
  for(char const* name : { "flag-me", "move-out", "drop-me", "plain" })
    _server->add_message(ann, "Projects", message_text(name));
  _server->add_message(ann, "Projects.Sub", message_text("sub-flag"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Elsewhere" }).has_value());
  for(char const* name : { "Projects", "Projects.Sub", "Elsewhere" })
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, name }).has_value()) << name << "\n" << _server->log();
  start({ ann }, 5);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "flag-me", "move-out", "drop-me", "plain", "sub-flag" })
    ids[name] = stored(name);

  account.set_state("", "offline");
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(ids["flag-me"], "\\Flagged", true);
    database->set_flag_state(ids["sub-flag"], "\\Answered", true);
    database->set_header(ids["drop-me"], "#imap-expunge", "yes");
  }
  move(ids["move-out"], url(ann, "Elsewhere"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "rename", "-s", "-u", ann, "Projects", "Done" }).has_value());
  account.set_state("", "online");

  auto done = [&] {
    return drained() && account.find_mailbox_dict("Done/Sub") && !account.find_mailbox_dict("Projects")
      && !account.find_mailbox_dict("Projects/Sub");
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(done, 90s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size()
    << " in flight";

  std::vector<std::string> const projects = on_server(ann, "Done");
  EXPECT_THAT(projects, testing::UnorderedElementsAre(HasSubstr("flag-me"), HasSubstr("plain")));
  for(std::string const& line : projects)
    if(line.find("flag-me") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("\\Flagged")) << "the flag change survived the rename";
  std::vector<std::string> const sub = on_server(ann, "Done.Sub");
  ASSERT_THAT(sub, testing::ElementsAre(HasSubstr("sub-flag")));
  EXPECT_THAT(sub[0], HasSubstr("\\Answered"));
  EXPECT_THAT(on_server(ann, "Elsewhere"), testing::ElementsAre(HasSubstr("move-out")));
  EXPECT_FALSE(exists_on_server(ann, "Projects"))
    << "Projects was made again";

  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
    { { "flag-me", "Done" }, { "plain", "Done" }, { "move-out", "Elsewhere" }, { "sub-flag", "Done/Sub" } }));
  EXPECT_TRUE(database->get_flag_state(ids["flag-me"], "\\Flagged"));
  EXPECT_TRUE(database->get_flag_state(ids["sub-flag"], "\\Answered"));
}

// The same rename, with work planned before the list's answer is read, as
// INBOX's work is when its IDLE ends for the list or its synchronisation
// beside the list at start ends first: a move out of Projects to INBOX, one
// from INBOX into Projects, a flag change in Projects. Sent at once, the
// copies selected Projects or were told TRYCREATE and made it again on the
// server; the list then had Projects still there under a new UIDVALIDITY and
// Done as a new mailbox, whose messages came again with the server's flags.
// Held until the list, the work goes to Done.
TEST_F(c2s_dovecot, work_planned_before_the_list_reaches_the_mailbox_another_client_renamed)
{
  std::string const ann = new_user("renamed-before-list-");
  for(char const* name : { "flag-me", "move-out", "plain" })
    _server->add_message(ann, "Projects", message_text(name));
  _server->add_message(ann, "INBOX", message_text("move-in"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Projects" }).has_value()) << _server->log();
  start({ ann }, 4);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "flag-me", "move-out", "plain", "move-in" })
    ids[name] = stored(name);

  account.set_state("", "offline");
  database->set_flag_state(ids["flag-me"], "\\Flagged", true);
  move(ids["move-out"], url(ann, "INBOX"));
  move(ids["move-in"], url(ann, "Projects"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "rename", "-s", "-u", ann, "Projects", "Done" }).has_value());
  account.set_state("", "online");
  // In this turn: the list's answer is read on this thread, after it.
  imap->synchronize(imap->candidates_query->current_set(), "planned before the list");

  auto done = [&] { return drained() && account.find_mailbox_dict("Done"); };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(done, 90s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size()
    << " in flight";

  EXPECT_FALSE(exists_on_server(ann, "Projects"))
    << "Projects was made again";
  EXPECT_EQ(account.find_mailbox_dict("Projects"), nullptr);
  std::vector<std::string> const done_there = on_server(ann, "Done");
  EXPECT_THAT(done_there, testing::UnorderedElementsAre(HasSubstr("flag-me"), HasSubstr("plain"), HasSubstr("move-in")));
  for(std::string const& line : done_there)
    if(line.find("flag-me") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("\\Flagged")) << "the flag change survived the rename";
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("move-out")));
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
    { { "flag-me", "Done" }, { "plain", "Done" }, { "move-in", "Done" }, { "move-out", "INBOX" } }));
  EXPECT_TRUE(database->get_flag_state(ids["flag-me"], "\\Flagged"));
}

// While the account is connected, each of its mailboxes polled every two
// seconds on two connections, another client renames Big, whose children
// hold a message each, to Moved. The polls meet the old names first and
// give them up as failed; the list the next look for mail asks for is not
// held behind the polls and follows the rename with the children: the same
// stored messages under the new names, none fetched again, none left
// failed, and no old name made again on the server.
TEST_F(c2s_dovecot, a_parent_another_client_renames_while_connected_is_followed_with_its_children)
{
  std::string const ann = new_user("renamed-parent-");
  constexpr int children = 100;
  std::vector<std::string> subjects{ "in-inbox", "in-big" };
  _server->add_message(ann, "INBOX", message_text("in-inbox"));
  _server->add_message(ann, "Big", message_text("in-big"));
  std::vector<std::string> subscribe{ "mailbox", "subscribe", "-u", ann, "Big" };
  for(int child = 0; child < children; ++child)
  {
    std::string const name = "C" + std::to_string(child);
    subjects.push_back("in-" + name);
    _server->add_message(ann, "Big." + name, message_text("in-" + name));
    subscribe.push_back("Big." + name);
  }
  ASSERT_TRUE(_server->doveadm(subscribe).has_value()) << _server->log();
  // Each mailbox polled every two seconds: while one synchronisation ends
  // another begins, as on an account of many mailboxes.
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; port = \""
    + std::to_string(_server->imap_port()) + "\"; maxNumberOfConnections = 2; synchronizationInterval = 2; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == subjects.size(); }, 60s))
    << "stored " << database->msgs->current_set().size() << " of " << subjects.size();
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::map<std::string, std::int32_t> ids;
  for(std::string const& subject : subjects)
    ids[subject] = stored(subject);

  // Until the polls are under way.
  vez::dispatch::main_loop::pump_until([] { return false; }, 3s);
  ASSERT_TRUE(_server->doveadm({ "mailbox", "rename", "-s", "-u", ann, "Big", "Moved" }).has_value());
  // The polls meet the old names first.
  vez::dispatch::main_loop::pump_until([] { return false; }, 4s);
  imap->synchronize_all();
  auto const followed = [&] {
    if(account.find_mailbox_dict("Big") || !account.find_mailbox_dict("Moved"))
      return false;
    for(int child = 0; child < children; ++child)
      if(!account.find_mailbox_dict("Moved/C" + std::to_string(child)))
        return false;
    return true;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(followed, 20s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size()
    << " in flight, " << account.waiting_actions.size() << " waiting, list waiting: "
    << account.waiting_actions.count("") << ", Moved known: " << (account.find_mailbox_dict("Moved") != nullptr)
    << ", Big known: " << (account.find_mailbox_dict("Big") != nullptr);

  EXPECT_FALSE(exists_on_server(ann, "Big")) << "Big was made again";
  for(int child = 0; child < children; ++child)
  {
    std::string const name = "Moved/C" + std::to_string(child);
    EXPECT_NE(string_entry(*account.find_mailbox_dict(name), "mailbox_state"), "failed") << name;
  }
  std::vector<placed_t> expected{ { "in-inbox", "INBOX" }, { "in-big", "Moved" } };
  std::vector<std::string> places;
  for(int child = 0; child < children; ++child)
    places.push_back("Moved/C" + std::to_string(child));
  for(int child = 0; child < children; ++child)
    expected.push_back({ subjects[std::size_t(child) + 2].c_str(), places[std::size_t(child)].c_str() });
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids, expected));
}

// Work held for the account's first list since it connected goes once the
// list is in, in each way a run starts from the saved state: one that asks
// for no list (the headless core changing a flag) gets one for the held
// work, which otherwise waited for a list nobody asked for and never
// reached the server; one that lists synchronises INBOX, known from the
// saved state, beside the list, and INBOX's work planned when that ends
// first still goes.
TEST_F(c2s_dovecot, work_held_for_the_list_goes_once_the_list_is_in)
{
  std::string const user = new_user("held-for-list-");
  struct round_t {
    char const* subject;
    bool lists;
  } const rounds[] = { { "no-list-asked", false }, { "inbox-beside-list", true } };
  for(round_t const& round : rounds)
    _server->add_message(user, "INBOX", message_text(round.subject));
  start({ user }, std::size(rounds));

  for(round_t const& round : rounds)
  {
    SCOPED_TRACE(round.subject);
    // As the run ends: everything on the disk, then the connections closed
    // (offline only here, so that no IDLE starts again).
    atomic_saving::atomic_saving_t saving(support);
    imap->save(saving);
    for(auto const& [key, account] : imap->accounts)
      account->save(saving);
    saving.commit();
    for(auto const& [key, account] : imap->accounts)
    {
      static_cast<imap_account_t&>(*account).set_state("", "offline");
      account->clear_waiting_actions();
      account->break_connections();
    }
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, 30s));
    imap->accounts.clear();
    imap.reset();
    ASSERT_NO_FATAL_FAILURE(open_accounts(source(user, _server->imap_port(), 3)));

    database->set_flag_state(stored(round.subject), "\\Flagged", true);
    if(round.lists)
      imap->synchronize_all();
    auto const flagged = [&] {
      for(std::string const& line : on_server(user, "INBOX"))
        if(line.find(round.subject) != std::string::npos)
          return line.find("\\Flagged") != std::string::npos;
      return false;
    };
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained() && flagged(); }, 60s))
      << "left: " << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size()
      << " in flight; on the server: " << testing::PrintToString(on_server(user, "INBOX"));
  }
}

// Gives the Maildir files of a mailbox whose text holds `marker` the
// modification time Dovecot reports as their INTERNALDATE.
void age_messages(dovecot_t const& server, std::string const& user, std::string const& mailbox,
  std::string const& marker, std::time_t when)
{
  std::size_t aged = 0;
  for(auto const& file : std::filesystem::directory_iterator(server.mailbox_path(user, mailbox) + "/cur"))
  {
    std::ifstream in(file.path());
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if(text.find(marker) == std::string::npos)
      continue;
    struct timeval const times[2] = { { when, 0 }, { when, 0 } };
    ASSERT_EQ(::utimes(file.path().c_str(), times), 0) << file.path();
    ++aged;
  }
  ASSERT_NE(aged, 0u) << marker;
}

// The same after a download window was set on the mailbox: the kept
// messages whose server copies are older than the window are found again
// (they keep their local work and get their new UIDs), while an old message
// without local work stays out of the store as the window wants.
TEST_F(c2s_dovecot, a_resynchronized_mailbox_finds_kept_messages_older_than_its_window)
{
  std::string const ann = new_user("resync-window-ann-");
  for(char const* name : { "old-flag", "old-out", "old-plain", "recent" })
    _server->add_message(ann, "Archive", message_text(name));
  std::time_t const year_ago = std::time(nullptr) - 400 * 86400;
  for(char const* name : { "old-flag", "old-out", "old-plain" })
    age_messages(*_server, ann, "Archive", std::string("Subject: ") + name + "\n", year_ago);
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  start({ ann }, 4);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);

  // The window comes after the messages did (narrowed by the user).
  (*account.get_mailbox_dict("Archive", true))["windowInDays"] = std::int32_t(30);
  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", ann, "--uid-validity", "4343", "Archive" }).has_value());
  std::int32_t const old_flag = stored("old-flag");
  std::int32_t const old_out = stored("old-out");
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(old_flag, "\\Flagged", true);
  }
  move(old_out, url(ann, "INBOX"));

  ASSERT_TRUE(resynchronized(account, "Archive", 4343)) << left(account, "Archive");

  std::vector<std::string> const archive = on_server(ann, "Archive");
  EXPECT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("old-flag"), HasSubstr("old-plain"), HasSubstr("recent")));
  for(std::string const& line : archive)
    if(line.find("old-flag") != std::string::npos)
      EXPECT_THAT(line, HasSubstr("\\Flagged")) << "the flag change survived";
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("old-out")));

  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_THAT(copies, testing::UnorderedElementsAre(testing::Pair("old-flag", 1), testing::Pair("old-out", 1),
                        testing::Pair("recent", 1)))
    << "kept messages found once; an old message without local work stays outside the window";
  ASSERT_TRUE(database->msgs->contains(old_flag) && !database->deleted_msgs->contains(old_flag));
  EXPECT_EQ(header(old_flag, "#source"), url(ann, "Archive"));
  EXPECT_TRUE(database->get_flag_state(old_flag, "\\Flagged"));
  EXPECT_EQ(header(old_out, "#source"), url(ann, "INBOX"));
  for(std::int32_t const id : { old_flag, old_out })
  {
    EXPECT_NE(header(id, "#uid"), no_header_value) << header(id, "subject");
    EXPECT_EQ(header(id, "#old-uid"), no_header_value) << header(id, "subject");
  }
}

} // namespace
// Tags named as people name them reach the server as their keywords, and
// the keywords another client sets in another case come back as the same
// tags; a name of emoji or atom specials only as the keyword spelling out
// its characters, a long one as a keyword short enough for the server to
// keep; a name that spells a keyword with a meaning of its own,
// or a system flag, as a keyword of the tag's own, and the keyword
// with the meaning another client sets is no tag. A keyword with a leading
// backslash that the user gave a tag (a flag no server knows) is left out
// of the STORE, the other tags of the same change go, and the message keeps
// it here.
TEST_F(c2s_dovecot, tags_with_any_name_reach_the_server_as_keywords_and_come_back_as_tags)
{
  std::string const user = new_user("c2s-tags-");
  for(char const* name : { "tag-me", "tagged-elsewhere" })
    _server->add_message(user, "INBOX", message_text(name));
  start({ user }, 2);

  struct case_t {
    char const* name;
    char const* keyword;
  } const cases[] = {
    { "Work Items", "WorkItems" },
    { "\xc3\x84rger (B\xc3\xbcro)", "rgerBro" },
    { "50% off*", "50off" },
    { "say \"hi\" {now}", "sayhinow}" },
    { "a]b\\c", "abc" },
    { "$Forwarded", "$Forwarded-2" },
    { "NonJunk", "NonJunk-2" },
    { "\\Answered", "Answered" },
    { "\xF0\x9F\x94\xA5", "U+1F525" },
    { "!!!", "!!!" },
    { "%*", "U+0025+002A" },
    { "\xE4\xBB\x95\xE4\xBA\x8B", "U+4ED5+4E8B" },
    { "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5", "U+1F525+1F525+1F525+1F525+1F525+1F525" },
    { "Projects for the quarterly review of the finance department", "Projectsforthequarterlyreviewofthefinanc" },
    { "Urgent flag", "\\Urgent" },
  };
  controller->add_columns(); // "##tags", as the core controller starts
  tags::manager_t& tags = *controller->get_tags_manager();
  for(case_t const& each : cases)
    tags.add_tag(each.name);
  tags.update(tags.count() - 1, { { "displayName", std::string("Urgent flag") }, { "serverKeyword", std::string("\\Urgent") } },
    false);
  std::int32_t const tag_me = stored("tag-me");
  {
    database::coalesce_t const scope(*database, "tags");
    for(case_t const& each : cases)
    {
      std::vector<std::string> const keywords = tags.get_keywords(each.name);
      ASSERT_EQ(keywords, std::vector<std::string>{ each.keyword }) << each.name;
      database->set_flag_state(tag_me, keywords.front(), true);
    }
  }
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 90s)) << "left: "
    << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";

  std::vector<std::string> const inbox = on_server(user, "INBOX");
  auto const line_of = [&](std::vector<std::string> const& lines, std::string const& subject) {
    for(std::string const& line : lines)
      if(line.find(subject) != std::string::npos)
        return line;
    return std::string();
  };
  std::string const tagged = line_of(inbox, "tag-me");
  for(case_t const& each : cases)
  {
    if(each.keyword[0] != '\\')
      EXPECT_THAT(tagged, HasSubstr(each.keyword)) << each.name;
  }
  EXPECT_THAT(tagged, Not(HasSubstr("Urgent")));
  std::string const tags_text = header(tag_me, "##tags");
  for(char const* keyword : { "WorkItems", "rgerBro", "50off", "sayhinow}", "abc", "$Forwarded-2", "NonJunk-2", "Answered" })
    EXPECT_THAT(tags_text, HasSubstr(keyword));
  std::vector<std::string> const tagged_words = text::split(tagged, " ");
  for(char const* meaning : { "$Forwarded", "NonJunk", "\\Answered" })
    EXPECT_THAT(tagged_words, Not(testing::Contains(meaning))) << tagged;
  // The flag the server cannot hold stays here, as a keyword of a server
  // that takes no new ones does, and nothing is left to send for it.
  EXPECT_THAT(tags_text, HasSubstr("\\Urgent"));
  EXPECT_EQ(header(tag_me, "#server-flags"), no_header_value);

  // Another client's spelling.
  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", user, "WORKITEMS $forwarded nonjunk-2 u+1f525 u+0025+002a", "mailbox", "INBOX", "subject",
    "tagged-elsewhere" }).has_value());
  std::int32_t const elsewhere = stored("tagged-elsewhere");
  imap->synchronize_all();
  bool const arrived = vez::dispatch::main_loop::pump_until([&] {
    return header(elsewhere, "##tags") != no_header_value && quiet();
  }, 60s);
  ASSERT_TRUE(arrived) << header(elsewhere, "#flags");
  std::vector<std::string> names;
  for(std::string const& keyword : text::split(header(elsewhere, "##tags"), " "))
    names.push_back(tags.get_tag_name(keyword));
  EXPECT_THAT(names, testing::ElementsAre("Work Items", "NonJunk", "\xF0\x9F\x94\xA5", "%*"));
  EXPECT_THAT(text::ascii_lowercase(header(elsewhere, "#flags")), HasSubstr("$forwarded")) << "forwarded, not tagged";
  EXPECT_THAT(header(tag_me, "##tags"), HasSubstr("\\Urgent")) << "after the next synchronisation";
  EXPECT_EQ(header(tag_me, "#server-flags"), no_header_value);
}

} // namespace ks::test

namespace ks::test {
namespace {

// A message whose body never came (a placeholder stands in for it) is
// moved out with the others to another account: its text cannot be
// uploaded, so its server copy is the only one, and the mailbox it is in
// stays on the server, with it, although deleting it was asked for.
// A server that refuses connections, as one that is down, while an import
// fills the inbox of an account that has not reached it yet (nothing has
// watched its host, so it counts as unreachable): each give-up waits for the
// retry timer instead of the next batch being tried at once, again and
// again. Once the server accepts, every upload goes to it once.
TEST_F(c2s_dovecot, uploads_to_a_refusing_server_wait_for_the_retry_timer_and_go_once_it_accepts)
{
  std::string const user = new_user("c2s-refused-");
  std::uint16_t const port = free_loopback_port();
  ASSERT_NE(port, 0);
  ASSERT_FALSE(accepts_connections(port));
  vez::defaults::set("LoggingEnabled", true);
  reset_account_log_settings_for_testing();
  struct log_settings_reset_t {
    ~log_settings_reset_t() { reset_account_log_settings_for_testing(); }
  } const log_settings_reset;
  ASSERT_NO_FATAL_FAILURE(open_accounts(source(user, port, 1)));
  ASSERT_EQ(imap->accounts.size(), 1u);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  // The first wait (it doubles from there); the timer is due on a whole
  // second of the clock, so after 2 to 3 s.
  account.retry_delay = 3;

  // Three batches' worth (an upload carries at most about 100 KB).
  constexpr int count = 250;
  {
    database::coalesce_t const scope(*database, "import");
    for(int i = 0; i < count; ++i)
    {
      stored_message(message_text("refused-" + std::to_string(i)) + std::string(1000, 'x') + "\n",
        { { "#source", url(user, "INBOX") }, { "#flags", "" } });
    }
  }
  auto failures = [&] {
    std::size_t found = 0;
    for(std::size_t i = 0; i < account.action_log.size(); ++i)
      found += account.action_log[i].second.find("Action failed: ") != std::string::npos ? 1 : 0;
    return found;
  };
  vez::dispatch::main_loop::pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(failures(), 1u) << "one attempt, then the retry timer";
  EXPECT_NE(account.retry_timer, nullptr);
  EXPECT_EQ(string_entry(account.state, "account_state"), "") << "the account stays online";

  // The server accepts on that port from now on (one connection at a
  // time, so the account uses one).
  fault_proxy_t const proxy(_server->imap_port(), port);
  ASSERT_EQ(proxy.port(), port);
  auto uploaded = [&] {
    for(std::int32_t const id : database->msgs->current_set())
      if(!database->exists_header(id, "#uid"))
        return false;
    return true;
  };
  bool const done = vez::dispatch::main_loop::pump_until([&] { return uploaded() && drained(); }, 90s);
  auto log = [&] {
    std::string text;
    for(std::size_t i = 0; i < account.action_log.size(); ++i)
      text += account.action_log[i].second + "\n";
    return text;
  };
  ASSERT_TRUE(done) << "left: " << imap->candidates_query->current_set().size() << " candidates, "
                    << imap->pending_ids.size() << " in flight\n" << log();
  std::map<int, int> copies; // message number -> copies on the server
  for(std::string const& line : on_server(user, "INBOX"))
  {
    std::size_t const at = line.find("refused-");
    ASSERT_NE(at, std::string::npos) << line;
    ++copies[std::atoi(line.c_str() + at + 8)];
  }
  EXPECT_EQ(copies.size(), std::size_t(count));
  for(auto const& [number, copies_of] : copies)
    EXPECT_EQ(copies_of, 1) << "refused-" << number;
}

// The record of what goes up cannot be written (here a folder stands where
// the file goes; a full disk does the same): no APPEND goes out, since a
// message the server took before a crash would go up again after it. Once
// the record can be written, the uploads go, each message once.
TEST_F(c2s_dovecot, uploads_whose_record_cannot_be_written_wait_and_go_once_it_can)
{
  std::string const user = new_user("c2s-unrecorded-");
  start({ user }, 0);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  account.retry_delay = 2;
  std::string const record = account.sent_uploads().file();
  path::remove(record);
  ASSERT_TRUE(std::filesystem::create_directories(record));

  constexpr int count = 3;
  test::stderr_capture_t capture;
  {
    database::coalesce_t const scope(*database, "import");
    for(int i = 0; i < count; ++i)
    {
      stored_message(message_text("unrecorded-" + std::to_string(i)),
        { { "#source", url(user, "INBOX") }, { "#flags", "" } });
    }
  }
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return capture.text().find("Error: The record of sent uploads could not be written") != std::string::npos; },
    10s));
  vez::dispatch::main_loop::pump_until([] { return false; }, 500ms);
  EXPECT_THAT(on_server(user, "INBOX"), testing::IsEmpty());

  ASSERT_TRUE(std::filesystem::remove(record));
  auto uploaded = [&] {
    for(std::int32_t const id : database->msgs->current_set())
      if(!database->exists_header(id, "#uid"))
        return false;
    return true;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return uploaded() && drained(); }, 60s))
    << capture.text();
  std::vector<std::string> const lines = on_server(user, "INBOX");
  EXPECT_EQ(lines.size(), std::size_t(count));
  for(int i = 0; i < count; ++i)
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                [&](std::string const& line) { return line.ends_with("unrecorded-" + std::to_string(i)); }),
      1)
      << "unrecorded-" << i;
  std::string const written = path::content(record);
  for(std::int32_t const id : database->msgs->current_set())
    EXPECT_THAT(written, HasSubstr(std::to_string(id) + "\n"));
}

// An offline account keeps no connection to the server open, whether it was
// stopped until the user takes it online (here: no password is stored for
// it) or the user took it offline: nothing runs on one until then.
TEST_F(c2s_dovecot, an_offline_account_keeps_no_connection_open)
{
  std::string const user = new_user("c2s-no-password-");
  set_password_requester([](password_request_t const&, password_reply_t reply) {
    reply(std::string(), "No password is stored in the keyring.");
  });
  test::stderr_capture_t const capture;
  ASSERT_NO_FATAL_FAILURE(open_accounts(source(user, _server->imap_port(), 3)));
  ASSERT_EQ(imap->accounts.size(), 1u);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return string_entry(account.state, "account_state") == "offline"; }, 20s))
    << capture.text();
  EXPECT_THAT(capture.text(), HasSubstr("Error: No password is stored in the keyring (account "));
  auto open_connections = [&] {
    std::size_t open = account.active_connections.size();
    for(std::shared_ptr<connection_t> const& connection : account.inactive_connections)
      open += connection->is_connected() ? 1 : 0;
    return open;
  };
  // Well within the keep-alive (120 s) they waited for before; a loaded
  // sanitizer build takes seconds to end an IDLE.
  auto constexpr closing_bound = 20s;
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return open_connections() == 0; }, closing_bound))
    << open_connections() << " connections still open";

  // With the password, online: the inbox idles; then offline by choice.
  set_password_requester([](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  account.set_state(std::string(), "online");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return account.arbiter->get_number_of_active_connections(account.get_server_url(), true) > 0 && quiet(); }, 30s));
  ASSERT_GT(open_connections(), 0u);
  account.set_state(std::string(), "offline");
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return open_connections() == 0; }, closing_bound))
    << open_connections() << " connections still open after going offline";
}

TEST_F(c2s_dovecot, a_mailbox_keeps_a_message_whose_body_never_came)
{
  std::string const ann = "unfetched-ann-" + std::to_string(::getpid());
  std::string const bob = "unfetched-bob-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  for(char const* name : { "whole", "body-never-came" })
    _server->add_message(ann, "Projects", message_text(name));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Projects" }).has_value());
  start({ ann, bob }, 2);

  std::int32_t const whole = stored("whole");
  std::int32_t const unfetched = stored("body-never-came");
  {
    database::coalesce_t const scope(*database, "fetch failed");
    database->set_header(unfetched, "#dummy-message", "yes");
  }
  move(whole, url(bob, "Projects"));
  move(unfetched, url(bob, "Projects"));
  EXPECT_TRUE(imap->delete_mailbox(url(ann, "Projects")));

  // The placeholder stays a candidate: it is never uploaded, and never given up.
  auto const settled = [&] {
    return imap->candidates_query->current_set() == id_set_t{ unfetched } && imap->pending_ids.empty() && quiet()
      && header(whole, "#old-uid") == no_header_value;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 90s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates";
  // A few more turns give a deletion that would wrongly follow its chance.
  vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
  EXPECT_THAT(on_server(bob, "Projects"), testing::ElementsAre(HasSubstr("whole")));
  EXPECT_THAT(on_server(ann, "Projects"), testing::ElementsAre(HasSubstr("body-never-came")));
  EXPECT_TRUE(imap->is_deleted(url(ann, "Projects"))) << "still asked for, once nothing is lost by it";
  EXPECT_EQ(header(unfetched, "#old-source"), url(ann, "Projects"));
  EXPECT_NE(header(unfetched, "#old-uid"), no_header_value) << "its only server copy is still known";
}

// A delivered message whose sender wrote the placeholder header is uploaded
// where it is moved like any other: only the program's own placeholders are
// held back.
TEST_F(c2s_dovecot, a_placeholder_header_from_the_sender_does_not_hold_back_an_upload)
{
  std::string const ann = "marker-ann-" + std::to_string(::getpid());
  std::string const bob = "marker-bob-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  _server->add_message(ann, "Projects", "X-Kestrion-Dummy-Message: full\n" + message_text("offer"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Projects" }).has_value());
  start({ ann, bob }, 1);

  std::int32_t const offer = stored("offer");
  move(offer, url(bob, "Projects"));
  auto const settled = [&] { return imap->candidates_query->current_set().empty() && imap->pending_ids.empty() && quiet(); };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 90s))
    << "left: " << imap->candidates_query->current_set().size() << " candidates";
  EXPECT_THAT(on_server(bob, "Projects"), testing::ElementsAre(HasSubstr("subject=offer")));
  EXPECT_EQ(header(offer, "#source"), url(bob, "Projects"));
  EXPECT_NE(header(offer, "#uid"), no_header_value);
}

// A long time offline while another client works on the same mailboxes:
// each of the user's changes meets the other client's, and each pair ends
// once, with the work drained. A flag change on a message deleted elsewhere
// ends with the message gone (no resurrection); a move of a message deleted
// elsewhere from its old place still files the user's copy where it was
// moved to, once; a message moved into a mailbox deleted elsewhere is kept
// once, here and on the server; a move followed by a flag change keeps the
// flag on the moved message.
TEST_F(c2s_dovecot, offline_work_meets_another_clients_changes_and_ends_once)
{
  std::string const ann = new_user("offline-conflicts-");
  for(char const* name : { "flagged-gone", "moved-gone", "into-deleted", "move-then-flag", "plain" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Doomed", message_text("doomed-resident"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Archive" }).has_value());
  for(char const* name : { "Archive", "Doomed" })
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, name }).has_value()) << name;
  start({ ann }, 6);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "flagged-gone", "moved-gone", "into-deleted", "move-then-flag", "plain" })
    ids[name] = stored(name);

  account.set_state("", "offline");
  database->set_flag_state(ids["flagged-gone"], "\\Flagged", true);
  move(ids["moved-gone"], url(ann, "Archive"));
  move(ids["into-deleted"], url(ann, "Doomed"));
  move(ids["move-then-flag"], url(ann, "Archive"));
  database->set_flag_state(ids["move-then-flag"], "\\Flagged", true);
  for(char const* name : { "flagged-gone", "moved-gone" })
    ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "header", "Subject", name }).has_value());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "delete", "-u", ann, "Doomed" }).has_value()) << _server->log();
  account.set_state("", "online");

  auto settled = [&] {
    return drained() && account.find_mailbox_dict("Doomed") == nullptr
      && !database->msgs->contains(ids["flagged-gone"]);
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 90s)) << left(account, "INBOX");
  // A few more turns give a retry that would loop its chance.
  vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
  ASSERT_TRUE(drained()) << left(account, "INBOX");

  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_EQ(copies.count("flagged-gone"), 0u) << "deleted elsewhere, came back";
  EXPECT_EQ(copies["moved-gone"], 1);
  EXPECT_EQ(copies["into-deleted"], 1) << "moved into a mailbox deleted elsewhere";
  EXPECT_EQ(copies["move-then-flag"], 1);
  EXPECT_EQ(copies["plain"], 1);

  std::vector<std::string> server_lines;
  for(char const* mailbox : { "INBOX", "Archive", "Doomed" })
    if(exists_on_server(ann, mailbox))
      for(std::string const& line : on_server(ann, mailbox))
        server_lines.push_back(std::string(mailbox) + ": " + line);
  auto count_on_server = [&](std::string const& subject) {
    return std::count_if(server_lines.begin(), server_lines.end(),
      [&](std::string const& line) { return line.find(subject) != std::string::npos; });
  };
  EXPECT_EQ(count_on_server("flagged-gone"), 0);
  EXPECT_EQ(count_on_server("into-deleted"), 1) << testing::PrintToString(server_lines);
  EXPECT_EQ(count_on_server("plain"), 1);
  EXPECT_THAT(on_server(ann, "Archive"), testing::UnorderedElementsAre(
    testing::AllOf(HasSubstr("move-then-flag"), HasSubstr("\\Flagged")), HasSubstr("moved-gone")));

  std::int32_t const kept = stored("into-deleted");
  EXPECT_NE(header(kept, "#uid"), no_header_value) << header(kept, "#source");
  EXPECT_EQ(header(kept, "#old-uid"), no_header_value);
  EXPECT_EQ(header(ids["move-then-flag"], "#source"), url(ann, "Archive"));
  EXPECT_EQ(header(ids["moved-gone"], "#source"), url(ann, "Archive"));
  EXPECT_NE(header(ids["moved-gone"], "#uid"), no_header_value);
  EXPECT_EQ(header(ids["moved-gone"], "#old-uid"), no_header_value);
  EXPECT_TRUE(database->get_flag_state(ids["move-then-flag"], "\\Flagged"));
}

// Mailbox work done offline, kept across a restart of the program while
// still offline: a mailbox made and a message moved into it, a mailbox
// renamed and a message moved into it while its rename waits, an empty mailbox
// deleted, a flag changed. Back online, all of it reaches the server once,
// each move after the change of mailbox it depends on.
TEST_F(c2s_dovecot, mailbox_work_done_offline_survives_a_restart_and_goes_in_order)
{
  std::string const ann = new_user("offline-mailboxes-");
  for(char const* name : { "into-fresh", "into-renamed", "flag-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Projects", message_text("resident"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Old" }).has_value());
  for(char const* name : { "Projects", "Old" })
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, name }).has_value()) << name;
  start({ ann }, 4);
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "into-fresh", "into-renamed", "flag-me", "resident" })
    ids[name] = stored(name);

  {
    auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
    account.set_state("", "offline");
    ASSERT_EQ(account.create_mailbox("Fresh", false), "Fresh");
    ASSERT_EQ(account.create_mailbox("Empty", false), "Empty");
    ASSERT_TRUE(account.rename_mailbox("Projects", "Done"));
    ASSERT_TRUE(imap->delete_mailbox(url(ann, "Old")));
  }
  move(ids["into-fresh"], url(ann, "Fresh"));
  move(ids["into-renamed"], url(ann, "Projects"));
  database->set_flag_state(ids["flag-me"], "\\Flagged", true);
  vez::dispatch::main_loop::pump_until([] { return false; }, 1s);
  ASSERT_TRUE(exists_on_server(ann, "Old"))
    << "an offline account changed the server";

  // The program ends and starts again, offline.
  {
    atomic_saving::atomic_saving_t saving(support);
    imap->save(saving);
    for(auto const& [key, account] : imap->accounts)
      account->save(saving);
    saving.commit();
    for(auto const& [key, account] : imap->accounts)
    {
      account->clear_waiting_actions();
      account->break_connections();
    }
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return connection::pending_callbacks().empty(); }, 30s));
    imap->accounts.clear();
    imap.reset();
  }
  ASSERT_NO_FATAL_FAILURE(open_accounts(source(ann, _server->imap_port(), 3)));
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  EXPECT_EQ(string_entry(account.state, "account_state"), "offline");
  EXPECT_NE(account.find_mailbox_dict("Fresh"), nullptr) << "forgotten by the restart";
  ASSERT_NE(account.find_mailbox_dict("Projects"), nullptr);
  EXPECT_EQ(string_entry(*account.find_mailbox_dict("Projects"), "new_mailbox_name"), "Done")
    << "the rename forgotten by the restart";
  imap->synchronize_all();
  account.set_state("", "online");

  auto done = [&] {
    return drained() && !account.find_mailbox_dict("Projects") && !account.find_mailbox_dict("Old")
      && account.find_mailbox_dict("Done")
      && account.find_mailbox_dict("Fresh") && !plist::get_boolean(*account.find_mailbox_dict("Fresh"), "create", false);
  };
  auto known = [&] {
    std::string names;
    for(char const* name : { "Projects", "Old", "Fresh", "Empty", "Done" })
      if(plist::dictionary_t const* dict = account.find_mailbox_dict(name))
        names += std::string(" ") + name + (plist::get_boolean(*dict, "create", false) ? " (to make)" : "")
          + (plist::get_boolean(*dict, "delete", false) ? " (to delete)" : "");
    return names;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(done, 60s)) << left(account, "INBOX") << "; known:" << known();

  EXPECT_THAT(on_server(ann, "Fresh"), testing::ElementsAre(HasSubstr("into-fresh")));
  EXPECT_TRUE(exists_on_server(ann, "Empty"))
    << "a mailbox made offline never reached the server";
  EXPECT_THAT(on_server(ann, "Done"), testing::UnorderedElementsAre(HasSubstr("into-renamed"), HasSubstr("resident")));
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(testing::AllOf(HasSubstr("flag-me"), HasSubstr("\\Flagged"))));
  for(char const* name : { "Projects", "Old" })
    EXPECT_FALSE(exists_on_server(ann, name)) << name << " still there";
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
    { { "into-fresh", "Fresh" }, { "into-renamed", "Done" }, { "flag-me", "INBOX" }, { "resident", "Done" } }));
  EXPECT_TRUE(database->get_flag_state(ids["flag-me"], "\\Flagged"));
}

// The user renames a mailbox offline; meanwhile another client makes a
// mailbox of the new name. Back online the server refuses the rename with
// nobody to answer the question about it: the rename waits for the next
// list instead of being sent again each time the account has nothing else
// to do (a thousand refusals in a few seconds), and the rest of the work
// goes on.
TEST_F(c2s_dovecot, a_rename_refused_because_the_name_was_taken_elsewhere_is_not_sent_again_and_again)
{
  std::string const ann = new_user("rename-taken-");
  _server->add_message(ann, "Projects", message_text("resident"));
  _server->add_message(ann, "INBOX", message_text("flag-me"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Projects" }).has_value());
  start({ ann }, 2);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::int32_t const flag_me = stored("flag-me");

  account.set_state("", "offline");
  ASSERT_TRUE(account.rename_mailbox("Projects", "Done"));
  database->set_flag_state(flag_me, "\\Flagged", true);
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Done" }).has_value());
  test::stderr_capture_t const capture;
  account.set_state("", "online");

  auto refusals = [&] {
    std::string const text = capture.text();
    std::size_t count = 0;
    for(std::size_t at = text.find("RENAME Projects Done"); at != std::string::npos; at = text.find("RENAME Projects Done", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return refusals() > 0 && drained(); }, 60s))
    << left(account, "Projects") << "\n" << capture.text();
  // Turns enough for the account to go round many times.
  vez::dispatch::main_loop::pump_until([] { return false; }, 3s);
  EXPECT_LE(refusals(), 3u) << "the refused rename was sent again and again";
  EXPECT_TRUE(drained()) << left(account, "Projects");

  EXPECT_THAT(on_server(ann, "Projects"), testing::ElementsAre(HasSubstr("resident")));
  EXPECT_THAT(on_server(ann, "Done"), testing::IsEmpty());
  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(testing::AllOf(HasSubstr("flag-me"), HasSubstr("\\Flagged"))));
  plist::dictionary_t const* projects = account.find_mailbox_dict("Projects");
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(string_entry(*projects, "new_mailbox_name"), "Done") << "the user's rename is kept for the user to decide";
  EXPECT_EQ(header(stored("resident"), "#source"), url(ann, "Projects"));
}

// Ann renames a mailbox to a name another client has just taken: the server
// refuses and her account asks what to do. The user is away and answers a
// while later; meanwhile mail delivered to Bob, another account, arrives as
// it would without the question, and then the answer (Cancel Rename) has
// the effect it has at once. A dialog that held the core's queue until its
// answer is played by a service that turns the main loop in a mode of its
// own while the user reads, as the program's dialog does.
TEST_F(c2s_dovecot, a_question_of_one_account_leaves_the_other_accounts_mail_coming)
{
  std::string const ann = new_user("asking-ann-");
  std::string const bob = new_user("fetching-bob-");
  _server->add_message(ann, "Projects", message_text("resident"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Projects" }).has_value());
  _server->add_message(bob, "INBOX", message_text("before"));
  start({ ann, bob }, 2);
  auto& asking = static_cast<imap_account_t&>(*imap->accounts.at(ann + "@127.0.0.1"));
  auto const meanwhile_arrived = [&] {
    for(std::int32_t const id : database->msgs->current_set())
      if(header(id, "subject") == "meanwhile" && header(id, "#source") == url(bob, "INBOX"))
        return true;
    return false;
  };

  std::vector<std::string> asked;
  std::function<void(vez::alert::answer_t)> answer_later;
  std::optional<bool> arrived_while_held;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    asked.push_back(request.header);
    _server->add_message(bob, "INBOX", message_text("meanwhile"));
    if(request.answer_later)
    {
      answer_later = request.answer_later;
      return vez::alert::pending;
    }
    auto const until = std::chrono::steady_clock::now() + 8s;
    while(std::chrono::steady_clock::now() < until && !meanwhile_arrived())
      vez::dispatch::main_loop::run_once(10ms, "test.user-reading");
    arrived_while_held = meanwhile_arrived();
    return vez::alert::third_button;
  });
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Done" }).has_value());
  ASSERT_TRUE(asking.rename_mailbox("Projects", "Done"));
  bool const came = vez::dispatch::main_loop::pump_until([&] { return !asked.empty(); }, 30s);
  ASSERT_TRUE(came) << debug_log();
  EXPECT_EQ(asked, (std::vector<std::string>{ "Unexpected reply from IMAP server" }));
  EXPECT_FALSE(arrived_while_held.has_value()) << "the question held the main loop until its answer; Bob's mail "
                                               << (arrived_while_held.value_or(false) ? "came" : "did not come") << " meanwhile";
  if(answer_later)
  {
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until(meanwhile_arrived, 60s)) << "Bob's mail while Ann's question is up";
    plist::dictionary_t const* waiting = asking.find_mailbox_dict("Projects");
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(string_entry(*waiting, "new_mailbox_name"), "Done") << "nothing decided before the answer";
    vez::dispatch::main_queue().async([&] { answer_later({ vez::alert::third_button, 0 }); });
  }
  plist::dictionary_t const* projects = nullptr;
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] {
    projects = asking.find_mailbox_dict("Projects");
    return projects && string_entry(*projects, "new_mailbox_name").empty() && drained();
  }, 60s)) << "the rename cancelled" << debug_log();
  vez::alert::set_service(previous);
  EXPECT_EQ(asked.size(), 1u) << "asked once";
  EXPECT_THAT(on_server(ann, "Projects"), testing::ElementsAre(HasSubstr("resident")));
  EXPECT_THAT(on_server(ann, "Done"), testing::IsEmpty());
  EXPECT_EQ(header(stored("resident"), "#source"), url(ann, "Projects"));
  EXPECT_TRUE(meanwhile_arrived());
}

// The user deletes an empty mailbox offline; meanwhile another client files
// a message there. Back online the mail the user never saw is not deleted
// with the mailbox: it stays on the server, and arrives here.
TEST_F(c2s_dovecot, a_mailbox_deleted_offline_keeps_what_another_client_filed_there_meanwhile)
{
  std::string const ann = new_user("deleted-offline-");
  _server->add_message(ann, "INBOX", message_text("plain"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Old" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Old" }).has_value());
  start({ ann }, 1);
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);

  account.set_state("", "offline");
  ASSERT_TRUE(imap->delete_mailbox(url(ann, "Old")));
  _server->add_message(ann, "Old", message_text("filed-meanwhile"));
  account.set_state("", "online");

  auto settled = [&] {
    for(std::int32_t const id : database->msgs->current_set())
      if(header(id, "subject") == "filed-meanwhile")
        return drained();
    return false;
  };
  bool const done = vez::dispatch::main_loop::pump_until(settled, 60s);
  EXPECT_THAT(on_server(ann, "Old"), testing::ElementsAre(HasSubstr("filed-meanwhile")))
    << "another client's message deleted with the mailbox";
  ASSERT_TRUE(done) << left(account, "Old");
  EXPECT_EQ(header(stored("filed-meanwhile"), "#source"), url(ann, "Old"));
}

// A move to another account made offline, whose old copy another client
// expunged meanwhile, and a flag change on a message another client moved
// to another mailbox: the moved message reaches the other account once from
// its copy here, and neither the old place nor the planner is left waiting.
TEST_F(c2s_dovecot, offline_work_on_messages_another_client_took_away_ends_without_a_loop)
{
  std::string const ann = "taken-away-ann-" + std::to_string(::getpid());
  std::string const bob = "taken-away-bob-" + std::to_string(::getpid());
  _server->add_user(ann, "correct horse");
  _server->add_user(bob, "correct horse");
  for(char const* name : { "give-me", "flag-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", ann, "Archive" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  start({ ann, bob }, 2);
  std::int32_t const give_me = stored("give-me");
  std::int32_t const flag_me = stored("flag-me");

  for(auto const& [key, account] : imap->accounts)
    static_cast<imap_account_t&>(*account).set_state("", "offline");
  move(give_me, url(bob, "INBOX"));
  database->set_flag_state(flag_me, "\\Flagged", true);
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "header", "Subject", "give-me" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "move", "-u", ann, "Archive", "mailbox", "INBOX", "header", "Subject", "flag-me" }).has_value());
  for(auto const& [key, account] : imap->accounts)
    static_cast<imap_account_t&>(*account).set_state("", "online");

  auto settled = [&] {
    if(!drained())
      return false;
    for(std::int32_t const id : database->msgs->current_set())
      if(header(id, "subject") == "flag-me" && header(id, "#source") == url(ann, "Archive"))
        return header(give_me, "#old-uid") == no_header_value;
    return false;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(settled, 60s)) << "left: "
    << imap->candidates_query->current_set().size() << " candidates, " << imap->pending_ids.size() << " in flight";
  vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
  EXPECT_TRUE(drained());
  EXPECT_THAT(on_server(bob, "INBOX"), testing::ElementsAre(HasSubstr("give-me")));
  EXPECT_THAT(on_server(ann, "INBOX"), testing::IsEmpty());
  EXPECT_THAT(on_server(ann, "Archive"), testing::ElementsAre(HasSubstr("flag-me")));
  EXPECT_EQ(header(give_me, "#source"), url(bob, "INBOX"));
  EXPECT_NE(header(give_me, "#uid"), no_header_value);
  std::map<std::string, int> copies;
  for(std::int32_t const id : database->msgs->current_set())
    if(!database->deleted_msgs->contains(id))
      ++copies[header(id, "subject")];
  EXPECT_THAT(copies, testing::UnorderedElementsAre(testing::Pair("give-me", 1), testing::Pair("flag-me", 1)));
}

// A mailbox made offline, with a message moved into it, whose creation's
// answer is lost with the connection once the account is back: the mailbox
// is there once on the server, with the message once, and nothing waits.
TEST_F(c2s_dovecot, a_mailbox_made_offline_whose_creation_answer_is_lost_holds_its_message_once)
{
  std::string const ann = new_user("create-lost-");
  _server->add_message(ann, "INBOX", message_text("file-me"));
  fault_proxy_t proxy(_server->imap_port());
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; port = \""
    + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 1 && quiet(); }, 60s));
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::map<std::string, std::int32_t> ids{ { "file-me", stored("file-me") } };

  account.set_state("", "offline");
  ASSERT_EQ(account.create_mailbox("Fresh", false), "Fresh");
  move(ids["file-me"], url(ann, "Fresh"));
  proxy.cut(fault_proxy_t::direction_t::from_server, "OK Create completed", 1, 0);
  account.set_state("", "online");

  auto done = [&] {
    plist::dictionary_t const* fresh = account.find_mailbox_dict("Fresh");
    return drained() && fresh && !plist::get_boolean(*fresh, "create", false);
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(done, 60s)) << left(account, "Fresh") << "; cuts: " << proxy.cuts();
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_THAT(on_server(ann, "Fresh"), testing::ElementsAre(HasSubstr("file-me")));
  EXPECT_THAT(on_server(ann, "INBOX"), testing::IsEmpty());
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids, { { "file-me", "Fresh" } }));
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// Dovecot keeps keywords of up to 50 characters and answers a longer one
// with NO [CANNOT]. A tag of 60 characters, set with \Seen and another tag
// on a stored message and carried by a new one, must hold back neither the
// rest of the change nor the upload: the mailbox learns that it refuses the
// tag, which stays on both messages here, the user is told once, and the
// next synchronisation neither takes it off nor sends it again.
TEST_F(c2s_dovecot, a_keyword_the_mailbox_refuses_stays_here_and_holds_back_nothing)
{
  std::string const user = new_user("c2s-long-");
  _server->add_message(user, "INBOX", message_text("tag-me"));
  _server->add_message(user, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", user, "Archive" }).has_value());
  start({ user }, 2);
  std::vector<vez::alert::request_t> alerts;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    alerts.push_back(request);
    return vez::alert::first_button;
  });

  std::string const long_keyword = "Quarterly-" + std::string(50, 'r');
  ASSERT_EQ(long_keyword.size(), 60u);
  std::int32_t const tag_me = stored("tag-me");
  std::int32_t const upload = tag_and_add_upload(user, tag_me, { "\\Seen", long_keyword, "Work" });
  bool const done = vez::dispatch::main_loop::pump_until([&] { return drained(); }, 90s);
  vez::alert::set_service(previous);
  ASSERT_TRUE(done) << "left: " << imap->candidates_query->current_set().size() << " candidates, "
                    << imap->pending_ids.size() << " in flight";

  ASSERT_NO_FATAL_FAILURE(expect_tagged_on_server(user, "Work", "Quarterly"));
  imap_account_t& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  plist::dictionary_t const* entry = account.find_mailbox_dict("INBOX");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(string_entry(*entry, "refused_keywords"), long_keyword);
  ASSERT_EQ(alerts.size(), 1u) << "told once";
  EXPECT_THAT(alerts[0].message, HasSubstr(long_keyword));
  EXPECT_FALSE(alerts[0].waits_for_answer) << "the account's work goes on while the note is up";
  EXPECT_NE(header(upload, "#uid"), no_header_value);
  for(std::int32_t const id : { tag_me, upload })
  {
    EXPECT_THAT(header(id, "#flags"), HasSubstr(long_keyword)) << id;
    EXPECT_EQ(header(id, "#server-flags"), no_header_value) << id;
  }

  // The next synchronisation keeps the tag here and sends nothing for it.
  alerts.clear();
  vez::alert::service_t const again = vez::alert::set_service([&](vez::alert::request_t const& request) {
    alerts.push_back(request);
    return vez::alert::first_button;
  });
  imap->synchronize_all();
  bool const synchronized = vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s);
  vez::alert::set_service(again);
  ASSERT_TRUE(synchronized);
  EXPECT_TRUE(alerts.empty());
  for(std::int32_t const id : { tag_me, upload })
  {
    EXPECT_THAT(header(id, "#flags"), HasSubstr(long_keyword)) << id;
    EXPECT_EQ(header(id, "#server-flags"), no_header_value) << id;
  }
  EXPECT_TRUE(imap->candidates_query->current_set().empty());

  // Moved to another mailbox, the message keeps the tag there too: that
  // mailbox is offered it, refuses it as well, and the user is not told
  // again.
  move(tag_me, url(user, "Archive"));
  vez::alert::service_t const moved = vez::alert::set_service([&](vez::alert::request_t const& request) {
    alerts.push_back(request);
    return vez::alert::first_button;
  });
  bool const arrived = vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s);
  account.synchronize_mailbox("Archive", false, false); // all of its flags read again
  bool const settled = arrived && vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s);
  vez::alert::set_service(moved);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(alerts.empty());
  std::vector<std::string> const archive = on_server(user, "Archive");
  ASSERT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("tag-me")));
  for(std::string const& line : archive)
    if(line.find("tag-me") != std::string::npos)
    {
      EXPECT_THAT(line, HasSubstr("\\Seen"));
      EXPECT_THAT(line, HasSubstr("Work"));
    }
  EXPECT_EQ(header(tag_me, "#source"), url(user, "Archive"));
  EXPECT_THAT(header(tag_me, "#flags"), HasSubstr(long_keyword));
  EXPECT_EQ(header(tag_me, "#server-flags"), no_header_value);
  plist::dictionary_t const* archive_entry = account.find_mailbox_dict("Archive");
  ASSERT_NE(archive_entry, nullptr);
  EXPECT_EQ(string_entry(*archive_entry, "refused_keywords"), long_keyword);
}

// A server that takes no new keywords lists no "\*" among its permanent
// flags (one at its limit of keywords, one configured so). A tag set then
// with \Seen and a keyword it lists, on a stored message and on one to
// upload, stays on both here, the user hears of it, the rest reaches the
// server, the tag is never sent, and the next synchronisation does not
// take it off.
TEST_F(c2s_dovecot, a_tag_a_server_takes_no_new_keywords_for_stays_here_and_is_said)
{
  std::string const user = new_user("c2s-full-");
  _server->add_message(user, "INBOX", message_text("tag-me"));
  fault_proxy_t proxy(_server->imap_port());
  proxy.rewrite_server([](std::string const& line) {
    std::size_t const at = line.find("[PERMANENTFLAGS (");
    if(at == std::string::npos)
      return line;
    std::string const closing = ")]";
    std::size_t const end = line.find(closing, at);
    return line.substr(0, at) + "[PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft Known)]"
      + line.substr(end + closing.size());
  });
  sent_commands_t const sent(proxy);
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + user + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 1 && quiet(); }, 60s));

  std::int32_t const tag_me = stored("tag-me");
  std::int32_t upload = 0;
  std::string said;
  bool done = false;
  {
    test::stderr_capture_t const capture;
    upload = tag_and_add_upload(user, tag_me, { "\\Seen", "Known", "Errands" });
    done = vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s);
    imap->synchronize_all();
    done = done && vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s);
    said = capture.text();
  }
  ASSERT_TRUE(done) << "left: " << imap->candidates_query->current_set().size() << " candidates, "
                    << imap->pending_ids.size() << " in flight";

  ASSERT_NO_FATAL_FAILURE(expect_tagged_on_server(user, "Known", "Errands"));
  EXPECT_NE(header(upload, "#uid"), no_header_value);
  for(std::int32_t const id : { tag_me, upload })
  {
    EXPECT_THAT(header(id, "#flags"), HasSubstr("Errands")) << id << " after the next synchronisation";
    EXPECT_EQ(header(id, "#server-flags"), no_header_value) << id;
  }
  EXPECT_TRUE(imap->candidates_query->current_set().empty());
  for(std::string const& command : sent.lines())
    EXPECT_THAT(command, Not(HasSubstr("Errands")));
  EXPECT_THAT(said, HasSubstr("Errands")) << "the user is told why the tag is not on the server";
  std::size_t notes = 0;
  for(std::size_t at = said.find("takes no new keywords"); at != std::string::npos;
      at = said.find("takes no new keywords", at + 1))
    ++notes;
  EXPECT_EQ(notes, 2u) << "told once for the change and once for the upload, not at every synchronisation: " << said;
}

// Without APPENDUID an upload's copy is known by its Message-ID, which a
// message may lack (a sender's, a program's). Such a message goes up once
// and is stored once, however often the account synchronises.
TEST_F(c2s_dovecot, an_upload_without_a_message_id_goes_up_once_where_the_server_names_no_uid)
{
  std::string const ann = new_user("no-id-upload-");
  _server->add_message(ann, "INBOX", message_text("there-before"));
  fault_proxy_t proxy(_server->imap_port());
  proxy.hide({ "UIDPLUS", "MOVE" }, { "APPENDUID", "COPYUID" });
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 1 && quiet(); }, 60s))
    << "stored " << database->msgs->current_set().size() << "; refused: " << testing::PrintToString(proxy.refused());

  std::int32_t id = 0;
  {
    database::coalesce_t const scope(*database, "a message without an id");
    std::string const text = "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: no-id\n"
                             "Date: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody without an id.\n";
    id = stored_message(text, { { "#source", url(ann, "INBOX") }, { "#flags", "\\Seen" } });
  }
  ASSERT_GT(id, 0);
  for(int round = 0; round != 3; ++round)
  {
    imap->synchronize_all();
    vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 20s)) << round;
  }
  std::vector<std::string> const inbox = on_server(ann, "INBOX");
  EXPECT_EQ(std::count_if(inbox.begin(), inbox.end(), [](std::string const& line) { return line.find("no-id") != std::string::npos; }), 1)
    << testing::PrintToString(inbox);
  std::size_t here = 0;
  for(std::int32_t const stored_id : database->msgs->current_set())
    here += database->get_header_string(stored_id, "subject") == "no-id" ? 1 : 0;
  EXPECT_EQ(here, 1u);
}

// Without COPYUID a move's copy is known by its Message-ID, which a message
// may lack. Such a message, moved on a server without MOVE, is still the
// message the user moved: a flag and a tag set just before the move, not yet
// on the server, stay on it, and it is stored once, under its own id, as the
// server holds it once. A copy whose text reaches the client changed cannot
// be told by it: the message then goes back and its copy is stored as a
// message of its own, once, and the move is not made again.
TEST_F(c2s_dovecot, a_move_without_a_message_id_keeps_the_message_where_the_server_names_no_uid)
{
  struct case_t {
    char const* name;
    bool text_changed_on_the_way;
  };
  for(case_t const& c : { case_t{ "same text", false }, case_t{ "text changed on the way", true } })
  {
    SCOPED_TRACE(c.name);
    std::string const ann = new_user(c.text_changed_on_the_way ? "no-id-changed-" : "no-id-move-");
    _server->add_message(ann, "INBOX", "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: no-id\n"
      "Date: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody without an id.\n", "S");
    _server->add_message(ann, "Archive", message_text("archived"));
    ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
    fault_proxy_t proxy(_server->imap_port());
    proxy.hide({ "UIDPLUS", "MOVE" }, { "APPENDUID", "COPYUID" });
    auto changing = std::make_shared<std::atomic<bool>>(false);
    if(c.text_changed_on_the_way)
    {
      // Of the same size: only the text tells it from the message.
      proxy.rewrite_server([changing](std::string const& line) {
        return *changing && line.starts_with("Body without an id.") ? "Body without an ID." + line.substr(19) : line;
      });
    }
    ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
      "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
    imap->synchronize_all();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
      [&] { return database->msgs->current_set().size() == 2 && quiet(); }, 60s))
      << "stored " << database->msgs->current_set().size();
    std::int32_t const id = stored("no-id");
    {
      database::coalesce_t const scope(*database, "flag and move");
      database->set_flag_state(id, "\\Flagged", true);
      database->set_flag_state(id, "$label1", true);
    }
    *changing = true;
    move(id, url(ann, "Archive"));
    for(int round = 0; round != 3; ++round)
    {
      imap->synchronize_all();
      vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
      EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 30s)) << round << debug_log();
    }
    EXPECT_THAT(on_server(ann, "INBOX"), testing::IsEmpty());
    std::vector<std::string> const archive = on_server(ann, "Archive");
    ASSERT_THAT(archive, testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("no-id"))) << debug_log();
    std::vector<std::int32_t> here;
    for(std::int32_t const stored_id : database->msgs->current_set())
      if(!database->deleted_msgs->contains(stored_id) && header(stored_id, "subject") == "no-id")
        here.push_back(stored_id);
    ASSERT_EQ(here.size(), 1u) << debug_log();
    EXPECT_EQ(header(here[0], "#source"), url(ann, "Archive"));
    EXPECT_NE(header(here[0], "#uid"), no_header_value);
    EXPECT_EQ(header(here[0], "#old-uid"), no_header_value);
    EXPECT_TRUE(database->get_flag_state(here[0], "\\Seen"));
    if(!c.text_changed_on_the_way)
    {
      EXPECT_EQ(here[0], id) << "stored again under a new id";
      EXPECT_TRUE(database->get_flag_state(id, "\\Flagged"));
      EXPECT_TRUE(database->get_flag_state(id, "$label1"));
      for(std::string const& line : archive)
        if(line.find("no-id") != std::string::npos)
        {
          EXPECT_THAT(line, HasSubstr("\\Flagged"));
          EXPECT_THAT(line, HasSubstr("$label1"));
        }
    }
    proxy.rewrite_server(nullptr);
    TearDown();
    SetUp();
  }
}

// A server that offers IMAP4rev1 and little else: no CONDSTORE or QRESYNC,
// no IDLE, MOVE or UIDPLUS, no SPECIAL-USE attributes, no LITERAL+, ENABLE,
// NAMESPACE, ESEARCH, LIST-EXTENDED, LIST-STATUS, UNSELECT, SASL-IR or
// COMPRESS. The proxy answers BAD to every command that needs one of them,
// as such a server does. A whole life of the account: the first download,
// another client's flags, expunge and new mail, our flags, a move, a
// deletion, a draft, a mailbox made, renamed and deleted, a reconnection.
// Everything arrives once, the special mailboxes are found by their names,
// nothing is left to do, and no command the server does not offer is sent.
TEST_F(c2s_dovecot, a_server_offering_only_imap4rev1_goes_through_a_whole_account_life)
{
  std::string const ann = "rev1-only-" + std::to_string(::getpid());
  vez::defaults::set("LoggingEnabled", true); // the account log tells what went wrong
  reset_account_log_settings_for_testing();
  struct log_settings_reset_t {
    ~log_settings_reset_t() { reset_account_log_settings_for_testing(); }
  } const log_settings_reset;
  _server->add_user(ann, "correct horse");
  for(char const* name : { "keep-me", "flag-elsewhere", "gone-elsewhere", "move-me", "drop-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  fault_proxy_t proxy(_server->imap_port());
  proxy.hide({ "CONDSTORE", "QRESYNC", "IDLE", "MOVE", "UIDPLUS", "SPECIAL-USE", "LITERAL+", "LITERAL-", "ENABLE",
               "NAMESPACE", "ESEARCH", "ESORT", "SEARCHRES", "LIST-EXTENDED", "LIST-STATUS", "UNSELECT", "SASL-IR",
               "COMPRESS=DEFLATE", "STARTTLS", "NOTIFY", "CONTEXT=SEARCH", "STATUS=SIZE", "BINARY", "CATENATE",
               "MULTIAPPEND", "SPECIAL-USE", "CREATE-SPECIAL-USE", "I18NLEVEL=1", "WITHIN", "SAVEDATE",
               "SNIPPET=FUZZY", "PREVIEW=FUZZY", "PREVIEW", "URL-PARTIAL", "SORT", "SORT=DISPLAY",
               "THREAD=REFERENCES", "THREAD=REFS", "THREAD=ORDEREDSUBJECT", "LOGIN-REFERRALS", "CHILDREN", "QUOTA",
               "ACL", "RIGHTS=texk", "APPENDLIMIT", "OBJECTID", "REPLACE", "UTF8=ACCEPT", "LITERAL" },
    { "APPENDUID", "COPYUID", "HIGHESTMODSEQ", "NOMODSEQ", "MODIFIED" });
  proxy.hide_attributes({ "\\Sent", "\\Drafts", "\\Trash", "\\Junk", "\\Archive", "\\All", "\\Flagged",
    "\\HasChildren", "\\HasNoChildren" });
  proxy.refuse({ "IDLE", "ENABLE", "MOVE ", "UID MOVE ", "UID EXPUNGE ", "NAMESPACE", "UNSELECT", "COMPRESS",
                 "GETQUOTAROOT", "STARTTLS" },
    { "CONDSTORE", "CHANGEDSINCE", "HIGHESTMODSEQ", "MODSEQ", "QRESYNC", "VANISHED", "RETURN (", "+}" });
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 6 && quiet(); }, 60s))
    << "stored " << database->msgs->current_set().size() << " of 6; refused: " << testing::PrintToString(proxy.refused())
    << "; quiet " << quiet() << debug_log();
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "keep-me", "flag-elsewhere", "gone-elsewhere", "move-me", "drop-me", "archived" })
    ids[name] = stored(name);

  // The special mailboxes by their names alone.
  for(char const* type : { "sent", "drafts", "trash", "junk" })
  {
    std::string expected = type;
    expected[0] = char(std::toupper(expected[0]));
    EXPECT_EQ(account.get_standard_mailbox(type), url(ann, expected)) << type;
  }

  // Another client's changes, seen at the next synchronisation.
  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", ann, "\\Flagged", "mailbox", "INBOX", "header", "Subject",
    "flag-elsewhere" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "header", "Subject", "gone-elsewhere" })
    .has_value());
  _server->add_message(ann, "INBOX", message_text("new-elsewhere"));
  imap->synchronize_all();
  auto seen_here = [&] {
    return drained() && database->get_flag_state(ids["flag-elsewhere"], "\\Flagged")
      && !database->msgs->contains(ids["gone-elsewhere"]) && database->msgs->current_set().size() == 6;
  };
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(seen_here, 60s))
    << "flagged here: " << database->get_flag_state(ids["flag-elsewhere"], "\\Flagged")
    << ", expunged here: " << !database->msgs->contains(ids["gone-elsewhere"]) << ", stored "
    << database->msgs->current_set().size() << "; refused: " << testing::PrintToString(proxy.refused());
  ids["new-elsewhere"] = stored("new-elsewhere");

  // Our changes: flags, a move, a deletion, a draft.
  std::int32_t draft = 0;
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(ids["keep-me"], "\\Seen", true);
    database->set_flag_state(ids["flag-elsewhere"], "\\Flagged", false);
    database->set_header(ids["drop-me"], "#imap-expunge", "yes");
    draft = stored_message(message_text("my-draft"),
      { { "#source", account.get_standard_mailbox("drafts") }, { "#flags", "\\Draft \\Seen" } });
  }
  move(ids["move-me"], url(ann, "Archive"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 90s))
    << left(account, "INBOX") << "; refused: " << testing::PrintToString(proxy.refused());
  ids["my-draft"] = draft;

  // A mailbox made, renamed and deleted.
  ASSERT_EQ(account.create_mailbox("Fresh", false), "Fresh");
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained() && exists_on_server(ann, "Fresh"); }, 60s))
    << left(account, "INBOX");
  ASSERT_TRUE(account.rename_mailbox("Fresh", "Renamed"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return drained() && exists_on_server(ann, "Renamed") && !exists_on_server(ann, "Fresh"); }, 60s))
    << left(account, "INBOX");
  ASSERT_TRUE(imap->delete_mailbox(url(ann, "Renamed")));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return drained() && !exists_on_server(ann, "Renamed") && !account.find_mailbox_dict("Renamed"); }, 60s))
    << left(account, "INBOX");

  // Connections broken and made again: nothing comes twice, nothing is
  // left to do.
  for(int round = 0; round != 2; ++round)
  {
    account.break_connections();
    imap->synchronize_all();
    vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << left(account, "INBOX");
  }

  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(
    testing::AllOf(HasSubstr("keep-me"), HasSubstr("\\Seen")),
    testing::AllOf(HasSubstr("flag-elsewhere"), Not(HasSubstr("\\Flagged"))), HasSubstr("new-elsewhere")));
  EXPECT_THAT(on_server(ann, "Archive"), testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("move-me")));
  EXPECT_THAT(on_server(ann, "Drafts"), testing::ElementsAre(HasSubstr("my-draft")));
  EXPECT_FALSE(database->msgs->contains(ids["drop-me"]));
  ids.erase("drop-me");
  ids.erase("gone-elsewhere");
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
    { { "keep-me", "INBOX" }, { "flag-elsewhere", "INBOX" }, { "new-elsewhere", "INBOX" }, { "move-me", "Archive" },
      { "archived", "Archive" }, { "my-draft", "Drafts" } }));
  EXPECT_FALSE(database->get_flag_state(ids["flag-elsewhere"], "\\Flagged"));
  EXPECT_THAT(proxy.refused(), testing::IsEmpty());
}

// A server that offers IDLE and refuses it (an administrator turned it off
// and left the capability list): the inbox is watched by polling on the
// same connection. Each refusal ended the action, and the account connected,
// logged in, selected and was refused again every second for as long as it
// ran.
TEST_F(c2s_dovecot, idle_refused_by_a_server_that_offers_it_falls_back_to_polling)
{
  std::string const ann = new_user("idle-refused-");
  _server->add_message(ann, "INBOX", message_text("first"));
  fault_proxy_t proxy(_server->imap_port());
  proxy.refuse({ "IDLE" }, {});
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 1 && !proxy.refused().empty(); }, 30s));
  // Several of the account's retry delays.
  vez::dispatch::main_loop::pump_until([] { return false; }, 5s);
  EXPECT_EQ(proxy.refused().size(), 1u) << testing::PrintToString(proxy.refused());

  // The mailbox is still synchronised when asked, and the connection goes
  // back to watching it without IDLE.
  _server->add_message(ann, "INBOX", message_text("second"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 2; }, 30s));
  vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
  EXPECT_EQ(proxy.refused().size(), 1u) << testing::PrintToString(proxy.refused());
}

// A server that offers MOVE and UIDPLUS and refuses UID MOVE and UID
// EXPUNGE: the move goes as a copy and the deletion as an EXPUNGE that
// spares the other deleted messages, as on a server without them. Each
// refusal failed the action, which was tried again and again until the
// user was alerted, the work never done.
TEST_F(c2s_dovecot, moves_and_deletions_refused_by_a_server_that_offers_them_go_the_older_way)
{
  std::string const ann = new_user("move-refused-");
  for(char const* name : { "move-me", "drop-me", "keep-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  fault_proxy_t proxy(_server->imap_port());
  proxy.refuse({ "UID MOVE ", "UID EXPUNGE " }, {});
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 4 && quiet(); }, 60s));
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "move-me", "drop-me", "keep-me", "archived" })
    ids[name] = stored(name);
  // Another client's deleted mark, which a plain EXPUNGE must spare.
  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", ann, "\\Deleted", "mailbox", "INBOX", "header", "Subject",
    "keep-me" }).has_value());

  database->set_header(ids["drop-me"], "#imap-expunge", "yes");
  move(ids["move-me"], url(ann, "Archive"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s))
    << left(*static_cast<imap_account_t*>(imap->accounts.begin()->second.get()), "INBOX")
    << "; refused: " << testing::PrintToString(proxy.refused());

  EXPECT_THAT(on_server(ann, "INBOX"), testing::ElementsAre(HasSubstr("keep-me")));
  EXPECT_THAT(on_server(ann, "Archive"), testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("move-me")));
  EXPECT_FALSE(database->msgs->contains(ids["drop-me"]));
  ids.erase("drop-me");
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
    { { "move-me", "Archive" }, { "keep-me", "INBOX" }, { "archived", "Archive" } }));
  EXPECT_LE(proxy.refused().size(), 2u) << testing::PrintToString(proxy.refused());
}

// A server that offers LITERAL+ and refuses the literals sent without its
// go-ahead, answering BAD or closing the connection: the uploads go with
// synchronising literals, the refusal is met once, and each message is on
// the server once. Every retry of the account sent them the same way and
// was refused again, and the messages never reached the server.
class c2s_literal_plus_refused : public c2s_dovecot {
protected:
  void upload_through(fault_proxy_t::refusal_t refusal)
  {
    std::string const ann = new_user(refusal == fault_proxy_t::refusal_t::bad ? "literal-bad-" : "literal-close-");
    _server->add_message(ann, "INBOX", message_text("there"));
    fault_proxy_t proxy(_server->imap_port());
    proxy.refuse({}, { "+}" }, refusal);
    ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
      "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
    auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
    account.retry_delay = 2;
    imap->synchronize_all();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 1 && quiet(); },
      60s)) << debug_log();

    std::map<std::string, std::int32_t> ids{ { "there", stored("there") } };
    {
      database::coalesce_t const scope(*database, "new here");
      for(char const* name : { "first-here", "second-here" })
      {
        ids[name] = stored_message(message_text(name), { { "#source", url(ann, "INBOX") }, { "#flags", "\\Seen" } });
      }
    }
    auto uploaded = [&] { return header(ids["first-here"], "#uid") != no_header_value
      && header(ids["second-here"], "#uid") != no_header_value; };
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return uploaded() && drained(); }, 60s))
      << left(account, "INBOX") << "; refused: " << testing::PrintToString(proxy.refused()) << debug_log();

    EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(HasSubstr("there"), HasSubstr("first-here"),
      HasSubstr("second-here")));
    ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
      { { "there", "INBOX" }, { "first-here", "INBOX" }, { "second-here", "INBOX" } }));
    // Several of the account's retry delays: nothing more is refused.
    vez::dispatch::main_loop::pump_until([] { return false; }, 3s);
    EXPECT_EQ(proxy.refused().size(), 1u) << testing::PrintToString(proxy.refused());
  }
};

TEST_F(c2s_literal_plus_refused, with_bad_the_uploads_go_waiting_for_the_go_ahead)
{
  upload_through(fault_proxy_t::refusal_t::bad);
}

TEST_F(c2s_literal_plus_refused, with_the_connection_closed_the_uploads_go_waiting_for_the_go_ahead)
{
  upload_through(fault_proxy_t::refusal_t::close);
}

// Servers that offer a capability and refuse the commands that use it (an
// administrator turned it off and left the capability list, a proxy in
// front that does not know it): the account goes through its work as on a
// server without it, meeting each refusal a few times at most. Each
// refusal failed the action, which was tried again and again, and the
// account never synchronised.
struct offered_and_refused_t {
  char const* name;
  std::vector<std::string> commands;  // refused when the command starts so
  std::vector<std::string> arguments; // refused when the command holds one
  std::vector<std::string> hidden = {}; // capabilities the server seems not to offer
};
void PrintTo(offered_and_refused_t const& refusal, std::ostream* out) { *out << refusal.name; }

class c2s_offered_and_refused : public c2s_dovecot, public testing::WithParamInterface<offered_and_refused_t> {};

TEST_P(c2s_offered_and_refused, the_account_goes_on_as_without_it)
{
  offered_and_refused_t const& refusal = GetParam();
  std::string const ann = new_user(std::string("refused-") + refusal.name + "-");
  _server->add_message(ann, "INBOX", message_text("one"));
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  fault_proxy_t proxy(_server->imap_port());
  proxy.refuse(refusal.commands, refusal.arguments);
  proxy.hide(refusal.hidden, {});
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  account.retry_delay = 1;
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 2 && quiet(); }, 30s))
    << "refused: " << testing::PrintToString(proxy.refused()) << debug_log();

  // New mail from elsewhere, and a flag of ours.
  _server->add_message(ann, "INBOX", message_text("two"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 3 && quiet(); }, 30s))
    << "refused: " << testing::PrintToString(proxy.refused()) << debug_log();
  database->set_flag_state(stored("one"), "\\Flagged", true);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 30s))
    << "refused: " << testing::PrintToString(proxy.refused()) << debug_log();
  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(
    testing::AllOf(HasSubstr("\\Flagged"), HasSubstr("one")), HasSubstr("two")));

  // Several of the account's retry delays: the refusal does not come back.
  std::size_t const refused = proxy.refused().size();
  vez::dispatch::main_loop::pump_until([] { return false; }, 3s);
  EXPECT_EQ(proxy.refused().size(), refused);
  EXPECT_LE(refused, 4u) << testing::PrintToString(proxy.refused());
}

INSTANTIATE_TEST_SUITE_P(capabilities, c2s_offered_and_refused,
  testing::Values(offered_and_refused_t{ "ID", { "ID " }, {} },
    offered_and_refused_t{ "NAMESPACE", { "NAMESPACE" }, {} },
    offered_and_refused_t{ "LIST_STATUS", {}, { "RETURN (" } },
    offered_and_refused_t{ "SELECT_CONDSTORE", {}, { "(CONDSTORE)" } },
    offered_and_refused_t{ "CHANGEDSINCE", {}, { "CHANGEDSINCE" } },
    // PLAIN with its initial response; without CRAM-MD5, which goes first.
    offered_and_refused_t{ "SASL_IR", { "AUTHENTICATE PLAIN " }, {}, { "AUTH=CRAM-MD5" } }),
  [](testing::TestParamInfo<offered_and_refused_t> const& info) { return std::string(info.param.name); });

// A server that offers CRAM-MD5 and refuses it (an administrator turned it
// off and left it in the capability list) on a connection without SSL: the
// password must not go out as it is instead (anyone on the path can forge
// the refusal), so nothing is left to sign in with. The account stops at
// once and says why, asking for no password, which nobody found wrong;
// before, the login was refused at every retry, for ever.
TEST_F(c2s_dovecot, a_refused_cram_md5_without_ssl_stops_the_account_with_the_reason)
{
  std::string const ann = new_user("cram-refused-");
  _server->add_message(ann, "INBOX", message_text("one"));
  fault_proxy_t proxy(_server->imap_port());
  // PLAIN and LOGIN too, so that a password sent as it is would show.
  proxy.refuse({ "AUTHENTICATE CRAM-MD5", "AUTHENTICATE PLAIN", "LOGIN " }, {});
  std::vector<std::string> previous;
  set_password_requester([&previous](password_request_t const& request, password_reply_t reply) {
    previous.push_back(request.previous_password);
    reply("correct horse", no_header_value);
  });
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  account.retry_delay = 1;
  imap->synchronize_all();
  bool const stopped = vez::dispatch::main_loop::pump_until([&] { return !account.is_online() && quiet(); }, 20s);
  std::vector<std::string> const refused = proxy.refused();
  EXPECT_TRUE(stopped) << "refused: " << testing::PrintToString(refused) << debug_log();
  EXPECT_THAT(account.stop_reason(), HasSubstr("CRAM-MD5"));
  EXPECT_THAT(account.stop_reason(), HasSubstr("Turn on SSL"));
  for(std::string const& line : refused)
    EXPECT_THAT(line, HasSubstr("AUTHENTICATE CRAM-MD5"));
  EXPECT_LE(refused.size(), 2u) << testing::PrintToString(refused);
  EXPECT_THAT(previous, testing::Each(std::string())) << "the password was taken as refused";

  // Several of the account's retry delays: nothing is tried again.
  vez::dispatch::main_loop::pump_until([] { return false; }, 3s);
  EXPECT_EQ(proxy.refused().size(), refused.size());
  EXPECT_TRUE(database->msgs->current_set().empty());
}

// Dovecot itself offering less, before the login and after it: only
// IMAP4rev1, or everything it has but one extension that the account has a
// way of its own around. Unlike a proxy hiding capabilities, the server
// still says what it always says (APPENDUID and COPYUID among them) and
// would take the commands it no longer offers, so that only the commands
// sent tell whether the account kept to what was offered. A whole life:
// the first download, another client's flags, expunge, new mail and
// deleted mark, our flags, a move, a deletion, a draft and a sent copy,
// connections broken and made again. Everything is once on the server and
// once in the store, and the other client's deleted message stays.
struct offered_set_t {
  char const* name;
  std::vector<std::string> offered; // empty: everything the server has
  std::vector<std::string> missing; // taken out of what it has
  std::vector<std::string> unsent;  // no command of ours may hold these
};
void PrintTo(offered_set_t const& given, std::ostream* out) { *out << given.name; }

// Dovecot offering less than it has; what it offers is put back after the test.
class c2s_reduced_capabilities : public c2s_dovecot {
protected:
  void TearDown() override
  {
    c2s_dovecot::TearDown();
    if(_server && _reduced)
    {
      std::string failure;
      EXPECT_TRUE(_server->offer_capabilities(std::nullopt, failure)) << failure;
    }
  }
  bool _reduced = false;
};

class c2s_fewer_capabilities : public c2s_reduced_capabilities, public testing::WithParamInterface<offered_set_t> {};

TEST_P(c2s_fewer_capabilities, a_whole_account_life_keeps_to_what_is_offered)
{
  offered_set_t const& given = GetParam();
  std::string const ann = new_user(std::string("fewer-") + given.name + "-");
  // Before the first login: Maildir folders made behind the server's back
  // are not in the lists it keeps from then on.
  for(char const* name : { "keep-me", "flag-elsewhere", "gone-elsewhere", "move-me", "drop-me", "spare-me" })
    _server->add_message(ann, "INBOX", message_text(name));
  _server->add_message(ann, "Archive", message_text("archived"));
  ASSERT_TRUE(_server->doveadm({ "mailbox", "subscribe", "-u", ann, "Archive" }).has_value());
  dovecot_t::offered_t const full = _server->offered(ann, "correct horse");
  ASSERT_FALSE(full.after_login.empty());
  std::vector<std::string> offered = given.offered.empty() ? full.after_login : given.offered;
  for(std::string const& missing : given.missing)
  {
    ASSERT_THAT(offered, testing::Contains(missing)) << "the server never offered it";
    std::erase(offered, missing);
  }
  std::string failure;
  _reduced = true;
  ASSERT_TRUE(_server->offer_capabilities(text::join(offered, " "), failure)) << failure;
  dovecot_t::offered_t const seen = _server->offered(ann, "correct horse");
  EXPECT_EQ(seen.after_login, offered);
  ASSERT_FALSE(seen.before_login.empty());
  for(std::string const& word : seen.before_login)
    if(word.rfind("AUTH=", 0) != 0 && word != "STARTTLS")
      EXPECT_THAT(offered, testing::Contains(word)) << "offered before the login";

  fault_proxy_t proxy(_server->imap_port());
  sent_commands_t const sent(proxy);
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 7 && quiet(); }, 60s))
    << "stored " << database->msgs->current_set().size() << " of 7; quiet " << quiet() << "; server: "
    << _server->doveadm({ "mailbox", "list", "-s", "-u", ann }).value_or("?") << debug_log();
  std::map<std::string, std::int32_t> ids;
  for(char const* name : { "keep-me", "flag-elsewhere", "gone-elsewhere", "move-me", "drop-me", "spare-me", "archived" })
    ids[name] = stored(name);
  for(char const* type : { "sent", "drafts", "trash", "junk" })
  {
    std::string expected = type;
    expected[0] = char(std::toupper(expected[0]));
    EXPECT_EQ(account.get_standard_mailbox(type), url(ann, expected)) << type;
  }

  // Another client's changes.
  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", ann, "\\Flagged", "mailbox", "INBOX", "header", "Subject",
    "flag-elsewhere" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "header", "Subject", "gone-elsewhere" })
    .has_value());
  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", ann, "\\Deleted", "mailbox", "INBOX", "header", "Subject",
    "spare-me" }).has_value());
  _server->add_message(ann, "INBOX", message_text("new-elsewhere"));
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] {
    return drained() && database->get_flag_state(ids["flag-elsewhere"], "\\Flagged")
      && database->get_flag_state(ids["spare-me"], "\\Deleted") && !database->msgs->contains(ids["gone-elsewhere"])
      && database->msgs->current_set().size() == 7;
  }, 60s))
    << "flagged here: " << database->get_flag_state(ids["flag-elsewhere"], "\\Flagged") << ", marked here: "
    << database->get_flag_state(ids["spare-me"], "\\Deleted") << ", expunged here: "
    << !database->msgs->contains(ids["gone-elsewhere"]) << ", stored " << database->msgs->current_set().size()
    << debug_log();
  ids["new-elsewhere"] = stored("new-elsewhere");

  // Ours.
  std::map<std::string, std::int32_t> added;
  {
    database::coalesce_t const scope(*database, "local changes");
    database->set_flag_state(ids["keep-me"], "\\Seen", true);
    database->set_flag_state(ids["flag-elsewhere"], "\\Flagged", false);
    database->set_header(ids["drop-me"], "#imap-expunge", "yes");
    for(auto const& [name, type, flags] : { std::tuple{ "my-draft", "drafts", "\\Draft \\Seen" },
           std::tuple{ "my-sent", "sent", "\\Seen" } })
    {
      added[name] = stored_message(message_text(name),
        { { "#source", account.get_standard_mailbox(type) }, { "#flags", flags } });
    }
  }
  move(ids["move-me"], url(ann, "Archive"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 90s)) << left(account, "INBOX") << debug_log();
  ids.insert(added.begin(), added.end());

  for(int round = 0; round != 2; ++round)
  {
    account.break_connections();
    imap->synchronize_all();
    vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << left(account, "INBOX");
  }

  EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(
    testing::AllOf(HasSubstr("keep-me"), HasSubstr("\\Seen")),
    testing::AllOf(HasSubstr("flag-elsewhere"), Not(HasSubstr("\\Flagged"))), HasSubstr("new-elsewhere"),
    testing::AllOf(HasSubstr("spare-me"), HasSubstr("\\Deleted"))));
  EXPECT_THAT(on_server(ann, "Archive"), testing::UnorderedElementsAre(HasSubstr("archived"), HasSubstr("move-me")));
  EXPECT_THAT(on_server(ann, "Drafts"), testing::ElementsAre(HasSubstr("my-draft")));
  EXPECT_THAT(on_server(ann, "Sent"), testing::ElementsAre(HasSubstr("my-sent")));
  EXPECT_FALSE(database->msgs->contains(ids["drop-me"]));
  for(char const* gone : { "drop-me", "gone-elsewhere" })
    ids.erase(gone);
  EXPECT_TRUE(database->get_flag_state(ids["spare-me"], "\\Deleted"));
  ASSERT_NO_FATAL_FAILURE(expect_stored_once_at(ann, ids,
    { { "spare-me", "INBOX" }, { "keep-me", "INBOX" }, { "flag-elsewhere", "INBOX" }, { "new-elsewhere", "INBOX" }, { "move-me", "Archive" },
      { "archived", "Archive" }, { "my-draft", "Drafts" }, { "my-sent", "Sent" } }));
  EXPECT_FALSE(database->get_flag_state(ids["flag-elsewhere"], "\\Flagged"));

  // Only what was offered went out.
  std::vector<std::string> const lines = sent.lines();
  ASSERT_FALSE(lines.empty());
  for(std::string const& line : lines)
  {
    std::string upper = line;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // The command after its tag.
    std::string const command = upper.substr(std::min(upper.find(' ') + 1, upper.size()));
    for(std::string const& word : given.unsent)
      EXPECT_FALSE(command.rfind(word, 0) == 0 || (word.back() != ' ' && upper.find(word) != std::string::npos))
        << "sent: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(offered, c2s_fewer_capabilities,
  testing::Values(
    offered_set_t{ "imap4rev1_only", { "IMAP4REV1" }, {},
      { "UID MOVE ", "MOVE ", "UID EXPUNGE ", "IDLE", "ENABLE ", "NAMESPACE", "UNSELECT", "CONDSTORE", "CHANGEDSINCE",
        "QRESYNC", "VANISHED", "RETURN (", "+}", "ID ", "COMPRESS" } },
    offered_set_t{ "no_move", {}, { "MOVE" }, { "UID MOVE ", "MOVE " } },
    offered_set_t{ "no_uidplus", {}, { "UIDPLUS" }, { "UID EXPUNGE " } },
    offered_set_t{ "no_idle", {}, { "IDLE" }, { "IDLE" } },
    offered_set_t{ "no_condstore", {}, { "CONDSTORE", "QRESYNC" }, { "CONDSTORE", "CHANGEDSINCE", "QRESYNC", "VANISHED" } },
    offered_set_t{ "no_special_use", {}, { "SPECIAL-USE" }, { "SPECIAL-USE" } }),
  [](testing::TestParamInfo<offered_set_t> const& info) { return std::string(info.param.name); });

// Without IDLE the inbox hears of new mail and of other clients' changes
// only from its polls: they come by themselves, nobody asking for a
// synchronisation, within a few of the (shortened) intervals, and no IDLE
// goes out.
TEST_F(c2s_reduced_capabilities, a_server_without_idle_is_polled_for_new_mail_and_other_clients_changes)
{
  std::string const ann = new_user("polled-");
  for(char const* name : { "gone-elsewhere", "flag-elsewhere" })
    _server->add_message(ann, "INBOX", message_text(name));
  dovecot_t::offered_t const full = _server->offered(ann, "correct horse");
  std::vector<std::string> offered = full.after_login;
  ASSERT_THAT(offered, testing::Contains("IDLE"));
  std::erase(offered, "IDLE");
  std::string failure;
  _reduced = true;
  ASSERT_TRUE(_server->offer_capabilities(text::join(offered, " "), failure)) << failure;

  fault_proxy_t proxy(_server->imap_port());
  sent_commands_t const sent(proxy);
  ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
    "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
  auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
  account.poll_without_idle_seconds = 2;
  imap->synchronize_all();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return database->msgs->current_set().size() == 2 && quiet(); }, 60s)) << debug_log();
  std::int32_t const gone = stored("gone-elsewhere");
  std::int32_t const flagged = stored("flag-elsewhere");
  // Settled: the idling connection waits in the inbox.
  vez::dispatch::main_loop::pump_until([] { return false; }, 1s);
  ASSERT_TRUE(quiet());

  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", ann, "\\Flagged", "mailbox", "INBOX", "header", "Subject",
    "flag-elsewhere" }).has_value());
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", ann, "mailbox", "INBOX", "header", "Subject", "gone-elsewhere" })
    .has_value());
  _server->add_message(ann, "INBOX", message_text("new-elsewhere"));
  auto const heard = [&] {
    return database->get_flag_state(flagged, "\\Flagged") && !database->msgs->contains(gone)
      && database->msgs->current_set().size() == 2;
  };
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until(heard, 20s))
    << "flagged here: " << database->get_flag_state(flagged, "\\Flagged") << ", expunged here: "
    << !database->msgs->contains(gone) << ", stored " << database->msgs->current_set().size() << debug_log();
  EXPECT_GT(stored("new-elsewhere"), 0);

  for(std::string const& line : sent.lines())
    EXPECT_THAT(line, Not(HasSubstr("IDLE")));
}

// Without UIDPLUS the marks of other clients' messages come off for our
// EXPUNGE and go back after it. A connection lost in between (before the
// EXPUNGE, or after it) left them off for good; the next full
// synchronisation of the mailbox puts them back.
TEST_F(c2s_dovecot, a_deletion_without_uidplus_cut_halfway_gives_other_clients_their_marks_back)
{
  for(auto const& [trigger, occurrence] : { std::pair{ "EXPUNGE", 1 }, std::pair{ "+FLAGS.SILENT (\\Deleted)", 2 } })
  {
    SCOPED_TRACE(std::string("cut at ") + trigger);
    std::string const ann = new_user("cut-no-uidplus-" + std::to_string(occurrence) + "-");
    for(char const* name : { "drop-me", "spare-me", "keep-me" })
      _server->add_message(ann, "INBOX", message_text(name), std::string(name) == "spare-me" ? "T" : "");
    fewer_capabilities_t const fewer(*_server, ann, "correct horse", { "UIDPLUS" });
    ASSERT_EQ(fewer.failure(), "");
    fault_proxy_t proxy(_server->imap_port());
    ASSERT_NO_FATAL_FAILURE(open_accounts(" { serverURL = \"imap://" + ann + "@127.0.0.1\"; portSelection = manual; "
      "port = \"" + std::to_string(proxy.port()) + "\"; requireSSL = :false; maxNumberOfConnections = 1; },"));
    auto& account = static_cast<imap_account_t&>(*imap->accounts.begin()->second);
    account.retry_delay = 1;
    imap->synchronize_all();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return database->msgs->current_set().size() == 3 && quiet(); }, 60s))
      << debug_log();
    proxy.cut(fault_proxy_t::direction_t::from_client, trigger, occurrence, 0);
    database->set_header(stored("drop-me"), "#imap-expunge", "yes");
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained() && proxy.cuts() == 1; }, 60s)) << debug_log();
    // The inbox waits in IDLE: the next full synchronisation, as the user
    // asks for it or as every tenth one is.
    account.synchronize_mailbox("INBOX", false, false);
    vez::dispatch::main_loop::pump_until([] { return false; }, 300ms);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return drained(); }, 60s)) << debug_log();
    EXPECT_THAT(on_server(ann, "INBOX"), testing::UnorderedElementsAre(
      testing::AllOf(HasSubstr("spare-me"), HasSubstr("\\Deleted")),
      testing::AllOf(HasSubstr("keep-me"), Not(HasSubstr("\\Deleted")))));
    EXPECT_TRUE(database->get_flag_state(stored("spare-me"), "\\Deleted"));
    TearDown();
    SetUp();
  }
}

} // namespace
} // namespace ks::test
