// Mailbox nodes and their registry: tree edits, ordering, renames with
// their notifications, the UUID registry with its query aliases, and names
// from servers and mail that never change what a query means.
#include "model_fixture.h"

#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/mailbox_notifications.h>
#include <model/mailbox_uuids.h>
#include <model/query_text.h>

#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>
#include <controller/identities_manager.h>
#include <query/query_manager.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Nodes made by a test leave the registry (and their aliases) with it.
class mailbox_tree_test_t : public model_test_t {
protected:
  // Nodes a test detached or never put in a tree are cleaned up as well, because the loop goes
  // over the list node() keeps and not over a parent's children. A node made by calling KsMailbox
  // directly must be pushed to that list by the test.
  void TearDown() override
  {
    for(KsMailboxRef const& node : made)
      node->exitCleanup();
  }
  // The node starts with the UUID mailboxWithName gives it; a non-empty uuid then replaces that
  // one through setUUID, while an empty one leaves it as it is. The node has no parent yet, so
  // each test builds its own tree.
  KsMailboxRef node(QString const& name, QString const& uuid = QString())
  {
    KsMailboxRef const made_node = KsMailbox::mailboxWithName(name);
    if(!uuid.isEmpty())
      made_node->setUUID(uuid);
    made.push_back(made_node);
    return made_node;
  }
  // Gives the children's names in their current order, so a comparison with it checks both which
  // children are there and where they stand.
  static QStringList names(KsMailbox const& parent)
  {
    QStringList result;
    for(KsMailboxRef const& child : parent.submailboxes())
      result.push_back(child->name());
    return result;
  }
  // Every notification of the names, as "<name> <mailbox name>[ recurse]".
  struct listener_t {
    // The callback captures this, so a listener must stay where it was constructed. It hears the
    // chosen notifications from any node, not just one, which is why tests create it after
    // building their tree or clear heard before the step they check.
    explicit listener_t(std::initializer_list<char const*> names)
    {
      for(char const* name : names)
        subscriptions.push_back(KsMailboxNotifications::observe(name, [this](KsMailboxNotification const& n) {
          // The mailbox's name is read while the notification is being delivered, so the text
          // shows the name the node had at that moment. The rename tests rely on this to tell the
          // state before a rename from the state after it.
          heard.push_back(n.name + " " + (n.mailbox ? n.mailbox->name() : "-") + (n.recurse ? " recurse" : ""));
        }));
    }
    std::vector<KsSubscription> subscriptions;
    QStringList heard;
  };
  KsMailboxes made;
};

TEST_F(mailbox_tree_test_t, new_nodes_are_named_and_registered)
{
  // No name at all becomes the placeholder, while mailbox() below leaves the name empty. Both
  // nodes still get a UUID of their own without asking for one.
  KsMailboxRef const unnamed = KsMailbox::mailboxWithName(std::nullopt);
  made.push_back(unnamed);
  EXPECT_EQ(unnamed->name(), "<unnamed>");
  KsMailboxRef const plain = KsMailbox::mailbox();
  made.push_back(plain);
  EXPECT_EQ(plain->name(), "");
  EXPECT_FALSE(plain->UUID().isEmpty());
  // Creation alone registers the node: no setUUID call comes before this lookup.
  EXPECT_EQ(KsMailboxUUIDs::sharedInstance().mailboxForUUID(plain->UUID()), plain);
  EXPECT_NE(plain->UUID(), unnamed->UUID());
}

