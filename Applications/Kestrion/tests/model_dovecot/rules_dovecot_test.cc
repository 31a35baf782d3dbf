// Mailbox rules against a real Dovecot (loopback only): a smart mailbox
// over the account's inbox carries a rule that flags and files what comes
// in. The mail already on the server when the account synchronises for the
// first time is left alone; a message delivered afterwards is flagged and
// moved by the rule once the account synchronises, and doveadm finds it
// flagged in the other mailbox on the server. Two rules that move a message
// back and forth between two mailboxes stop after a bounded chain, with the
// message in one place here and on the server. A rule that copies into a
// mailbox of its own node copies each message once. Every wait is bounded. One
// binary with its own controller, so the server starts once.
#include "dovecot_core.h"
#include "dovecot_test_main.h"

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>
#include <network/credentials.h>
#include <network/net_link.h>
#include <store/database.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit = 30s)
{
  return vez::dispatch::main_loop::pump_until(done, limit);
}

KsMailboxRef node(std::string const& url)
{
  return KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(url));
}

// The ids of stored messages with the subject in the mailbox of the URL.
std::vector<int32_t> stored(std::string const& subject, std::string const& url)
{
  database_t& store = *KsController::database();
  std::vector<int32_t> result;
  for(int32_t const id : store.query_manager.query_for_query_string("$Msgs")->current_set())
    if(store.get_header_string(id, "subject") == subject && store.get_header_string(id, "#source") == url)
      result.push_back(id);
  return result;
}

