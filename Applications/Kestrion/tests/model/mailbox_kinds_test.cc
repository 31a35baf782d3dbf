// Mailbox kinds and server state: what each node is and what the user may
// do with it, the server node behind it and that node's state as the
// account layer keeps it, online and offline, quotas, and one child per
// account below nodes that show accounts.
#include "model_fixture.h"

#include <model/mailbox.h>
#include <model/mailbox_notifications.h>
#include <model/mailbox_uuids.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

// The manager's shape: super-root, MAILBOXES with standard mailboxes and
// SOURCES with the fixture's two accounts and a server mailbox.
class mailbox_kinds_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    // The fixture's account has no server: an earlier test's failed pass
    // leaves it waiting for its retry timer, which every mailbox's state
    // reports first. These cases start from an account at rest.
    std::string path;
    if(ks::imap_account_t* const at_rest = imap()->account_for_url(model_account, path))
      at_rest->clear_connections();
    top = KsMailbox::mailboxWithName("top");
    mailboxes = add("Mailboxes", "MAILBOXES", top);
    sources = add("Sources", "SOURCES", top);
    account = add("Home", model_account, sources);
    second = add("Work", model_second_account, sources);
    inbox = add("INBOX", model_inbox, account);
    folder_url = imap()->create_mailbox(std::string(model_account) + "/Kinds", true);
    ASSERT_FALSE(is_no_header_value(folder_url));
    folder = add("Kinds", QString::fromStdString(folder_url), account);
    nested_inbox = add("Inbox", QString::fromStdString(folder_url) + "/Inbox", folder);
    universal = add("Inbox", "INBOX", mailboxes);
    all = add("All Messages", "ALL_MESSAGES", mailboxes);
    universal->setStandardMailbox(true);
    all->setStandardMailbox(true);
    nested_standard = add("Below", "KINDS-BELOW-INBOX", universal);
    nested_standard->setStandardMailbox(true);
    smart = add("Smart", "KINDS-SMART", mailboxes);
  }
  void TearDown() override
  {
    top->exitCleanup();
    imap()->set_state(model_account, "online");
    KsMailboxUUIDs::sharedInstance().clearCachedAccountMailboxes();
  }
  static ks::imap_account_manager_t* imap() { return KsController::controller()->imap_manager(); }
  static KsMailboxRef add(QString const& name, QString const& uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const node = KsMailbox::mailboxWithName(name);
    node->setUUID(uuid);
    if(parent)
      parent->addMailbox(node);
    return node;
  }

  KsMailboxRef top, mailboxes, sources, account, second, inbox, folder, nested_inbox, universal, all, nested_standard, smart;
  std::string folder_url;
};