TEST_F(mailbox_tree_test_t, children_move_after_and_to_places)
{
  KsMailboxRef const parent = node("parent");
  for(char const* name : { "K", "L", "M", "N" })
    parent->addMailbox(node(name));
  // Looks the node up by name on each use, because the moves keep changing the indexes.
  auto const child = [&](char const* name) { return parent->submailboxWithName(name); };
  struct case_t {
    char const* moved;
    char const* after; // null: first
    QStringList expected;
  };
  // Each expected list is the result of one move from K, L, M, N. For the first, taking K out
  // leaves L, M, N, and putting it after M gives L, M, K, N.
  case_t const cases[] = {
    { "K", "M", { "L", "M", "K", "N" } },
    { "N", "K", { "K", "N", "L", "M" } },
    { "M", nullptr, { "M", "K", "L", "N" } },
    { "L", "K", { "K", "L", "M", "N" } },
  };
  // Sending K, L, M and N to the last place in turn restores the order whatever the previous case
  // left. From L, M, K, N the steps give L M N K, then M N K L, then N K L M, then K L M N.
  for(case_t const& c : cases) {
    // Each case starts from K, L, M, N.
    for(char const* name : { "K", "L", "M", "N" })
      parent->moveMailboxToIndex(child(name), parent->numberOfSubmailboxes() - 1);
    ASSERT_EQ(names(*parent), QStringList({ "K", "L", "M", "N" }));
    // A null second argument means there is no sibling to follow, so the node goes to the front.
    parent->moveMailboxAfterMailbox(child(c.moved), c.after ? child(c.after) : nullptr);
    EXPECT_EQ(names(*parent), c.expected) << c.moved << " after " << (c.after ? c.after : "nothing");
  }
  parent->moveMailboxToIndex(child("K"), 0);
  QStringList const before = names(*parent);
  // Neither of these two moves may change the order: the first names the index L already has, and
  // the second names the number of children, which is one past the last valid index.
  parent->moveMailboxToIndex(child("L"), *parent->indexOfSubmailbox(*child("L")));
  parent->moveMailboxToIndex(child("L"), parent->numberOfSubmailboxes());
  EXPECT_EQ(names(*parent), before);
  // The first child has nothing before it and the answer is null, not a wrap to the last child.
  EXPECT_EQ(parent->mailboxBeforeMailbox(*parent->submailboxAtIndex(0)), nullptr);
  EXPECT_EQ(parent->mailboxBeforeMailbox(*parent->submailboxAtIndex(1)), parent->submailboxAtIndex(0));
  EXPECT_EQ(child("L")->parent(), parent);
  EXPECT_EQ(parent->submailboxWithName("Z"), nullptr);
}

TEST_F(mailbox_tree_test_t, inserting_and_removing_notify_unless_disabled)
{
  KsMailboxRef const parent = node("parent");
  KsMailboxRef const child = node("child");
  listener_t listener{ KsMailboxNotifications::didChangeSubmailboxes, KsMailboxNotifications::didRemoveMailbox };
  parent->addMailbox(child);
  parent->removeMailbox(child);
  // An addition is announced for the parent whose list changed, a removal for the child that went.
  // Code that watches a parent for removals has to listen for the child's notification.
  EXPECT_EQ(listener.heard, QStringList({ "KsDidChangeSubmailboxes parent", "KsDidRemoveMailbox child" }));
  EXPECT_EQ(child->parent(), nullptr);

  listener.heard.clear();
  // The flag is set on the parent only, yet it also silences the removal notice that names the
  // child.
  parent->disabledNotifications = true;
  parent->includeSubmailboxMessages = true;
  parent->addMailbox(child);
  parent->removeMailbox(child);
  EXPECT_TRUE(listener.heard.isEmpty());
}

TEST_F(mailbox_tree_test_t, smart_mailboxes_are_collected_depth_first)
{
  KsMailboxRef const top = node("top");
  KsMailboxRef const root = node("root");
  top->addMailbox(root);
  KsMailboxRef const smart = node("S");
  KsMailboxRef const inner = node("T");
  KsMailboxRef const server = node("server", "imap://anna%40example.com@mail.example.com/Smart-Test");
  root->addMailbox(smart);
  smart->addMailbox(inner);
  root->addMailbox(server);
  KsMailboxes found;
  root->collectSmartMailboxes(found);
  // A node comes after its own descendants, so T precedes S, which contains it. The node the
  // collection starts from is left out, and so is the child with a server URL as its UUID.
  EXPECT_THAT(found, ElementsAre(inner, smart));
}