TEST(rules_dovecot, a_rule_flags_and_files_new_mail_on_the_server)
{
  KS_REQUIRE_DOVECOT(server);
  std::string const user = "rules-" + std::to_string(::getpid());
  std::string const password = "correct horse";
  server->add_user(user, password);
  ASSERT_TRUE(server->create_mailbox(user, "Filed"));
  ASSERT_TRUE(server->create_mailbox(user, "Other"));
  // Already there at the first synchronisation: the inbox's old mail.
  server->add_message(user, "INBOX", "From: ada@example.org\nSubject: Invoice\nMessage-ID: <old@example.org>\n\nOld.\n");

  dovecot_core_t const started(*server, user, password, "ks-rules-dovecot");
  ASSERT_TRUE(started.started());
  std::string const& account_url = started.account_url;
  std::string const inbox = account_url + "/INBOX";
  std::string const filed = account_url + "/Filed";
  ks::controller_t* const core = started.core;
  ks::imap_account_manager_t* const accounts = core->imap_manager();
  ASSERT_TRUE(accounts);
  {
    KsMailboxManager manager;
    manager.setup();
    // The user's smart mailbox over the inbox, with the rule, before the
    // account has ever synchronised.
    plist::array_t const rules{ plist::dictionary_t{ { "description", "File invoices" }, { "filter", "subject = 'Invoice'" },
      { "actions", plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "\\Flagged" } } },
                     plist::dictionary_t{ { "type", "moveMessage" }, { "mailbox", filed } } } } } };
    KsMailboxRef const watcher = KsMailbox::mailboxWithDictionary(
      { { "name", "Inbox rules" }, { "uuid", "RULES-DOVECOT" }, { "query", "#source = '" + inbox + "'" }, { "rules", rules } },
      manager.rootMailbox());
    ASSERT_TRUE(watcher && watcher->rulesMailboxQuery());

    accounts->synchronize("", false, false);
    ASSERT_TRUE(wait_for([&] { return stored("Invoice", inbox).size() == 1 && node(inbox) && !accounts->is_new_mailbox(inbox); }))
      << "the first synchronisation did not bring the inbox";
    vez::dispatch::main_loop::pump_until([] { return false; }, 500ms);
    // The first synchronisation's mail started no rule.
    ASSERT_EQ(stored("Invoice", inbox).size(), 1u) << "a rule ran on the first synchronisation's mail";
    int32_t const old = stored("Invoice", inbox).front();
    EXPECT_FALSE(core->get_flag_state(old, "\\Flagged"));

    // New mail arrives on the server; the account synchronises.
    server->add_message(user, "INBOX", "From: bob@example.org\nSubject: Invoice\nMessage-ID: <new@example.org>\n\nNew.\n");
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return stored("Invoice", filed).size() == 1; })) << "the rule did not file the new message";
    int32_t const filed_id = stored("Invoice", filed).front();
    EXPECT_TRUE(core->get_flag_state(filed_id, "\\Flagged"));
    EXPECT_EQ(KsController::database()->get_header_string(filed_id, "message-id"), "<new@example.org>");
    EXPECT_EQ(stored("Invoice", inbox), std::vector<int32_t>{ old });

    // The server follows: the message is flagged in "Filed" and gone from
    // the inbox, where the old one stays unflagged.
    bool on_server = false;
    for(int attempt = 0; attempt < 30 && !on_server; ++attempt) {
      accounts->synchronize(account_url, false, true);
      vez::dispatch::main_loop::pump_until([] { return false; }, 1s);
      std::optional<std::string> const found =
        server->doveadm({ "search", "-u", user, "mailbox", "Filed", "flagged", "header", "Message-ID", "new@example.org", "undeleted" });
      std::optional<std::string> const left = server->doveadm({ "search", "-u", user, "mailbox", "INBOX", "header", "Message-ID", "new@example.org", "undeleted" });
      on_server = found && !found->empty() && left && left->empty();
    }
    EXPECT_TRUE(on_server) << "the server did not get the flagged message in Filed";
    std::optional<std::string> const old_flags =
      server->doveadm({ "fetch", "-u", user, "flags", "mailbox", "INBOX", "header", "Message-ID", "old@example.org" });
    ASSERT_TRUE(old_flags);
    EXPECT_THAT(*old_flags, testing::Not(HasSubstr("\\Flagged")));

    // Two rules that undo each other: what reaches "Filed" goes to "Other",
    // what reaches "Other" goes back. The chain stops, and the message is in
    // one place, here and on the server.
    std::string const other = account_url + "/Other";
    auto bouncer = [&](char const* uuid, std::string const& from, std::string const& to) {
      plist::array_t const bounce{ plist::dictionary_t{ { "filter", "subject = 'Bounce'" },
        { "actions", plist::array_t{ plist::dictionary_t{ { "type", "moveMessage" }, { "mailbox", to } } } } } };
      return KsMailbox::mailboxWithDictionary({ { "name", uuid }, { "uuid", uuid }, { "query", "#source = '" + from + "'" }, { "rules", bounce } },
        manager.rootMailbox());
    };
    KsMailboxRef const there = bouncer("RULES-DOVECOT-THERE", filed, other);
    KsMailboxRef const back = bouncer("RULES-DOVECOT-BACK", other, filed);
    ASSERT_TRUE(there->rulesMailboxQuery() && back->rulesMailboxQuery());
    ASSERT_TRUE(wait_for([&] { return !accounts->is_new_mailbox(filed) && !accounts->is_new_mailbox(other); }))
      << "the mailboxes were not synchronised once";
    server->add_message(user, "Filed", "From: eve@example.org\nSubject: Bounce\nMessage-ID: <bounce@example.org>\n\nBack and forth.\n");
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return stored("Bounce", filed).size() + stored("Bounce", other).size() == 1; }))
      << "the bouncing message did not arrive";
    // Long enough for a chain without end to still be running.
    vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
    std::vector<int32_t> const in_filed = stored("Bounce", filed);
    std::vector<int32_t> const in_other = stored("Bounce", other);
    ASSERT_EQ(in_filed.size() + in_other.size(), 1u);
    std::string const settled = in_filed.empty() ? other : filed;
    // A chain that still runs moves the message many times a second.
    for(int sample = 0; sample < 20; ++sample) {
      vez::dispatch::main_loop::pump_until([] { return false; }, 50ms);
      ASSERT_EQ(stored("Bounce", settled).size(), 1u) << "the rules still move the message";
    }

    bool settled_on_server = false;
    for(int attempt = 0; attempt < 30 && !settled_on_server; ++attempt) {
      accounts->synchronize(account_url, false, true);
      vez::dispatch::main_loop::pump_until([] { return false; }, 1s);
      auto count = [&](char const* mailbox) {
        std::optional<std::string> const found =
          server->doveadm({ "search", "-u", user, "mailbox", mailbox, "header", "Message-ID", "bounce@example.org", "undeleted" });
        return found ? std::count(found->begin(), found->end(), '\n') : -1;
      };
      long const here = count(settled == filed ? "Filed" : "Other");
      long const elsewhere = count(settled == filed ? "Other" : "Filed");
      settled_on_server = here == 1 && elsewhere == 0;
    }
    EXPECT_TRUE(settled_on_server) << "the server does not hold the message once, where the store has it";

    // A rule that copies what it matches into a mailbox its own node takes
    // in: the copy is the rule's own doing, not new mail for it, so every
    // message is copied once (not once per level of the chain limit).
    plist::array_t const keep{ plist::dictionary_t{ { "filter", "subject = 'Keep a copy'" },
      { "actions", plist::array_t{ plist::dictionary_t{ { "type", "copyMessage" }, { "mailbox", filed } } } } } };
    KsMailboxRef const keeper = KsMailbox::mailboxWithDictionary({ { "name", "Copies" }, { "uuid", "RULES-DOVECOT-COPIES" },
      { "query", "#source = '" + inbox + "' or #source = '" + filed + "'" }, { "rules", keep } }, manager.rootMailbox());
    ASSERT_TRUE(keeper->rulesMailboxQuery());
    server->add_message(user, "INBOX", "From: kim@example.org\nSubject: Keep a copy\nMessage-ID: <copy@example.org>\n\nOnce.\n");
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return stored("Keep a copy", filed).size() >= 1; })) << "the rule did not copy the new message";
    vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
    EXPECT_EQ(stored("Keep a copy", inbox).size(), 1u);
    EXPECT_EQ(stored("Keep a copy", filed).size(), 1u) << "the rule copied its own copies";
    manager.exitCleanup();
  }
}

} // namespace
} // namespace ks::test

int main(int argc, char** argv)
{
  return ks::test::run_dovecot_tests<QCoreApplication>(argc, argv);
}
