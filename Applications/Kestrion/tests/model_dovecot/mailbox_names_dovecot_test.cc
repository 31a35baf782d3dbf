// Mailbox names a server chooses, against a real Dovecot (loopback only):
// names that read as pieces of the query language (quotes, backslashes,
// parentheses, operators, keywords, set names) each show exactly their own
// message, in the tree, in a saved search over them and in their counts,
// never another mailbox's or every message; a saved search made over such a
// mailbox before the program saw it follows it once it arrives, whatever
// the name ends with. Every wait is bounded. One
// binary with its own controller, so the server starts once.
#include "dovecot_core.h"
#include "dovecot_test_main.h"

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_set.h>
#include <model/mailbox_uuids.h>
#include <model/query_text.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>
#include <platform/main_loop.h>
#include <query/query.h>
#include <store/database.h>
#include <test_support/dovecot.h>

#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit = 30s)
{
  return vez::dispatch::main_loop::pump_until(done, limit);
}

KsMailboxRef child_named(KsMailboxRef const& parent, std::string const& name)
{
  if(!parent)
    return nullptr;
  for(KsMailboxRef const& child : parent->submailboxes())
    if(child->name().toStdString() == name)
      return child;
  return nullptr;
}

// The subjects of the messages a query text finds.
std::multiset<std::string> subjects_of(std::string const& text)
{
  std::multiset<std::string> found;
  query::query_t* const compiled = KsQueryText::compile(text, "test");
  std::shared_ptr<database_t> const store = KsController::database();
  for(int32_t const id : compiled->current_set())
    found.insert(store->get_header_string(id, "subject"));
  return found;
}

TEST(mailbox_names_dovecot, names_that_read_as_query_text_show_only_their_own_messages)
{
  KS_REQUIRE_DOVECOT(server);
  std::string const user = "names-" + std::to_string(::getpid());
  std::string const password = "correct horse";
  server->add_user(user, password);
  server->add_message(user, "INBOX", "From: ada@example.org\nSubject: inbox\nMessage-ID: <inbox@example.org>\n\nIn.\n");

  // "." is this server's delimiter and "/" no name's; every other byte here
  // is the name's own.
  std::vector<std::string> const hostile{ "it's", "a' or #source exists or 'b", "''", "back\\slash", "ends\\",
    "(open", "close)", "') or ($Msgs", "x || y", "a && b", "and", "or", "xor", "!exists", "$Msgs", "$'INBOX'",
    "$$Selection", "Archive:set", "ARCHIVE:set", "COUNT-x", "\"double\"", "%1 %2",
    "subject ~ x", "#source exists", "Ünïcödé", "R&D", "&-" };
  for(std::string const& name : hostile)
  {
    ASSERT_TRUE(server->create_mailbox(user, name)) << name;
    // Delivered into the inbox, then moved by the server: a maildir folder
    // is named in the server's encoding of the name, which only it writes.
    std::string const subject = "only " + name;
    server->add_message(user, "INBOX", "From: ada@example.org\nSubject: " + subject + "\nMessage-ID: <"
      + std::to_string(&name - hostile.data()) + "@example.org>\n\nOne.\n");
    ASSERT_TRUE(server->doveadm({ "move", "-u", user, name, "mailbox", "INBOX", "header", "Subject", subject })) << name;
  }

  dovecot_core_t const started(*server, user, password, "ks-model-names");
  ASSERT_TRUE(started.started());
  std::string const& account_url = started.account_url;
  ks::imap_account_manager_t* const accounts = started.core->imap_manager();
  ASSERT_TRUE(accounts);
  {
    KsMailboxManager manager;
    manager.setup();
    KsMailboxRef const account = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(account_url));
    ASSERT_TRUE(account);
    // Saved searches over mailboxes the program has not seen yet (a search
    // kept over a mailbox another client makes again): they show its
    // messages once it arrives.
    std::vector<KsMailboxRef> early;
    for(std::string const& name : hostile)
    {
      early.push_back(manager.createSmartMailboxWithName(QString::fromStdString("early " + name), {}));
      early.back()->updateSet(KsMailboxSet::mailbox(QString::fromStdString(account_url + "/" + name)), QString());
    }
    accounts->synchronize("", false, false);
    ASSERT_TRUE(wait_for([&] {
      for(std::string const& name : hostile)
        if(KsMailboxRef const mailbox = child_named(account, name); !mailbox || mailbox->numberOfMessages() != 1)
          return false;
      KsMailboxRef const inbox = child_named(account, "INBOX");
      return inbox && inbox->numberOfMessages() == 1;
    })) << "the mailboxes or their messages did not arrive:" << [&] {
      std::string missing;
      for(std::string const& name : hostile)
        if(KsMailboxRef const mailbox = child_named(account, name); !mailbox)
          missing += " [" + name + ": no node]";
        else if(mailbox->numberOfMessages() != 1)
          missing += " [" + name + ": " + std::to_string(mailbox->numberOfMessages()) + " messages]";
      return missing;
    }();

    for(std::string const& name : hostile)
    {
      KsMailboxRef const mailbox = child_named(account, name);
      std::multiset<std::string> const own{ "only " + name };
      EXPECT_EQ(subjects_of(KsQueryText::setReference(mailbox->UUID().toStdString())), own) << name;
      // Its unread count, and a saved search over it.
      EXPECT_EQ(mailbox->count(), 1u) << name;
      KsMailboxRef const saved = manager.createSmartMailboxWithName(QString::fromStdString("over " + name), { mailbox });
      saved->updateSet(saved->set, QStringLiteral("subject ~ 'only'"));
      EXPECT_EQ(saved->numberOfMessages(), 1u) << name;
      EXPECT_EQ(subjects_of(KsMailboxSetString(*saved->set).toStdString()), own) << name;
    }
    for(size_t i = 0; i < hostile.size(); ++i)
    {
      EXPECT_EQ(early[i]->numberOfMessages(), 1u) << hostile[i];
      EXPECT_EQ(subjects_of(KsMailboxSetString(*early[i]->set).toStdString()), std::multiset<std::string>{ "only " + hostile[i] })
        << hostile[i];
    }
    EXPECT_EQ(child_named(account, "INBOX")->numberOfMessages(), 1u);
    manager.exitCleanup();
  }
}

} // namespace
} // namespace ks::test

int main(int argc, char** argv)
{
  return ks::test::run_dovecot_tests<QCoreApplication>(argc, argv);
}