TEST_F(mailbox_tree_test_t, renames_keep_or_sort_the_siblings)
{
  KsMailboxRef const manual = node("manual");
  manual->storedSortOrder = "manual";
  KsMailboxRef const a = node("a");
  KsMailboxRef const b = node("b");
  manual->addMailbox(a);
  manual->addMailbox(b);
  // Created after both children were added, so the notifications of those additions are not in the
  // list.
  listener_t listener{ KsMailboxNotifications::didUpdateMailbox, KsMailboxNotifications::didChangeSubmailboxes };
  a->setName("a"); // the same name: nothing
  EXPECT_TRUE(listener.heard.isEmpty());
  // Under manual order the renamed child keeps its place even though z sorts after b. Both
  // notifications name the renamed node, not its parent.
  a->setName("z");
  EXPECT_EQ(names(*manual), QStringList({ "z", "b" }));
  EXPECT_EQ(listener.heard, QStringList({ "KsDidUpdateMailbox z", "KsDidChangeSubmailboxes z" }));

  listener.heard.clear();
  manual->storedSortOrder = "alpha";
  // With alphabetical order the rename sorts the siblings: z, c becomes c, z. The update is now
  // posted for the parent and marked recurse, because other children may have moved too, while the
  // second notification still names the renamed node.
  b->setName("c");
  EXPECT_EQ(names(*manual), QStringList({ "c", "z" }));
  EXPECT_EQ(listener.heard, QStringList({ "KsDidUpdateMailbox manual recurse", "KsDidChangeSubmailboxes c" }));
}

TEST_F(mailbox_tree_test_t, a_server_rename_the_controller_refuses_keeps_the_name)
{
  KsMailboxRef const parent = node("account");
  KsMailboxRef const mailbox = node("Old", "imap://nobody%40example.com@nowhere.example/Old");
  parent->addMailbox(mailbox);
  stderr_capture_t errors;
  // A node with a server URL has to ask the controller before it changes its name. No account
  // matches this URL, so the request is refused, and neither the shown name nor a pending one may
  // be left altered.
  mailbox->setName("New");
  EXPECT_EQ(mailbox->name(), "Old");
  EXPECT_FALSE(mailbox->pendingName);
  EXPECT_THAT(errors.text(), HasSubstr("Warning: Mailbox cannot be moved (Old, New)"));
}

