// Mailbox query strings and counts: what each node's alias and count alias
// stand for, counts that follow the store live, filter keys, including
// submailboxes' messages without cycles, and server names with odd
// characters that stay data inside query text.
#include "model_fixture.h"

#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/mailbox_notifications.h>
#include <model/mailbox_uuids.h>
#include <model/query_text.h>

#include <store/database.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

// A super-root and a root like the mailbox manager's, so that nodes below
// the root are smart mailboxes; everything leaves the registry at the end.
class mailbox_counts_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    top = KsMailbox::mailboxWithName("top");
    root = KsMailbox::mailboxWithName("Mailboxes");
    root->setUUID("MAILBOXES");
    top->addMailbox(root);
  }
  void TearDown() override { top->exitCleanup(); }

  KsMailboxRef add(QString const& name, QString const& uuid, KsMailboxRef parent = nullptr)
  {
    KsMailboxRef const node = KsMailbox::mailboxWithName(name);
    node->setUUID(uuid);
    (parent ? parent : root)->addMailbox(node);
    return node;
  }
  static size_t size_of(QString const& text) { return KsQuery::queryWithNameAndQueryString("probe", text)->numberOfBodyParts(); }
  static void set_flags(int32_t id, std::string const& flags)
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(id, "#flags", flags);
  }

  KsMailboxRef top;
  KsMailboxRef root;
};

TEST_F(mailbox_counts_test_t, aliases_follow_sets_filters_and_submailboxes)
{
  KsMailboxRef const b = add("B", "COUNTS-B");
  b->queryString = "subject = 'counts-b'";
  b->update();
  KsMailboxRef const a = add("A", "COUNTS-A");
  a->updateSet(KsMailboxSet::mailbox("COUNTS-B"), "subject ~ 'x'");
  EXPECT_EQ(a->effectiveQueryString(), QString("$'COUNTS-A'"));
  EXPECT_EQ(a->expandedQueryString(), QString("($'COUNTS-B').filter(subject ~ 'x')"));
  a->filterEnabled = false;
  EXPECT_EQ(a->expandedQueryString(), QString("$'COUNTS-B'"));

  // A stored query with a filter, with or without filterEnabled.
  KsMailboxRef const q = add("Q", "COUNTS-Q");
  q->queryString = "$Q";
  q->filter = "F";
  EXPECT_EQ(q->effectiveQueryString(), QString("$Q.filter(F)"));

  // Including submailboxes' messages: the children's references.
  KsMailboxRef const parent = add("P", "COUNTS-P");
  parent->includeSubmailboxMessages = true;
  EXPECT_EQ(parent->expandedQueryString(), std::nullopt);
  add("C1", "COUNTS-C1", parent);
  add("C2", "COUNTS-C2", parent);
  EXPECT_EQ(parent->expandedQueryString(), QString("$'COUNTS-C1' or $'COUNTS-C2'"));

  // A server mailbox keeps its own query before its children, and "unread"
  // filters the whole expression until it is toggled off again.
  KsMailboxRef const account = add("Home", "imap://counts@example.com", nullptr);
  KsMailboxRef const server = add("M", "imap://counts@example.com/M", account);
  server->queryString = "$M";
  server->includeSubmailboxMessages = true;
  add("S1", "imap://counts@example.com/M/S1", server);
  EXPECT_EQ(server->expandedQueryString(), QString("$M or $'imap://counts@example.com/M/S1'"));
  server->toggleFilterKey("unread");
  EXPECT_EQ(server->expandedQueryString(), QString("($M or $'imap://counts@example.com/M/S1').filter(#flags.flag !=[x] '\\Seen')"));
  EXPECT_EQ(server->filterKeyString(), QString("●"));
  server->toggleFilterKey("flagged");
  EXPECT_EQ(server->filterKeyString(), std::nullopt);
  server->removeFilterKey("flagged");
  server->toggleFilterKey("unread");
  EXPECT_EQ(server->expandedQueryString(), QString("$M or $'imap://counts@example.com/M/S1'"));

  // A partition submailbox hands its filter key to its parent.
  KsMailboxRef const partition = add("Part", "COUNTS-PART", b);
  partition->isPartitioningMailbox = true;
  partition->queryString = "subject = 'p'";
  partition->setFilterKey("unread");
  EXPECT_TRUE(partition->toggleFiltersSet.empty());
  EXPECT_TRUE(b->toggleFiltersSet.contains("unread"));

  EXPECT_EQ(KsMailbox::mailboxUUIDsInSet(KsMailboxSet::combination(
              "Any", { KsMailboxSet::mailbox("A"), KsMailboxSet::combination("All", { KsMailboxSet::mailbox("B"), KsMailboxSet::mailbox("C1") }) })),
    QStringList({ "A", "B", "C1" }));
}