TEST_F(mailbox_kinds_test_t, kinds_and_capabilities_follow_uuid_place_and_flags)
{
  struct row_t {
    char const* what;
    KsMailboxRef node;
    bool imap, imap_account, smart_kind, universal_kind, inbox_kind, renamable, deletable, account_mailbox;
  };
  std::vector<row_t> const rows = {
    { "account", account, true, true, false, false, false, true, true, true },
    { "inbox", inbox, true, false, false, false, true, false, true, true },
    { "folder", folder, true, false, false, false, false, true, true, true },
    { "inbox deeper", nested_inbox, true, false, false, false, false, true, true, true },
    { "universal", universal, false, false, false, true, false, true, false, true },
    { "all messages", all, false, false, false, false, false, true, false, false },
    { "nested standard", nested_standard, false, false, false, false, false, false, false, false },
    { "smart", smart, false, false, true, false, false, true, true, false },
    { "root", mailboxes, false, false, false, false, false, false, false, false },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.node->isIMAPMailbox(), row.imap);
    EXPECT_EQ(row.node->isIMAPAccount(), row.imap_account);
    EXPECT_EQ(row.node->isSmartMailbox(), row.smart_kind);
    EXPECT_EQ(row.node->isUniversalMailbox(), row.universal_kind);
    EXPECT_EQ(row.node->isInbox(), row.inbox_kind);
    EXPECT_EQ(row.node->isRenamable(), row.renamable);
    EXPECT_EQ(row.node->isDeletable(), row.deletable);
    EXPECT_EQ(row.node->hasAccountMailbox(), row.account_mailbox);
  }
  EXPECT_TRUE(mailboxes->isRootSmartMailbox());
  EXPECT_TRUE(sources->isRootSourceMailbox());
  EXPECT_TRUE(all->isAllMessagesOrAllJunkDeleted());
  EXPECT_TRUE(smart->isDuplicable());
  EXPECT_FALSE(universal->canToggleOnlineState());
  EXPECT_TRUE(folder->canToggleOnlineState());

  // A partition submailbox with an "imap://" UUID is no server mailbox.
  KsMailboxRef const partition = add("p", QString::fromStdString(folder_url) + "/partition", folder);
  partition->isPartitioningMailbox = true;
  EXPECT_FALSE(partition->isIMAPMailbox());
  EXPECT_FALSE(partition->isEditable());

  // A smart mailbox over one server mailbox stands for it.
  smart->updateSet(KsMailboxSet::mailbox(folder->UUID()), "");
  EXPECT_EQ(smart->accountMailbox(), folder);
  EXPECT_TRUE(smart->isDragTarget());
  EXPECT_FALSE(account->isDragTarget());

  KsMailboxRef const copy = smart->duplicateMailbox();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name(), "Smart (copy)");
  EXPECT_NE(copy->UUID(), smart->UUID());
  EXPECT_EQ(copy->set, smart->set);
  EXPECT_EQ(copy->parent(), nullptr);
  copy->exitCleanup();
}

TEST_F(mailbox_kinds_test_t, server_state_is_the_account_layers)
{
  EXPECT_EQ(smart->mailboxState(), "synchronized");
  EXPECT_TRUE(smart->isOnline());
  EXPECT_FALSE(smart->isOffline());

  folder->takeOffline();
  EXPECT_EQ(imap()->get_state(folder_url), "offline");
  EXPECT_TRUE(folder->isOffline());
  folder->synchronize(); // an offline mailbox is taken online instead
  EXPECT_NE(imap()->get_state(folder_url), "offline");

  account->takeOffline();
  EXPECT_TRUE(account->isOffline());
  EXPECT_TRUE(inbox->isOffline());
  account->takeOnline();
  EXPECT_FALSE(inbox->isOffline());

  // Type and schedule pass through; nothing stores the marker, and the
  // universal mailbox's type is its own identifier.
  folder->setMailboxType(QString("junk"));
  EXPECT_EQ(folder->mailboxType(), QString("junk"));
  folder->setMailboxType(std::nullopt);
  EXPECT_EQ(folder->mailboxType(), std::nullopt);
  EXPECT_EQ(universal->mailboxType(), QString("inbox"));
  EXPECT_EQ(smart->mailboxType(), std::nullopt);
  folder->setMailboxSchedule(QString("manual"));
  EXPECT_EQ(folder->mailboxSchedule(), QString("manual"));
  folder->setMailboxSchedule(std::nullopt); // back to the account layer's default
  EXPECT_NE(folder->mailboxSchedule(), QString("manual"));

  EXPECT_TRUE(folder->canSynchronize());
  EXPECT_TRUE(sources->canSynchronize());
  EXPECT_FALSE(smart->canSynchronize());
}