TEST_F(mailbox_tree_test_t, sorting_orders_names_partitions_and_accounts)
{
  KsMailboxRef const reverse = node("reverse");
  reverse->storedSortOrder = "reverseAlpha";
  reverse->addMailbox(node("Alpha"));
  reverse->addMailbox(node("beta"));
  // Adding children does not settle their order here; the explicit sort does. The argument says
  // whether the levels below are sorted too.
  reverse->sortChildrenRecursively(false);
  EXPECT_EQ(names(*reverse), QStringList({ "beta", "Alpha" }));

  KsMailboxRef const partitioned = node("partitioned");
  partitioned->storedSortOrder = "alpha";
  partitioned->partitioningHeader = "from";
  KsMailboxRef const p1 = node("b");
  KsMailboxRef const x = node("X");
  KsMailboxRef const p2 = node("a");
  // The two partition children are added on either side of X, in the order b, X, a. Sorting brings
  // them together in name order, a then b, with the ordinary child X after them.
  p1->isPartitioningMailbox = p2->isPartitioningMailbox = true;
  for(KsMailboxRef const& child : { p1, x, p2 })
    partitioned->addMailbox(child);
  partitioned->sortChildrenRecursively(false);
  EXPECT_THAT(partitioned->submailboxes(), ElementsAre(p2, p1, x));

  // Manual order stays; the recursion still sorts below.
  KsMailboxRef const manual = node("manual");
  manual->storedSortOrder = "manual";
  KsMailboxRef const zed = node("zed");
  KsMailboxRef const abc = node("abc");
  manual->addMailbox(zed);
  manual->addMailbox(abc);
  abc->storedSortOrder = "alpha";
  abc->addMailbox(node("y"));
  abc->addMailbox(node("x"));
  // Each level follows its own stored order. The manual level keeps zed before abc, but the
  // recursion still reaches abc and turns its children y, x into x, y.
  manual->sortChildrenRecursively(true);
  EXPECT_EQ(names(*manual), QStringList({ "zed", "abc" }));
  EXPECT_EQ(names(*abc), QStringList({ "x", "y" }));

  KsMailboxRef const sources = node("Accounts", "SOURCES");
  KsMailboxRef const account_a = node("A", "imap://a%40example.com@a.example");
  KsMailboxRef const account_b = node("B", "imap://b%40example.com@b.example");
  sources->addMailbox(account_a);
  sources->addMailbox(account_b);
  KsMailboxRef const shows = node("Inboxes");
  shows->showAccounts = true;
  // The part of each child's UUID after the colon repeats the account URL without its scheme,
  // which ties the child to account A or B. The children are added with B first, so the expected
  // order cannot come from insertion.
  KsMailboxRef const b_child = node("B child", "INBOXES-TEST:b%40example.com@b.example");
  KsMailboxRef const a_child = node("A child", "INBOXES-TEST:a%40example.com@a.example");
  KsMailboxRef const y = node("Y");
  b_child->isAutoShownAccount = a_child->isAutoShownAccount = true;
  for(KsMailboxRef const& child : { b_child, a_child, y })
    shows->addMailbox(child);
  shows->sortChildrenRecursively(false);
  // The child of account A precedes the child of account B, the same order the accounts have under
  // SOURCES. Y stands for no account and lands between them.
  EXPECT_THAT(shows->submailboxes(), ElementsAre(a_child, y, b_child));
}

TEST_F(mailbox_tree_test_t, the_registry_replaces_unregisters_and_drops_the_alias)
{
  int32_t const id = add_simple("registry-alias");
  KsMailboxUUIDs& registry = KsMailboxUUIDs::sharedInstance();
  KsMailboxRef const first = node("first", "REGISTRY-TEST");
  first->queryString = QString::fromStdString("subject = " + KsQueryText::quoted(std::string("registry-alias")));
  // Setting queryString is followed by updateAlias so that a reference written as $'REGISTRY-TEST'
  // in another query reaches this node's query. The next query checks exactly that and must find
  // the one message.
  first->updateAlias();
  KsQuery::Ref const through_alias = KsQuery::queryWithNameAndQueryString("alias", "$'REGISTRY-TEST'");
  EXPECT_EQ(through_alias->bodyPartIDs(), id_set_t{ id });

  // Taking a UUID that is in use replaces the earlier holder: the registry now answers with the
  // second node, although the first still exists.
  KsMailboxRef const second = node("second", "REGISTRY-TEST");
  EXPECT_EQ(registry.mailboxForUUID("REGISTRY-TEST"), second);
  // An empty UUID unregisters the node. The first node does not come back as the holder, and the
  // empty string itself never becomes a key that finds a node.
  second->setUUID(QString());
  EXPECT_FALSE(registry.mailboxExistsForUUID("REGISTRY-TEST"));
  EXPECT_FALSE(registry.mailboxExistsForUUID(QString()));
  // Compiled afterwards, the reference no longer reaches the node's query.
  EXPECT_EQ(KsQuery::queryWithNameAndQueryString("after", "$'REGISTRY-TEST'")->numberOfBodyParts(), 0u);
  EXPECT_THAT(registry.mailboxesForUUIDs({ "REGISTRY-TEST", first->UUID() }), testing::IsEmpty());

  stderr_capture_t errors;
  // A node without a UUID is left out of the result and reported, so the returned list can be
  // shorter than the one passed in.
  EXPECT_EQ(registry.UUIDsForMailboxes({ second, node("named", "REGISTRY-OTHER") }), QStringList({ "REGISTRY-OTHER" }));
  EXPECT_THAT(errors.text(), HasSubstr("Warning: Mailbox selected with no UUID."));
}