TEST_F(mailbox_counts_test_t, counts_follow_the_store_live_and_their_key)
{
  int32_t const first = add_simple("counts-live");
  KsMailboxRef const node = add("Live", "COUNTS-LIVE");
  node->queryString = "subject = 'counts-live'";
  node->update();
  // The default key counts what is unread.
  EXPECT_EQ(node->effectiveCountKey(), "unread");
  EXPECT_EQ(node->countKey, std::nullopt);
  EXPECT_EQ(node->count(), 1u);
  EXPECT_EQ(node->countColor, QString("#3478f6"));
  int32_t const second = add_simple("counts-live");
  EXPECT_EQ(node->count(), 2u);
  set_flags(first, "\\Seen");
  EXPECT_EQ(node->count(), 1u);

  // Another key counts another way; the whole node without a definition;
  // "none" has no count and no colour.
  node->setCountKey("total");
  EXPECT_EQ(node->count(), 2u);
  node->setCountKey("no-such-count");
  EXPECT_EQ(node->count(), 2u);
  EXPECT_EQ(node->countColor, std::nullopt);
  node->setCountKey("none");
  EXPECT_EQ(node->count(), 0u);
  node->setCountKey(std::nullopt);
  EXPECT_EQ(node->count(), 1u);
  set_flags(second, "\\Seen");
  EXPECT_EQ(node->count(), 0u);

  // Children's counts: with includeSubmailboxes the parent adds them up;
  // countOfChildren goes all the way down.
  add_simple("counts-child-a");
  add_simple("counts-child-b");
  add_simple("counts-child-b");
  KsMailboxRef const parent = add("Parent", "COUNTS-PARENT");
  // Set expressions, as the account layer writes for server mailboxes.
  parent->queryString = "$AllMessages.filter(subject = 'counts-nothing')";
  KsMailboxRef const c1 = add("C1", "COUNTS-PC1", parent);
  c1->queryString = "$AllMessages.filter(subject = 'counts-child-a')";
  KsMailboxRef const c2 = add("C2", "COUNTS-PC2", parent);
  c2->queryString = "$AllMessages.filter(subject = 'counts-child-b')";
  KsMailboxRef const c3 = add("C3", "COUNTS-PC3", c2);
  c3->queryString = "$AllMessages.filter(subject = 'counts-child-a')";
  parent->includeSubmailboxes = true;
  parent->updateCountFilterQueryRecursively(true);
  EXPECT_EQ(parent->count(), 3u);
  EXPECT_EQ(parent->countOfChildren(), 4u);
  // Children inherit "none" unless they have a key of their own; with
  // theirs, the parent's count is the children part alone.
  parent->setCountKey("none");
  EXPECT_EQ(parent->count(), 0u);
  c1->countKey = "total";
  c2->countKey = "total";
  parent->updateCountFilterQueryRecursively(true);
  EXPECT_EQ(parent->count(), 3u);
}

TEST_F(mailbox_counts_test_t, a_query_that_is_a_filter_joins_its_submailboxes)
{
  // A stored query that is a filter rather than a set expression: a count
  // of its submailboxes and its own unread joined, and the messages of its
  // submailboxes shown with its own.
  int32_t const own = add_simple("counts-filter-own");
  add_simple("counts-filter-own");
  add_simple("counts-filter-child");
  set_flags(own, "\\Seen");
  stderr_capture_t errors;
  KsMailboxRef const parent = add("F", "COUNTS-FILTER");
  parent->queryString = "subject = 'counts-filter-own'";
  add("FC", "COUNTS-FILTER-CHILD", parent)->queryString = "subject = 'counts-filter-child'";
  parent->includeSubmailboxes = true;
  parent->updateCountFilterQueryRecursively(true);
  EXPECT_EQ(parent->count(), 2u);

  KsMailboxRef const account = add("Home", "imap://filter@example.com", nullptr);
  KsMailboxRef const server = add("M", "imap://filter@example.com/M", account);
  server->queryString = "subject = 'counts-filter-own'";
  KsMailboxRef const submailbox = add("S1", "imap://filter@example.com/M/S1", server);
  submailbox->queryString = "subject = 'counts-filter-child'";
  submailbox->update();
  server->setIncludeSubmailboxMessages(true);
  EXPECT_EQ(size_of("$'imap://filter@example.com/M'"), 3u);
  EXPECT_EQ(errors.text().find("Error: "), std::string::npos) << errors.text();
}

TEST_F(mailbox_counts_test_t, including_submailboxes_refuses_cycles_and_partitions)
{
  KsMailboxRef const parent = add("P", "COUNTS-CYCLE");
  KsMailboxRef const child = add("C", "COUNTS-CYCLE-CHILD", parent);
  child->updateSet(KsMailboxSet::mailbox("COUNTS-CYCLE"), "");
  stderr_capture_t beep;
  parent->setIncludeSubmailboxMessages(true);
  EXPECT_FALSE(parent->includeSubmailboxMessages);
  EXPECT_NE(beep.text().find('\a'), std::string::npos);

  KsMailboxRef const partitioned = add("Parted", "COUNTS-PARTED");
  partitioned->partitioningHeader = "from";
  partitioned->setIncludeSubmailboxMessages(true);
  EXPECT_FALSE(partitioned->includeSubmailboxMessages);

  KsMailboxRef const plain = add("Plain", "COUNTS-PLAIN");
  add("Leaf", "COUNTS-PLAIN-LEAF", plain)->queryString = "subject = 'counts-leaf'";
  plain->setIncludeSubmailboxMessages(true);
  EXPECT_TRUE(plain->includeSubmailboxMessages);
}