TEST_F(mailbox_kinds_test_t, quota_text_from_the_level)
{
  auto const quotas = [](plist::any_t usage, plist::any_t limit) {
    return plist::dictionary_t{ { "", plist::dictionary_t{ { "storage", plist::dictionary_t{ { "usage", usage }, { "limit", limit } } } } } };
  };
  struct row_t {
    plist::dictionary_t quotas;
    std::optional<QString> text;
  };
  std::vector<row_t> const rows = {
    { quotas(int32_t(850), int32_t(1000)), QString("85.0%") },
    { quotas(int32_t(800), int32_t(1000)), QString("80.0%") },
    { quotas(int32_t(799), int32_t(1000)), std::nullopt },
    { quotas(uint64_t(5000000000), uint64_t(5000000000)), QString("100.0%") },
    { quotas(int32_t(900), int32_t(0)), std::nullopt },
    { quotas("900", int32_t(1000)), std::nullopt },
    { plist::dictionary_t{ { "", plist::dictionary_t{ { "messages", int32_t(1) } } } }, std::nullopt },
    { plist::dictionary_t{}, std::nullopt },
  };
  for(row_t const& row : rows)
    EXPECT_EQ(KsMailbox::quotaPercentageStringForQuotas(&row.quotas, 80.0), row.text);
  EXPECT_EQ(KsMailbox::quotaPercentageStringForQuotas(nullptr, 80.0), std::nullopt);
  EXPECT_EQ(folder->quotaPercentageString(), std::nullopt); // the account layer has none
}

TEST_F(mailbox_kinds_test_t, account_children_one_per_account)
{
  ASSERT_EQ(KsMailbox::numberOfAccounts(), 2u);
  KsMailboxRef const shows = add("Inboxes", "KINDS-SHOWS", mailboxes);
  std::vector<QString> heard;
  KsSubscription const listening = KsMailboxNotifications::observe(KsMailboxNotifications::didUpdateMailbox,
    [&](KsMailboxNotification const& n) { heard.push_back(n.mailbox->name() + (n.recurse ? " recurse" : "")); });
  shows->setShowAccounts(true);
  EXPECT_THAT(heard, testing::ElementsAre("Inboxes recurse"));
  ASSERT_EQ(shows->numberOfSubmailboxes(), 2u);
  // In the order of the accounts under SOURCES, each filtered to its server.
  KsMailboxRef const home = shows->submailboxAtIndex(0);
  EXPECT_EQ(home->name(), "Home");
  EXPECT_TRUE(home->isAutoShownAccount);
  EXPECT_EQ(home->UUID(), "KINDS-SHOWS:anna%40example.com@mail.example.com");
  EXPECT_EQ(home->filter, "#source.server = 'anna%40example.com@mail.example.com'");
  EXPECT_EQ(shows->submailboxAtIndex(1)->name(), "Work");

  // Asking again makes nothing twice.
  shows->updateChildrenForAccounts(KsMailbox::accountChildDictionaries());
  EXPECT_EQ(shows->numberOfSubmailboxes(), 2u);

  // An account child of a universal mailbox stands for that account's
  // standard mailbox of the kind; with none, it has no account mailbox.
  universal->setShowAccounts(true);
  ASSERT_EQ(universal->numberOfSubmailboxes(), 3u); // "Below" stays
  KsMailboxRef const child = KsMailboxUUIDs::sharedInstance().mailboxForUUID("INBOX:anna%40example.com@mail.example.com");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->isAccountChildOfUniversalMailbox());
  std::string const standard = imap()->get_standard_mailbox(model_account, "inbox");
  if(is_no_header_value(standard)) {
    stderr_capture_t log;
    EXPECT_EQ(child->accountMailbox(), nullptr);
    EXPECT_THAT(log.text(), testing::HasSubstr("failed for imap://anna%40example.com@mail.example.com"));
  }
  else {
    EXPECT_EQ(child->accountMailbox() ? child->accountMailbox()->UUID().toStdString() : std::string(), standard);
  }

  // Including submailboxes' messages shows no account children.
  KsMailboxRef const including = KsMailbox::mailboxWithDictionary(
    plist::dictionary_t{ { "name", "Both" }, { "showAccounts", true }, { "includeSubmailboxMessages", true } }, mailboxes);
  ASSERT_TRUE(including);
  EXPECT_EQ(including->numberOfSubmailboxes(), 0u);
  EXPECT_FALSE(including->shouldShowAccounts());
}

} // namespace
} // namespace ks::test