TEST_F(mailbox_tree_test_t, mailbox_types_of_sets_and_the_account_cache)
{
  KsMailboxUUIDs& registry = KsMailboxUUIDs::sharedInstance();
  node("Inbox", "INBOX");
  node("Sent", "SENT");
  auto const one = [](char const* uuid) { return KsMailboxSet::mailbox(uuid); };
  auto const any = [](std::vector<KsMailboxSet> sets) { return KsMailboxSet::combination("Any", std::move(sets)); };
  EXPECT_EQ(registry.mailboxTypeOfSet(one("INBOX")), QString("inbox"));
  // A set naming an unknown mailbox has an empty type, which differs from the std::nullopt that a
  // mixed combination gives below. Callers have to tell the two apart.
  EXPECT_EQ(registry.mailboxTypeOfSet(one("NO-SUCH-MAILBOX")), QString(""));
  EXPECT_EQ(registry.mailboxTypeOfSet(any({ one("INBOX"), one("INBOX") })), QString("inbox"));
  EXPECT_EQ(registry.mailboxTypeOfSet(any({ one("INBOX"), one("SENT") })), std::nullopt);
  // Order matters when one member is unknown. With the known mailbox first, the unknown one does
  // not disturb the type inbox; with the unknown one first, as in the next line, there is no
  // common type.
  EXPECT_EQ(registry.mailboxTypeOfSet(any({ one("INBOX"), one("NO-SUCH-MAILBOX") })), QString("inbox"));
  EXPECT_EQ(registry.mailboxTypeOfSet(any({ one("NO-SUCH-MAILBOX"), one("INBOX") })), std::nullopt);

  KsMailboxRef const mailbox = node("cached", "CACHE-TEST");
  KsMailboxRef const account = node("account", "CACHE-ACCOUNT");
  registry.cacheAccountMailbox(account, *mailbox);
  EXPECT_TRUE(registry.hasCachedAccountMailbox(*mailbox));
  EXPECT_EQ(registry.cachedAccountMailbox(*mailbox), account);
  // Caching a null account is allowed, but it does not count as a cached answer when the entry is
  // looked up.
  registry.cacheAccountMailbox(nullptr, *mailbox);
  EXPECT_FALSE(registry.hasCachedAccountMailbox(*mailbox));
  EXPECT_FALSE(registry.hasCachedAccountMailbox(*mailbox)); // the entry went
  // The cache belongs to the shared registry, so it is emptied here and nothing from this test
  // stays for the next one.
  registry.clearCachedAccountMailboxes();
}

