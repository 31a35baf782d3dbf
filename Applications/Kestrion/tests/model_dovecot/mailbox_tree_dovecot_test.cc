// The mailbox tree against a real Dovecot (loopback only): the account's
// mailboxes appear as nodes with live counts, a mailbox that a second IMAP
// client creates and renames appears and moves in the tree, and a mailbox
// created through the mailbox manager exists on the server. Every wait is
// bounded. One binary with its own controller, so the server starts once.
#include "dovecot_core.h"
#include "dovecot_test_main.h"

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/sources_manager.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>
#include <network/credentials.h>
#include <network/net_link.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit = 30s)
{
  return vez::dispatch::main_loop::pump_until(done, limit);
}

KsMailboxRef node(std::string const& url)
{
  return KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(url));
}

TEST(mailbox_tree_dovecot, the_tree_follows_the_server)
{
  KS_REQUIRE_DOVECOT(server);
  std::string const user = "tree-" + std::to_string(::getpid());
  std::string const password = "correct horse";
  server->add_user(user, password);
  server->add_message(user, "INBOX", "From: ada@example.org\nSubject: One\nMessage-ID: <one@example.org>\n\nOne.\n");
  server->add_message(user, "INBOX", "From: ada@example.org\nSubject: Two\nMessage-ID: <two@example.org>\n\nTwo.\n", "S");
  // An imported folder's own INBOX, which sorts before the account's.
  ASSERT_TRUE(server->create_mailbox(user, "Big.INBOX"));

  dovecot_core_t const started(*server, user, password, "ks-model-dovecot");
  ASSERT_TRUE(started.started());
  std::string const& account_url = started.account_url;
  ks::controller_t* const core = started.core;
  ks::imap_account_manager_t* const accounts = core->imap_manager();
  ASSERT_TRUE(accounts);
  {
    KsMailboxManager manager;
    manager.setup();
    ASSERT_TRUE(node(account_url));
    accounts->synchronize("", false, false);

    // The inbox appears with its count of unread messages.
    std::string const inbox = account_url + "/INBOX";
    ASSERT_TRUE(wait_for([&] { return node(inbox) && node(inbox)->count() == 1; })) << "inbox or its count did not arrive";
    EXPECT_EQ(node(inbox)->numberOfMessages(), 2u);
    EXPECT_TRUE(node(inbox)->isInbox());
    // The window starts on the account's inbox, not on another named so.
    std::string const other = account_url + "/Big/INBOX";
    ASSERT_TRUE(wait_for([&] { return static_cast<bool>(node(other)); })) << "the folder's INBOX did not arrive";
    EXPECT_FALSE(node(other)->isInbox());
    EXPECT_EQ(KsMailboxUUIDs::sharedInstance().firstInbox(), node(inbox));

    // A second client creates a mailbox: a node appears under the account.
    ASSERT_TRUE(server->create_mailbox(user, "Projects"));
    std::string const projects = account_url + "/Projects";
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return static_cast<bool>(node(projects)); })) << "the new mailbox did not appear";
    EXPECT_EQ(node(projects)->parent(), node(account_url));

    // Searches saved over it and over its submailbox, one beside the inbox.
    ASSERT_TRUE(server->create_mailbox(user, "Projects.Sub"));
    server->add_message(user, "Projects", "From: ada@example.org\nSubject: Kept plan\nMessage-ID: <plan@example.org>\n\nA plan.\n");
    server->add_message(user, "Projects.Sub", "From: ada@example.org\nSubject: Kept detail\nMessage-ID: <sub@example.org>\n\nA detail.\n");
    std::string const sub = projects + "/Sub";
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return node(sub) && node(projects)->numberOfMessages() == 1 && node(sub)->numberOfMessages() == 1; }))
      << "the submailbox or the messages did not arrive";
    KsMailboxRef const over_projects = manager.createSmartMailboxWithName("Plans saved", { node(projects) });
    over_projects->updateSet(over_projects->set, QStringLiteral("subject ~ 'kept'"));
    KsMailboxRef const over_sub = manager.createSmartMailboxWithName("Details saved", { node(sub), node(inbox) });
    over_sub->updateSet(over_sub->set, QStringLiteral("subject ~ 'kept'"));
    ASSERT_EQ(over_projects->numberOfMessages(), 1u);
    ASSERT_EQ(over_sub->numberOfMessages(), 1u);
    // The mailbox the search field searches by default.
    vez::defaults::set("KsDefaultSearchMailbox", projects);
    // How the user arranged the lists of both (their columns and sorting),
    // beside one of another mailbox.
    plist::dictionary_t const arranged_projects{ { "mainOutline", plist::dictionary_t{ { "threadingType", std::string("flatThreading") } } } };
    plist::dictionary_t const arranged_sub{ { "mainOutline", plist::dictionary_t{ { "threadingType", std::string("referenceThreading") } } } };
    plist::dictionary_t const arranged_inbox{ { "mainOutline", plist::dictionary_t{ { "sortDescriptors", plist::data_t{ 1, 2 } } } } };
    vez::defaults::set("KsMailboxRelatedStates", plist::dictionary_t{ { projects, arranged_projects }, { sub, arranged_sub }, { inbox, arranged_inbox } });

    // ... and renames it: the node moves to its new URL, and the saved
    // searches follow it there, saved so for the next start.
    ASSERT_TRUE(server->doveadm({ "mailbox", "rename", "-s", "-u", user, "Projects", "Plans" }));
    std::string const plans = account_url + "/Plans";
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return node(plans) && !node(projects) && node(plans + "/Sub"); })) << "the rename did not arrive";
    EXPECT_EQ(node(plans)->name(), "Plans");
    auto const set_text = [](KsMailboxRef const& mailbox) {
      return mailbox->set ? KsMailboxSetString(*mailbox->set).toStdString() : std::string("(none)");
    };
    EXPECT_EQ(set_text(over_projects), "$'" + plans + "'");
    EXPECT_EQ(set_text(over_sub), "($'" + plans + "/Sub' or $'" + inbox + "')");
    EXPECT_TRUE(wait_for([&] { return over_projects->numberOfMessages() == 1 && over_sub->numberOfMessages() == 1; }))
      << over_projects->numberOfMessages() << " " << over_sub->numberOfMessages();
    plist::dictionary_t const file = manager.fileDictionary();
    bool saved_with_new_set = false;
    for(plist::any_t const& entry : std::get<plist::array_t>(file.at("mailboxes")))
      if(auto const& dictionary = std::get<plist::dictionary_t>(entry); dictionary.at("uuid") == plist::any_t(over_projects->UUID().toStdString()))
        saved_with_new_set = dictionary.at("set") == plist::any_t(plans);
    EXPECT_TRUE(saved_with_new_set);
    EXPECT_EQ(vez::defaults::get_string("KsDefaultSearchMailbox"), plans);
    vez::defaults::remove("KsDefaultSearchMailbox");
    // Their lists keep their arrangements under the new names.
    plist::dictionary_t const expected_arrangements{ { plans, arranged_projects }, { plans + "/Sub", arranged_sub }, { inbox, arranged_inbox } };
    EXPECT_EQ(vez::defaults::get("KsMailboxRelatedStates"), std::optional<plist::any_t>(expected_arrangements));
    vez::defaults::remove("KsMailboxRelatedStates");

    // A deleted mailbox's arrangement goes with it once the server deleted
    // it: a mailbox made later under the same name opens arranged afresh.
    // One deleted here and made again before the server heard of the
    // deletion is the same mailbox and keeps its arrangement.
    ASSERT_TRUE(server->create_mailbox(user, "Drafted"));
    ASSERT_TRUE(server->create_mailbox(user, "Regretted"));
    std::string const drafted = account_url + "/Drafted";
    std::string const regretted = account_url + "/Regretted";
    accounts->synchronize(account_url, false, true);
    ASSERT_TRUE(wait_for([&] { return node(drafted) && node(regretted); })) << "the mailboxes to delete did not arrive";
    vez::defaults::set("KsMailboxRelatedStates",
      plist::dictionary_t{ { drafted, arranged_projects }, { regretted, arranged_sub }, { inbox, arranged_inbox } });
    ASSERT_TRUE(accounts->delete_mailbox(regretted));
    EXPECT_EQ(accounts->create_mailbox(regretted, false), regretted);
    ASSERT_TRUE(accounts->delete_mailbox(drafted));
    ASSERT_TRUE(wait_for([&] {
      std::optional<std::string> const list = server->doveadm({ "mailbox", "list", "-u", user });
      return !node(drafted) && list && list->find("Drafted") == std::string::npos;
    })) << "the deletion did not reach the server";
    plist::dictionary_t const kept_arrangements{ { regretted, arranged_sub }, { inbox, arranged_inbox } };
    EXPECT_EQ(vez::defaults::get("KsMailboxRelatedStates"), std::optional<plist::any_t>(kept_arrangements));
    EXPECT_TRUE(node(regretted));
    KsMailboxRef const again = manager.createIMAPMailboxWithName("Drafted", node(account_url), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->UUID().toStdString(), drafted);
    EXPECT_EQ(vez::defaults::get("KsMailboxRelatedStates"), std::optional<plist::any_t>(kept_arrangements));
    vez::defaults::remove("KsMailboxRelatedStates");

    // A mailbox made through the manager exists on the server.
    KsMailboxRef const made = manager.createIMAPMailboxWithName("Made here", node(account_url), true);
    ASSERT_TRUE(made);
    ASSERT_TRUE(wait_for([&] {
      std::optional<std::string> const list = server->doveadm({ "mailbox", "list", "-u", user });
      return list && list->find("Made here") != std::string::npos;
    })) << "the mailbox did not reach the server";

    // Names the server would turn into a tree ("." is its delimiter, "/"
    // stands between the levels here) are refused with the reason shown to
    // the user; nothing is made, and the renamed mailbox keeps its name.
    std::vector<std::string> told;
    vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
      told.push_back(request.message);
      return vez::alert::first_button;
    });
    for(char const* name : { "v1.2", "a/b" })
    {
      EXPECT_FALSE(manager.createIMAPMailboxWithName(name, node(account_url), false)) << name;
      node(plans)->setName(name);
    }
    vez::alert::set_service(previous);
    EXPECT_THAT(told, testing::ElementsAre(testing::HasSubstr("“v1.2”"), testing::HasSubstr("“v1.2”"),
                        testing::HasSubstr("“a/b”"), testing::HasSubstr("“a/b”")));
    EXPECT_EQ(node(plans)->name(), "Plans");
    EXPECT_FALSE(node(plans)->pendingName.has_value());
    for(char const* name : { "v1", "v1.2", "v1/2", "a", "a/b" })
      EXPECT_FALSE(accounts->exists_mailbox(account_url + "/" + name, true)) << name;
    EXPECT_TRUE(accounts->exists_mailbox(plans, true));
    manager.exitCleanup();
  }
}

} // namespace
} // namespace ks::test

int main(int argc, char** argv)
{
  return ks::test::run_dovecot_tests<QCoreApplication>(argc, argv);
}