// Names from a server (quotes, "/", "..", control characters, non-ASCII)
// are UUIDs and aliases only: quoted where they are referred to, never
// unescaped, so they select exactly their own messages.
TEST_F(mailbox_counts_test_t, odd_server_names_stay_data)
{
  int32_t const mine = add_simple("counts-odd");
  add_simple("counts-other");
  KsMailboxRef const account = add("Odd", "imap://odd@example.com");
  std::vector<QString> const names = { "It's", "a'); $AllMessages or ('", "../../etc", "tab\there\x01", "Überfällig ✉",
    "\\' or subject ~ ''" };
  int made = 0;
  for(QString const& name : names) {
    SCOPED_TRACE(name.toStdString());
    QString const uuid = "imap://odd@example.com/" + name;
    KsMailboxRef const server = add(name, uuid, account);
    server->queryString = QString::fromStdString("#body-part-id = " + std::to_string(mine));
    server->update();
    EXPECT_EQ(server->effectiveQueryString(), server->queryString);
    EXPECT_EQ(size_of(KsQueryText::setReference(uuid)), 1u);
    // The count alias is named by the raw UUID and referred to quoted.
    EXPECT_EQ(size_of(KsQueryText::setReference("COUNT-" + uuid)), 1u);
    // A smart mailbox over it selects that one message too.
    KsMailboxRef const smart = add("Over " + name, "COUNTS-OVER-" + QString::number(++made));
    smart->updateSet(KsMailboxSet::mailbox(uuid), "");
    EXPECT_EQ(smart->expandedQueryString(), KsQueryText::setReference(uuid));
    EXPECT_EQ(size_of(KsQueryText::setReference(smart->UUID())), 1u);
  }
}

// With "KsDebugCountBug" a smart mailbox without a set that counts
// anything stops the program (a fault in the query graph); without it the
// count is read as it is. The switch is read once per process, so only the
// death test's own process (started afresh) turns it on, in memory.
TEST_F(mailbox_counts_test_t, the_count_bug_check_stops_only_when_switched_on)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_simple("counts-bug");
  KsMailboxRef const node = add("Stray", "COUNTS-BUG");
  node->queryString = "subject = 'counts-bug'";
  node->update();
  ASSERT_TRUE(node->isSmartMailbox());
  ASSERT_FALSE(node->set);
  EXPECT_DEATH(
    {
      vez::defaults::register_defaults(plist::dictionary_t{ { "KsDebugCountBug", true } });
      node->count();
    },
    testing::HasSubstr("Fatal: Getting unexpected non-zero-count for \u201cStray\u201d (COUNTS-BUG), set: (null), filter: \n"
                       " Query: "));
  EXPECT_EQ(node->count(), 1u);

  // A smart mailbox with a set is what counts are for.
  KsMailboxRef const over = add("Over", "COUNTS-BUG-OVER");
  over->updateSet(KsMailboxSet::mailbox("COUNTS-BUG"), "");
  EXPECT_EQ(over->count(), 1u);
}

TEST_F(mailbox_counts_test_t, query_changes_are_announced)
{
  std::vector<QString> heard;
  std::vector<KsSubscription> subscriptions;
  for(char const* name : { KsMailboxNotifications::didChangeMailboxQuery, KsMailboxNotifications::didChangeFilterKey,
        KsMailboxNotifications::didChangeMailboxSet, KsMailboxNotifications::willUpdateMailboxStyle,
        KsMailboxNotifications::didUpdateMailboxStyle })
    subscriptions.push_back(KsMailboxNotifications::observe(name, [&](KsMailboxNotification const& n) { heard.push_back(n.name); }));
  KsMailboxRef const node = add("Smart", "COUNTS-NOTE");
  node->updateSet(KsMailboxSet::mailbox("INBOX"), "");
  EXPECT_EQ(heard, (std::vector<QString>{ "KsDidChangeMailboxQuery", "KsDidChangeMailboxSet", "KsWillUpdateMailboxStyle",
                     "KsDidUpdateMailboxStyle" }));
  heard.clear();
  node->updateSet(KsMailboxSet::mailbox("SENT"), "");
  EXPECT_EQ(heard, (std::vector<QString>{ "KsDidChangeMailboxQuery", "KsDidChangeMailboxSet" }));
  heard.clear();
  node->toggleFilterKey("unread");
  EXPECT_EQ(heard, (std::vector<QString>{ "KsDidChangeMailboxQuery", "KsDidChangeFilterKey" }));
}

} // namespace
} // namespace ks::test