// Names from servers and from mail enter the language only as quoted
// literals: whatever they hold, a reference finds exactly its own node and a
// Message-ID exactly its own message.
TEST_F(mailbox_tree_test_t, names_from_servers_and_mail_never_change_a_query)
{
  // The names hold the characters and words that mean something in a query: quotes, backslashes,
  // parentheses, $ references, or and filter calls. Several close a quote early on purpose, so a
  // name pasted in without quoting would select other messages or fail to compile.
  char const* const names[] = {
    "imap://anna%40example.com@mail.example.com/It's",
    "imap://anna%40example.com@mail.example.com/back\\slash\\",
    "imap://anna%40example.com@mail.example.com/(paren) or (x",
    "imap://anna%40example.com@mail.example.com/$Msgs",
    "imap://anna%40example.com@mail.example.com/a' or $Msgs or 'b",
    "imap://anna%40example.com@mail.example.com/'')).filter(subject = 'x",
    "QUOTE'S UPPER",
  };
  int index = 0;
  for(char const* name : names) {
    // The running number gives each name a message with its own subject. A query that leaked into
    // another node's messages would then return a different set of identifiers.
    std::string const subject = "server-name-" + std::to_string(index++);
    int32_t const id = add_simple(subject);
    KsMailboxRef const mailbox = node("server", name);
    mailbox->queryString = QString::fromStdString("subject = " + KsQueryText::quoted(subject));
    mailbox->updateAlias();
    KsMailboxSet const set = KsMailboxSet::mailbox(name);
    KsQuery::Ref const query = KsQuery::queryWithNameSetFilter("server", &set, "");
    EXPECT_EQ(query->bodyPartIDs(), id_set_t{ id }) << name;
    // The unknown mailbox adds nothing to the union, so the result must still be the one message.
    // It also puts the name inside a larger expression, where a badly quoted one could swallow
    // what follows it.
    KsMailboxSet const both = KsMailboxSet::combination("Any", { set, KsMailboxSet::mailbox("NO-SUCH-MAILBOX") });
    EXPECT_EQ(KsQuery::queryWithNameSetFilter("both", &both, "")->bodyPartIDs(), id_set_t{ id }) << name;
  }

  char const* const message_ids[] = { "<it's@example.com>", "<back\\slash@example.com>", "<(x) or $Msgs@example.com>",
    "<a' or subject = 'b@example.com>" };
  for(char const* message_id : message_ids) {
    int32_t const id = add_message(std::string("From: anna@example.com\nSubject: ids\nMessage-ID: ") + message_id + "\n\nHi.\n");
    // The query is built from the value read back from the store, not from the text that was sent,
    // so the comparison holds in whatever form the store keeps the identifier.
    std::string const stored = store().get_header_string(id, "message-id");
    KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("id", QString::fromStdString("message-id = " + KsQueryText::quoted(stored)));
    EXPECT_EQ(query->bodyPartIDs(), id_set_t{ id }) << message_id << " stored as " << stored;
  }
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(mailbox_tree_test_t, a_confirmed_server_rename_moves_registry_and_alias)
{
  int32_t const id = add_simple("renamed-server");
  KsMailboxRef const parent = node("account");
  KsMailboxRef const mailbox = node("Old", "imap://anna%40example.com@mail.example.com/Old-Rename");
  parent->addMailbox(mailbox);
  // Stands in for a rename the server has yet to confirm: name() shows the pending name at once,
  // while the stored name and the UUID are still the old ones.
  mailbox->pendingName = "New";
  EXPECT_EQ(mailbox->name(), "New");
  listener_t listener{ KsMailboxNotifications::willRenameMailbox, KsMailboxNotifications::didRenameMailbox,
    KsMailboxNotifications::didUpdateMailbox };
  QString const renamed = "imap://anna%40example.com@mail.example.com/New-Rename";
  // One call changes UUID, name and query together and clears the pending name. The test never
  // calls updateAlias, so the lookup through the new UUID further down also proves that the alias
  // moved with the node.
  mailbox->setNewUUID(renamed, "New", QString::fromStdString("subject = " + KsQueryText::quoted(std::string("renamed-server"))));
  EXPECT_FALSE(mailbox->pendingName);
  EXPECT_EQ(mailbox->storedName(), "New");
  KsMailboxUUIDs& registry = KsMailboxUUIDs::sharedInstance();
  EXPECT_EQ(registry.mailboxForUUID(renamed), mailbox);
  EXPECT_FALSE(registry.mailboxExistsForUUID("imap://anna%40example.com@mail.example.com/Old-Rename"));
  KsMailboxSet const set = KsMailboxSet::mailbox(renamed);
  EXPECT_EQ(KsQuery::queryWithNameSetFilter("renamed", &set, "")->bodyPartIDs(), id_set_t{ id });
  mailbox->renameCompleted();
  // KsWillRenameMailbox is heard with the name Old although name() gave New just before the call.
  // The pending name is therefore already gone when that notification is posted, and the new
  // stored name is not yet set.
  EXPECT_EQ(listener.heard, QStringList({ "KsWillRenameMailbox Old", "KsDidRenameMailbox New", "KsDidUpdateMailbox New" }));
}

TEST_F(mailbox_tree_test_t, account_names_reach_the_account_and_its_children)
{
  KsMailboxRef const account = node("Old account", "imap://c%40example.com@c.example");
  // Called on the account's own node, the update renames that node directly.
  account->updateAccountNameForMailbox(*account, "Work");
  EXPECT_EQ(account->name(), "Work");

  KsMailboxRef const top = node("top");
  KsMailboxRef const inboxes = node("Inboxes");
  inboxes->showAccounts = true;
  inboxes->storedSortOrder = "manual";
  top->addMailbox(inboxes);
  // This child is not below the account node; its UUID repeats the account's URL without the
  // scheme, and isAutoShownAccount marks it as standing for an account. The call on top must go
  // down through Inboxes to find and rename it.
  KsMailboxRef const child = node("Old account", "ACCOUNT-NAME-TEST:c%40example.com@c.example");
  child->isAutoShownAccount = true;
  inboxes->addMailbox(child);
  top->updateAccountNameForMailbox(*account, "Home");
  EXPECT_EQ(child->name(), "Home");
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(mailbox_tree_test_t, deleting_goes_to_the_owner_of_each_kind)
{
  KsMailboxes removed;
  // The remover is set for the whole class and captures the local list by reference, so it has to
  // be reset before this test returns.
  KsMailbox::setSmartMailboxRemover([&](KsMailboxRef const& mailbox) { removed.push_back(mailbox); });
  KsMailboxRef const top = node("top");
  KsMailboxRef const root = node("root");
  top->addMailbox(root);
  KsMailboxRef const smart = node("smart");
  KsMailboxRef const standard = node("standard");
  standard->standardMailbox = true;
  standard->queryString = "subject = 'x'";
  root->addMailbox(smart);
  root->addMailbox(standard);
  smart->deleteMailbox();
  standard->deleteMailbox();
  // Only the plain smart mailbox is handed to the remover. The one marked standardMailbox is not,
  // although deleteMailbox was called on it as well.
  EXPECT_THAT(removed, ElementsAre(smart));
  KsMailbox::setSmartMailboxRemover(nullptr);

  // A server mailbox of no account: the account layer has nothing to do.
  KsMailboxRef const stray = node("stray", "imap://nobody%40example.com@nowhere.example/Stray");
  root->addMailbox(stray);
  stray->deleteMailbox();
  EXPECT_EQ(stray->parent(), root); // the node goes only when the account layer says so
}

// Deleting an account takes every identity of the account with it, and of
// the SMTP servers only those nobody uses any more: a server an identity of
// another account sends through stays. The second identity of a deleted
// account stayed, so new messages and replies could still be written from
// the gone account (drafts in no mailbox), and the server another
// account's identity had chosen was deleted with it, while the deleted
// account's own server, still named by the account until it was gone,
// stayed.
TEST_F(mailbox_tree_test_t, deleting_an_account_takes_its_identities_and_only_unused_servers)
{
  ks::controller_t* const core = KsController::controller();
  std::string const gone = "imap://carl%40example.net@mail.example.net";
  std::string const gone_smtp = "smtp://carl%40example.net@smtp.example.net";
  std::string const relay = "smtp://bert%40example.org@relay.example.org";
  // The account itself names its SMTP server, and neither of its two identities names one. Once
  // the account has gone, nothing in this setup uses that server.
  plist::dictionary_t account{ { "serverURL", gone }, { "name", "Carl" }, { "smtp", gone_smtp } };
  ASSERT_TRUE(core->imap_manager()->add_account(account, false));
  for(std::string const& url : { gone_smtp, relay })
  {
    plist::dictionary_t server{ { "serverURL", url } };
    ASSERT_TRUE(core->smtp_account_manager->add_account(server, false));
  }
  identities_manager_t& identities = *core->get_identities_manager();
  identities.add_identity({ { "serverURL", gone }, { "emailAddresses", "carl@example.net" } });
  identities.add_identity({ { "serverURL", gone }, { "emailAddresses", "carl.alias@example.net" } });
  // This identity belongs to the fixture's second account and names the relay as its own server,
  // which is the use that must keep the relay alive.
  identities.add_identity({ { "serverURL", model_second_account }, { "emailAddresses", "bert@example.org" }, { "smtp", relay } });

  KsMailboxRef const top = node("top");
  KsMailboxRef const accounts = node("accounts");
  top->addMailbox(accounts);
  KsMailboxRef const carl = node("Carl", QString::fromStdString(gone));
  accounts->addMailbox(carl);
  // Checked before the deletion because deleteMailbox acts by the kind of node; a node not
  // recognised as an account would not exercise the account path at all.
  ASSERT_TRUE(carl->isAccount());
  carl->deleteMailbox();
  // The account goes once its connections are closed, on the main queue.
  vez::dispatch::main_loop::pump_until([&] { return !core->imap_manager()->exists_server_url(gone); }, std::chrono::seconds(5));
  pump();

  // Asked again because the wait above also ends after five seconds if the account is still there.
  EXPECT_FALSE(core->imap_manager()->exists_server_url(gone));
  EXPECT_TRUE(identities.settings_for_server_url(gone).empty());
  EXPECT_FALSE(identities.is_identity("carl.alias@example.net"));
  // An identity of another account, present without being added here, shows that the removal was
  // limited to the deleted account's URL.
  EXPECT_TRUE(identities.is_identity("anna@example.com"));
  EXPECT_FALSE(core->smtp_account_manager->exists_server_url(gone_smtp));
  EXPECT_TRUE(core->smtp_account_manager->exists_server_url(relay)) << "Bert's identity sends through it";

  // The deletion rightly leaves the relay and the second account's identity in place, so the test
  // removes what it added itself.
  identities.remove_identities_for_server_url(model_second_account);
  core->smtp_account_manager->remove_account(relay);
}

TEST_F(mailbox_tree_test_t, recency_stamps_and_counts_order)
{
  KsMailboxRef const mailbox = node("recent");
  EXPECT_EQ(mailbox->MRU.value(), 0.0);
  vez::date_t const before = vez::date_t::now();
  mailbox->touch();
  mailbox->touchAsMoveDestination();
  // The comparison allows equality, since the clock may give the same value for two readings this
  // close together.
  EXPECT_GE(mailbox->MRU.value(), before.value());
  EXPECT_GE(mailbox->MRUAsMoveDestination.value(), before.value());

  int32_t const a = add_simple("count-order");
  add_simple("count-order");
  KsMailboxRef const five = node("many");
  KsMailboxRef const two = node("few");
  // The variable names are not the counts: this query finds both messages with the subject, and
  // the next one finds a single message by its identifier.
  five->countQuery = KsQuery::queryWithNameAndQueryString("many", QString::fromStdString("subject = " + KsQueryText::quoted(std::string("count-order"))));
  two->countQuery = KsQuery::queryWithNameAndQueryString("few", QString::fromStdString("#body-part-id = " + std::to_string(a)));
  EXPECT_EQ(five->count(), 2u);
  // The larger count sorts first: comparing 2 with 1 gives a negative result, the reverse of
  // ordinary ascending order. Swapping the arguments changes the sign, and a node compared with
  // itself gives zero.
  EXPECT_LT(KsMailbox::compareCount(*five, *two), 0);
  EXPECT_GT(KsMailbox::compareCount(*two, *five), 0);
  EXPECT_EQ(KsMailbox::compareCount(*five, *five), 0);
}

} // namespace
} // namespace ks::test
