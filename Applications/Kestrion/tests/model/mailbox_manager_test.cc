// The mailbox manager and the sources manager, headless over the test
// store: the tree built from the shipped files, the accounts and the
// user's file; the file saved through the controller's crash-safe deferred
// save with mode 0600; an unreadable file kept as ".invalid"; recent use;
// and the account layer's reports played as a scripted feed.
#include "model_fixture.h"

#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_notifications.h>
#include <model/mailbox_uuids.h>
#include <model/sources_manager.h>

#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

class mailbox_manager_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    path::remove(file());
    path::remove(file() + ".invalid");
  }
  void TearDown() override
  {
    if(manager)
      end();
  }
  static std::string file() { return support() + "Mailboxes.plist"; }
  void start()
  {
    manager = std::make_unique<KsMailboxManager>();
    manager->setup();
  }
  void end()
  {
    manager->exitCleanup();
    manager.reset();
  }
  static QStringList uuids(KsMailbox const& parent)
  {
    QStringList result;
    for(KsMailboxRef const& child : parent.submailboxes())
      result.push_back(child->UUID());
    return result;
  }
  static plist::dictionary_t saved() { return plist::load(file()); }
  static unsigned mode_of(std::string const& path)
  {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static ks::controller_t* core() { return KsController::controller(); }
  static std::string account_node() { return model_account; }

  // An account with an archive of a folder per day in its one level, as
  // the timing cases below list it: "day 100000", "day 100001", ...
  static inline std::string const feed_account = "imap://feed%40example.com@feed.example.com";
  static std::string feed_day(std::size_t i) { return "day " + std::to_string(100000 + i); }
  static std::string feed_url(std::size_t i) { return feed_account + "/" + feed_day(i); }
  void add_feed_account()
  {
    manager->sources().didChange(
      plist::dictionary_t{ { "uuid", feed_account }, { "parent_uuid", "SOURCES" }, { "name", "Feed" } },
      ks::source_change::added);
  }
  void add_feed_days(std::size_t count)
  {
    for(std::size_t i = 0; i < count; ++i)
      manager->sources().didChange(
        plist::dictionary_t{ { "uuid", feed_url(i) }, { "parent_uuid", feed_account }, { "name", feed_day(i) } },
        ks::source_change::added);
  }

  std::unique_ptr<KsMailboxManager> manager;
};

TEST_F(mailbox_manager_test_t, the_tree_comes_from_the_shipped_files_and_the_accounts)
{
  stderr_capture_t errors;
  start();
  KsMailbox const& top = *manager->superRootMailbox();
  EXPECT_EQ(uuids(top), QStringList({ "MAILBOXES", "SOURCES" }));
  KsMailboxRef const root = manager->rootMailbox();
  // The standard mailboxes, then the default file's smart mailboxes.
  EXPECT_EQ(uuids(*root), QStringList({ "ALL_MESSAGES", "INBOX", "DRAFTS", "SENT", "ARCHIVE", "JUNK", "TRASH",
                           "DEFAULT-UNREAD", "DEFAULT-FLAGGED", "DEFAULT-TODAY" }));
  for(KsMailboxRef const& child : root->submailboxes())
    EXPECT_EQ(child->standardMailbox, !child->UUID().startsWith("DEFAULT-")) << child->UUID().toStdString();
  EXPECT_TRUE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("ALL_JUNK_DELETED"));
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("ALL_BODY_PARTS"));
  // The two accounts, and one child per account below the universal inbox.
  EXPECT_EQ(uuids(*manager->sources().rootMailbox()), QStringList({ model_account, model_second_account }));
  KsMailboxRef const universal = KsMailboxUUIDs::sharedInstance().mailboxForUUID("INBOX");
  ASSERT_TRUE(universal);
  EXPECT_EQ(universal->numberOfSubmailboxes(), 2u);
  // Every shipped query compiles.
  EXPECT_THAT(errors.text(), testing::Not(HasSubstr("Not a query")));
  EXPECT_THAT(errors.text(), testing::Not(HasSubstr("Error")));
  // The unread smart mailbox counts what is unread in all messages.
  add_simple("manager-unread");
  KsMailboxRef const unread = KsMailboxUUIDs::sharedInstance().mailboxForUUID("DEFAULT-UNREAD");
  ASSERT_TRUE(unread);
  EXPECT_GE(unread->numberOfMessages(), 1u);
}

TEST_F(mailbox_manager_test_t, changes_are_saved_through_the_deferred_save_with_mode_0600)
{
  // A usual umask: the file's mode must not depend on the user's.
  struct umask_t {
    mode_t old = ::umask(022);
    ~umask_t() { ::umask(old); }
  } const umask;
  start();
  ks::controller_t* const controller = core();
  controller->save_now();
  EXPECT_FALSE(manager->hasUnsavedChanges());
  ASSERT_FALSE(path::exists(file()));

  // Ten changes: one pending save, nothing written before it runs.
  for(int i = 0; i < 10; ++i)
    manager->createSmartMailboxWithName(QString("Saved %1").arg(i), { KsMailboxUUIDs::sharedInstance().mailboxForUUID(model_account) });
  EXPECT_TRUE(manager->hasUnsavedChanges());
  EXPECT_TRUE(controller->save_pending());
  EXPECT_FALSE(path::exists(file()));

  // The controller's timer fires: one crash-safe save of every changed file.
  controller->save_now();
  EXPECT_FALSE(manager->hasUnsavedChanges());
  ASSERT_TRUE(path::exists(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(path::exists(file() + "_backup"));
  plist::dictionary_t const written = saved();
  ASSERT_TRUE(written.contains("mailboxes"));
  auto const& mailboxes = std::get<plist::array_t>(written.at("mailboxes"));
  EXPECT_EQ(mailboxes.size(), 13u); // the three default ones and ten new ones

  // A later change replaces the file and keeps its mode; the exit writes it
  // even without a change.
  ::chmod(file().c_str(), 0644);
  manager->removeMailbox(KsMailboxUUIDs::sharedInstance().mailboxForUUID("DEFAULT-TODAY"));
  controller->save_now();
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(std::get<plist::array_t>(saved().at("mailboxes")).size(), 12u);
  path::remove(file());
  end();
  EXPECT_TRUE(path::exists(file()));

  // The next start reads the user's file, not the default one.
  start();
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("DEFAULT-TODAY"));
  EXPECT_TRUE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("DEFAULT-UNREAD"));
  EXPECT_EQ(manager->rootMailbox()->submailboxAtIndex(manager->rootMailbox()->numberOfSubmailboxes() - 1)->name(), "Saved 9");
}

TEST_F(mailbox_manager_test_t, an_unreadable_file_is_kept_as_invalid)
{
  std::string const broken = "<?xml version=\"1.0\"?><plist><dict><key>mailboxes</key><array><dict>";
  path::set_content(file(), broken);
  stderr_capture_t errors;
  start();
  EXPECT_THAT(errors.text(), HasSubstr("Warning: Failed to parse mailboxes in '" + file() + "'"));
  EXPECT_FALSE(path::exists(file()));
  EXPECT_EQ(path::content(file() + ".invalid"), broken);
  // The default file stood in.
  EXPECT_TRUE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("DEFAULT-UNREAD"));

  // A dictionary without "mailboxes": no smart mailboxes, its deltas apply,
  // and the default file is not read.
  end();
  plist::array_t const deltas = { plist::dictionary_t{ { "uuid", "SENT" }, { "symbol", "star" } } };
  plist::save(file(), plist::dictionary_t{ { "deltaMailboxes", deltas } }, plist::plist_format_xml);
  start();
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("DEFAULT-UNREAD"));
  EXPECT_EQ(KsMailboxUUIDs::sharedInstance().mailboxForUUID("SENT")->symbol, QString("star"));
}

// A file that reads but holds mailboxes that cannot be made (edited by
// hand, or by another program) is kept beside the one the next save writes:
// the saved searches it names are lost nowhere. A file set aside before is
// never replaced by a later one.
TEST_F(mailbox_manager_test_t, a_file_with_mailboxes_that_cannot_be_made_is_kept_aside)
{
  auto const smart = [](std::string const& uuid, plist::any_t name) {
    return plist::dictionary_t{ { "uuid", uuid }, { "name", std::move(name) }, { "set", "ALL_MESSAGES" },
      { "filter", "subject ~ 'kept'" } };
  };
  plist::dictionary_t const good = smart("SAVED-GOOD", std::string("Good"));
  plist::dictionary_t nested = smart("SAVED-PARENT", std::string("Parent"));
  nested["mailboxes"] = plist::array_t{ std::string("no dictionary"), smart("SAVED-CHILD", std::string("Child")) };
  plist::dictionary_t twin = smart("SAVED-TWINS", std::string("Twins"));
  twin["mailboxes"] = plist::array_t{ smart("SAVED-GOOD", std::string("Twin of Good")) };
  struct case_t {
    char const* what;
    plist::any_t entry;
  };
  std::vector<case_t> const cases{
    { "an entry that is no dictionary", std::string("Lost") },
    { "a name that is no text", smart("SAVED-NUMBER", int32_t(5)) },
    { "a UUID that is no text", plist::dictionary_t{ { "uuid", int32_t(7) }, { "name", "Seven" } } },
    { "a submailbox that is no dictionary", nested },
    { "a submailbox whose UUID a mailbox had before it", twin },
  };
  std::vector<std::string> asides;
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.what);
    plist::save(file(), plist::dictionary_t{ { "mailboxes", plist::array_t{ good, test.entry } } }, plist::plist_format_xml);
    std::string const original = path::content(file());
    stderr_capture_t errors;
    start();
    EXPECT_TRUE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("SAVED-GOOD"));
    end();
    // The set-aside copy is new, holds the file as it was, and is named.
    std::string aside;
    for(auto const& entry : std::filesystem::directory_iterator(support())) {
      std::string const name = entry.path().filename().string();
      if(name.starts_with("Mailboxes.plist.invalid")
         && std::find(asides.begin(), asides.end(), entry.path().string()) == asides.end())
        aside = entry.path().string();
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(path::content(aside), original);
    EXPECT_EQ(mode_of(aside), 0600u);
    EXPECT_THAT(errors.text(), HasSubstr("Warning: "));
    EXPECT_THAT(errors.text(), HasSubstr(aside));
    asides.push_back(aside);
    // The good mailbox was saved again.
    bool found = false;
    plist::dictionary_t const written = saved();
    for(plist::any_t const& element : std::get<plist::array_t>(written.at("mailboxes")))
      found = found || std::get<plist::dictionary_t>(element).at("uuid") == plist::any_t(std::string("SAVED-GOOD"));
    EXPECT_TRUE(found);
  }
  // An unreadable file is set aside too, under a name no earlier copy has.
  for(char const* broken : { "<plist><dict>", "not a property list" }) {
    SCOPED_TRACE(broken);
    path::set_content(file(), broken);
    start();
    end();
    std::string aside;
    for(auto const& entry : std::filesystem::directory_iterator(support()))
      if(entry.path().filename().string().starts_with("Mailboxes.plist.invalid")
         && std::find(asides.begin(), asides.end(), entry.path().string()) == asides.end())
        aside = entry.path().string();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(path::content(aside), broken);
    asides.push_back(aside);
  }
  // Every copy is still there, as it was made.
  std::set<std::string> const distinct(asides.begin(), asides.end());
  EXPECT_EQ(distinct.size(), asides.size());
  for(std::string const& aside : asides)
    EXPECT_TRUE(path::exists(aside)) << aside;

  // A file whose every mailbox is made is not copied: nested, or below an
  // account.
  nested["mailboxes"] = plist::array_t{ smart("SAVED-CHILD", std::string("Child")) };
  plist::dictionary_t below = smart("SAVED-BELOW", std::string("Below"));
  below["parentUUID"] = account_node();
  plist::save(file(), plist::dictionary_t{ { "mailboxes", plist::array_t{ good, nested, below } } }, plist::plist_format_xml);
  for(int run = 0; run < 2; ++run) {
    start();
    EXPECT_TRUE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("SAVED-CHILD"));
    KsMailboxRef const under = KsMailboxUUIDs::sharedInstance().mailboxForUUID("SAVED-BELOW");
    ASSERT_TRUE(under);
    EXPECT_EQ(under->parent()->UUID().toStdString(), account_node());
    end();
  }
  size_t copies = 0;
  for(auto const& entry : std::filesystem::directory_iterator(support()))
    copies += entry.path().filename().string().starts_with("Mailboxes.plist.invalid");
  EXPECT_EQ(copies, asides.size());
  for(std::string const& aside : asides)
    path::remove(aside);
}

// The user's changes to shipped and account mailboxes (names, symbols,
// order) stand in "deltaMailboxes". A list of the wrong kind there, or an
// entry that names no mailbox, is left out of the tree and so out of the
// exit's save: the file as it was is kept aside first, as for mailboxes
// that cannot be made. Order records, which name only a place, are no such
// entry.
TEST_F(mailbox_manager_test_t, a_file_with_changes_that_cannot_be_used_is_kept_aside)
{
  plist::dictionary_t const star = { { "uuid", "SENT" }, { "symbol", "star" } };
  struct case_t {
    char const* what;
    plist::any_t deltas;
    bool kept;
  };
  std::vector<case_t> const cases{
    { "a dictionary in place of the list", star, true },
    { "a text in place of the list", std::string("SENT"), true },
    { "an entry that is no dictionary", plist::array_t{ star, std::string("Lost") }, true },
    { "an entry without a UUID", plist::array_t{ star, plist::dictionary_t{ { "symbol", "flag" } } }, true },
    { "an entry whose UUID is no text", plist::array_t{ star, plist::dictionary_t{ { "uuid", int32_t(3) }, { "symbol", "flag" } } },
      true },
    { "changes and an order record", plist::array_t{ star, plist::dictionary_t{ { "uuid", "DRAFTS" }, { "previousUUID", "" } } },
      false },
  };
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.what);
    path::remove(file() + ".invalid");
    plist::save(file(), plist::dictionary_t{ { "deltaMailboxes", test.deltas } }, plist::plist_format_xml);
    std::string const original = path::content(file());
    stderr_capture_t errors;
    start();
    end();
    if(test.kept) {
      EXPECT_EQ(path::content(file() + ".invalid"), original);
      EXPECT_THAT(errors.text(), HasSubstr("Warning: "));
      EXPECT_THAT(errors.text(), HasSubstr(file() + ".invalid"));
    } else {
      EXPECT_FALSE(path::exists(file() + ".invalid"));
      EXPECT_THAT(errors.text(), testing::Not(HasSubstr(file())));
    }
  }
  path::remove(file() + ".invalid");
}

// An account can be missing for one run only: its entry in the account file
// was edited into one that does not load, and is kept aside there. The
// user's changes to its mailboxes, which the exit's save leaves out with the
// account, are kept in the copy of the file as it was; a change to a mailbox
// of a loaded account that the server no longer lists is no such case.
TEST_F(mailbox_manager_test_t, changes_to_mailboxes_of_an_account_not_loaded_are_kept_aside)
{
  std::string const gone = "imap://gone%40example.com@gone.example.com";
  struct case_t {
    char const* what;
    std::string uuid;
    bool kept;
  };
  std::vector<case_t> const cases{
    { "the account's node", gone, true },
    { "a mailbox of the account", gone + "/Projects", true },
    { "a mailbox the loaded account no longer has", account_node() + "/Gone away", false },
  };
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.what);
    path::remove(file() + ".invalid");
    plist::array_t const deltas{ plist::dictionary_t{ { "uuid", test.uuid }, { "symbol", "star" } } };
    plist::save(file(), plist::dictionary_t{ { "deltaMailboxes", deltas } }, plist::plist_format_xml);
    std::string const original = path::content(file());
    stderr_capture_t errors;
    start();
    end();
    // The save at exit writes only the tree it has.
    EXPECT_THAT(path::content(file()), testing::Not(HasSubstr(test.uuid)));
    if(test.kept) {
      EXPECT_EQ(path::content(file() + ".invalid"), original);
      EXPECT_THAT(errors.text(), HasSubstr(file() + ".invalid"));
    } else {
      EXPECT_FALSE(path::exists(file() + ".invalid"));
    }
  }
  path::remove(file() + ".invalid");
}

// A saved search the user put below a mailbox of that account stands at the
// top while the account is missing, and the exit's save writes it there: the
// file as it was, with its place, is kept aside first.
TEST_F(mailbox_manager_test_t, a_saved_search_below_an_account_not_loaded_is_kept_aside_with_its_place)
{
  std::string const parent = "imap://gone%40example.com@gone.example.com/Projects";
  plist::dictionary_t const search{ { "uuid", "SAVED-BELOW-GONE" }, { "name", "Below" }, { "set", "ALL_MESSAGES" },
    { "filter", "subject ~ 'kept'" }, { "parentUUID", parent } };
  plist::save(file(), plist::dictionary_t{ { "mailboxes", plist::array_t{ search } } }, plist::plist_format_xml);
  std::string const original = path::content(file());
  stderr_capture_t errors;
  start();
  EXPECT_TRUE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID("SAVED-BELOW-GONE"));
  end();
  EXPECT_THAT(path::content(file()), testing::Not(HasSubstr(parent))) << "saved at its stand-in place";
  EXPECT_EQ(path::content(file() + ".invalid"), original);
  EXPECT_THAT(errors.text(), HasSubstr(file() + ".invalid"));
  path::remove(file() + ".invalid");
}

// Names from a server or a person stay data: they are written into the one
// file's contents and never become a path.
TEST_F(mailbox_manager_test_t, odd_names_never_become_paths)
{
  // The test's own folder (which holds the support folder) is searched
  // whole; the folder above it is shared with other processes, so only what
  // appears in it during the test counts.
  std::filesystem::path const own = std::filesystem::path(support()).parent_path();
  std::filesystem::path const shared = own.parent_path();
  auto const shared_entries = [&shared] {
    std::set<std::string> entries;
    for(auto const& entry : std::filesystem::directory_iterator(shared))
      entries.insert(entry.path().string());
    return entries;
  };
  std::set<std::string> const shared_before = shared_entries();
  start();
  std::vector<QString> const names = { "../../escape", "a/b", "..", "quote ' \"", "ctl\x01\n", "Überfällig ✉" };
  for(QString const& name : names)
    manager->createSmartMailboxWithName(name, {});
  core()->save_now();
  std::vector<std::string> paths;
  for(auto const& entry : std::filesystem::recursive_directory_iterator(own))
    paths.push_back(entry.path().string());
  for(std::string const& path : shared_entries()) {
    if(!shared_before.count(path))
      paths.push_back(path);
  }
  for(std::string const& path : paths) {
    EXPECT_EQ(path.find("escape"), std::string::npos) << path;
    EXPECT_EQ(path.find("Überfällig"), std::string::npos) << path;
  }
  plist::dictionary_t const written = saved();
  std::vector<std::string> found;
  for(plist::any_t const& element : std::get<plist::array_t>(written.at("mailboxes")))
    found.push_back(std::get<std::string>(std::get<plist::dictionary_t>(element).at("name")));
  for(QString const& name : names)
    EXPECT_NE(std::find(found.begin(), found.end(), name.toStdString()), found.end()) << name.toStdString();
}

TEST_F(mailbox_manager_test_t, smart_mailboxes_from_a_selection_and_recent_use)
{
  start();
  KsMailboxUUIDs& registry = KsMailboxUUIDs::sharedInstance();
  KsMailboxRef const inbox = registry.mailboxForUUID("INBOX");
  KsMailboxRef const sent = registry.mailboxForUUID("SENT");
  KsMailboxRef const unread = registry.mailboxForUUID("DEFAULT-UNREAD");
  KsMailboxRef const home = registry.mailboxForUUID(model_account);
  KsMailboxRef const work = registry.mailboxForUUID(model_second_account);
  KsMailboxRef const one = manager->createSmartMailboxWithName("One", { home });
  EXPECT_EQ(one->set, KsMailboxSet::mailbox(model_account));
  EXPECT_EQ(one->parent(), manager->rootMailbox());
  KsMailboxRef const two = manager->createSmartMailboxWithName("Two", { home, work });
  EXPECT_EQ(two->set, KsMailboxSet::combination("Any", { KsMailboxSet::mailbox(model_account), KsMailboxSet::mailbox(model_second_account) }));
  EXPECT_EQ(two->parent(), manager->rootMailbox());
  KsMailboxRef const below = manager->createSmartMailboxWithName("Below", { unread, home });
  EXPECT_EQ(below->parent(), unread);
  KsMailboxRef const including = KsMailbox::mailboxWithName("Including");
  including->includeSubmailboxMessages = true;
  EXPECT_EQ(manager->createSmartMailboxWithName("None", { including })->set, std::nullopt);
  including->exitCleanup();
  manager->removeMailboxes(KsMailboxes{}); // nothing, no notice

  manager->didTouchMailbox(*inbox, "goTo");
  manager->didTouchMailbox(*sent, "goTo");
  manager->didTouchMailbox(*one, "moveTo");
  manager->saveRankedMailboxes();
  std::optional<plist::any_t> const stored = vez::defaults::get("goToMRUMailboxes");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, plist::any_t(plist::array_t{ "SENT", "INBOX" }));
  end();
  start();
  KsMailboxRef const inbox_again = registry.mailboxForUUID("INBOX");
  KsMailboxRef const sent_again = registry.mailboxForUUID("SENT");
  EXPECT_GT(manager->mruRankForMailbox(*sent_again, "goTo"), manager->mruRankForMailbox(*inbox_again, "goTo"));
  EXPECT_GT(manager->mruRankForMailbox(*inbox_again, "goTo"), 0u);
  EXPECT_EQ(manager->mruRankForMailbox(*registry.mailboxForUUID("JUNK"), "goTo"), 0u);
  for(int i = 0; i < 60; ++i)
    manager->didTouchMailbox(*KsMailbox::mailboxWithName("x"), "goTo");
  manager->saveRankedMailboxes();
  EXPECT_EQ(std::get<plist::array_t>(*vez::defaults::get("goToMRUMailboxes")).size(), 50u);
  vez::defaults::remove("goToMRUMailboxes");
  vez::defaults::remove("moveToMRUMailboxes");
}

// The account layer's reports, played in order: insertion at the sorted
// place, removal, renames, coalesced updates, and kinds without effect.
TEST_F(mailbox_manager_test_t, the_sources_follow_a_scripted_feed)
{
  start();
  KsSourcesManager& sources = manager->sources();
  std::string const account = model_account;
  std::vector<QString> heard;
  std::vector<KsSubscription> listening;
  for(char const* name : { KsMailboxNotifications::didAddMailbox, KsMailboxNotifications::didAddAccount,
        KsMailboxNotifications::willRemoveAccount, KsMailboxNotifications::didChangeSubmailboxes,
        KsMailboxNotifications::didUpdateMailbox })
    listening.push_back(KsMailboxNotifications::observe(name, [&](KsMailboxNotification const& n) {
      // Only what concerns the scripted account (the standard mailboxes
      // rebuild their account children on their own).
      if(n.mailbox && (n.mailbox->UUID().contains("feed.example.com") || n.mailbox->UUID() == "SOURCES"))
        heard.push_back(n.name + " " + n.mailbox->name());
    }));
  auto const add = [&](std::string const& name, std::string const& parent) {
    std::string const url = parent + "/" + name;
    sources.didChange(plist::dictionary_t{ { "uuid", url }, { "parent_uuid", parent }, { "name", name },
                        { "query", "$AllMessages.filter(#source.path =[c] '" + name + "')" } }, ks::source_change::added);
    return QString::fromStdString(url);
  };
  sources.didChange(plist::dictionary_t{ { "uuid", feed_account }, { "parent_uuid", "SOURCES" }, { "name", "Feed" } },
    ks::source_change::added);
  EXPECT_EQ(heard, (std::vector<QString>{ "KsDidAddMailbox Feed", "KsDidAddAccount Feed" }));
  heard.clear();
  for(char const* name : { "Alpha", "Gamma", "beta", "alpha", "zeta" })
    add(name, feed_account);
  KsMailboxRef const feed = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account));
  ASSERT_TRUE(feed);
  QStringList names;
  for(KsMailboxRef const& child : feed->submailboxes())
    names.push_back(child->name());
  EXPECT_EQ(names, QStringList({ "alpha", "Alpha", "beta", "Gamma", "zeta" }));
  EXPECT_EQ(heard.size(), 5u); // one KsDidAddMailbox each, nothing from the parent
  heard.clear();

  // A report for nothing registered changes nothing; kind 3 nothing at all.
  sources.didChange(plist::dictionary_t{ { "uuid", "imap://nobody@nowhere/x" }, { "parent_uuid", "imap://nobody@nowhere" }, { "name", "x" } },
    ks::source_change::added);
  sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::synchronized);
  sources.didChange(plist::dictionary_t{ { "uuid", "imap://nobody@nowhere" }, { "oldUUID", "imap://nobody@nowhere/old" }, { "name", "n" } },
    ks::source_change::renamed);
  EXPECT_TRUE(heard.empty());

  // A server rename moves the node to its new URL.
  QString const gamma = QString::fromStdString(feed_account + "/Gamma");
  sources.didChange(plist::dictionary_t{ { "uuid", feed_account + "/Delta" }, { "oldUUID", gamma.toStdString() },
                      { "name", "Delta" }, { "query", "$AllMessages.filter(#source.path =[c] 'Delta')" } }, ks::source_change::renamed);
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(gamma));
  KsMailboxRef const delta = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account + "/Delta"));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->name(), "Delta");
  heard.clear();

  // Three updates in one turn of the loop: one notice.
  for(int i = 0; i < 3; ++i)
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account + "/Delta" } }, ks::source_change::updated);
  EXPECT_TRUE(heard.empty());
  pump();
  EXPECT_EQ(heard, (std::vector<QString>{ "KsDidUpdateMailbox Delta" }));
  heard.clear();

  // Removing the account: the notice first, then its subtree goes, and
  // with it the arrangements kept for its lists; another mailbox's stays.
  plist::dictionary_t const arranged{ { "mainOutline", plist::dictionary_t{ { "threadingType", std::string("flatThreading") } } } };
  vez::defaults::set(KsMailboxManager::relatedStatesKey,
    plist::dictionary_t{ { feed_account + "/Delta", arranged }, { feed_account, arranged }, { "INBOX", arranged } });
  sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::removed);
  EXPECT_EQ(vez::defaults::get(KsMailboxManager::relatedStatesKey),
    std::optional<plist::any_t>(plist::dictionary_t{ { "INBOX", arranged } }));
  vez::defaults::remove(KsMailboxManager::relatedStatesKey);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "KsWillRemoveAccount Feed");
  EXPECT_EQ(heard.back(), "KsDidChangeSubmailboxes SOURCES");
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(feed_account + "/Delta")));
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(feed_account)));
}

// The first list of an account with an archive of a folder per day reports
// each folder as added, in the order of the names. Each finds its sorted
// place among those before it, which must not compare it with every one.
TEST_F(mailbox_manager_test_t, adding_many_mailboxes_to_one_level_is_linear_in_their_number)
{
  start();
  KsSourcesManager& sources = manager->sources();
  auto const add = [&](std::size_t count) {
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account }, { "parent_uuid", "SOURCES" }, { "name", "Feed" } },
      ks::source_change::added);
    double const start_time = thread_seconds();
    for(std::size_t i = 0; i < count; ++i) {
      std::string const name = "day " + std::to_string(100000 + i);
      sources.didChange(plist::dictionary_t{ { "uuid", feed_account + "/" + name }, { "parent_uuid", feed_account },
                          { "name", name }, { "query", "$AllMessages.filter(#source.path =[c] '" + name + "')" } },
        ks::source_change::added);
    }
    double const spent = thread_seconds() - start_time;
    KsMailboxRef const feed = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account));
    EXPECT_TRUE(feed);
    if(feed) {
      EXPECT_EQ(feed->numberOfSubmailboxes(), count);
      bool sorted = true;
      for(std::size_t i = 1; i < feed->numberOfSubmailboxes(); ++i)
        sorted = sorted && feed->submailboxAtIndex(i - 1)->name() < feed->submailboxAtIndex(i)->name();
      EXPECT_TRUE(sorted);
    }
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::removed);
    pump();
    return spent;
  };
  add(100); // warm-up
  double const small = add(1500);
  double const large = add(6000);
  // Four times the mailboxes: about four times the time; each compared
  // with every one before it gives sixteen.
  EXPECT_LT(large, 10 * small) << small << " s for 1,500, " << large << " s for 6,000";
}

// A synchronisation of every mailbox of such an account reports each as
// updated before the loop turns; each report must not look through all
// those waiting for their notice.
TEST_F(mailbox_manager_test_t, many_updates_in_one_turn_are_linear_in_their_number)
{
  start();
  KsSourcesManager& sources = manager->sources();
  auto const url = feed_url;
  auto const update = [&](std::size_t count) {
    add_feed_account();
    add_feed_days(count);
    int heard = 0;
    KsSubscription const listening = KsMailboxNotifications::observe(KsMailboxNotifications::didUpdateMailbox,
      [&](KsMailboxNotification const& n) {
        if(n.mailbox && n.mailbox->UUID().contains("feed.example.com"))
          ++heard;
      });
    double const start_time = thread_seconds();
    for(int round = 0; round < 2; ++round)
      for(std::size_t i = 0; i < count; ++i)
        sources.didChange(plist::dictionary_t{ { "uuid", url(i) } }, ks::source_change::updated);
    double const spent = thread_seconds() - start_time;
    pump();
    EXPECT_EQ(heard, int(count)) << "one notice for each mailbox, however many reports";
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::removed);
    pump();
    return spent;
  };
  update(100); // warm-up
  double const small = update(10000);
  double const large = update(40000);
  // Four times the mailboxes: about four times the time; each report
  // looking through all that wait gives sixteen.
  EXPECT_LT(large, 10 * small) << small << " s for 10,000, " << large << " s for 40,000";
}

// An archive of a folder per day renamed (here or on the server): the
// account reports the parent and then each mailbox below it under its new
// URL. Each rename has the sets of saved searches follow; that must not
// read every node of the tree for each one.
TEST_F(mailbox_manager_test_t, renaming_a_parent_of_many_mailboxes_is_linear_in_their_number)
{
  start();
  KsSourcesManager& sources = manager->sources();
  auto const day = [](std::size_t i) { return "day " + std::to_string(100000 + i); };
  auto const rename = [&](std::size_t count) {
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account }, { "parent_uuid", "SOURCES" }, { "name", "Feed" } },
      ks::source_change::added);
    auto const report = [&](std::string const& from, std::string const& to, std::string const& parent, int kind) {
      std::string const name = to.substr(to.rfind('/') + 1);
      sources.didChange(plist::dictionary_t{ { "uuid", feed_account + "/" + to }, { "oldUUID", feed_account + "/" + from },
                          { "parent_uuid", parent }, { "name", name },
                          { "query", "$AllMessages.filter(#source.path =[c] '" + to + "')" } }, kind);
    };
    report("", "Archive", feed_account, ks::source_change::added);
    for(std::size_t i = 0; i < count; ++i)
      report("", "Archive/" + day(i), feed_account + "/Archive", ks::source_change::added);
    // A saved search over one of them follows it to its new URL.
    KsMailboxRef const saved = manager->createSmartMailboxWithName("Last day",
      { KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account + "/Archive/" + day(count - 1))) });
    double const start_time = thread_seconds();
    report("Archive", "Old", "", ks::source_change::renamed);
    for(std::size_t i = 0; i < count; ++i)
      report("Archive/" + day(i), "Old/" + day(i), "", ks::source_change::renamed);
    double const spent = thread_seconds() - start_time;
    KsMailboxRef const old = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account + "/Old"));
    EXPECT_TRUE(old && old->numberOfSubmailboxes() == count);
    EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(feed_account + "/Archive/" + day(0))));
    EXPECT_TRUE(saved->set && saved->set->uuid == QString::fromStdString(feed_account + "/Old/" + day(count - 1)));
    manager->removeMailbox(saved);
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::removed);
    pump();
    return spent;
  };
  rename(100); // warm-up
  double const small = rename(2000);
  double const large = rename(8000);
  // Four times the mailboxes: about four times the time; each rename
  // reading every node gives sixteen.
  EXPECT_LT(large, 10 * small) << small << " s for 2,000, " << large << " s for 8,000";
}

// An account whose mailboxes are all in one level goes (removed by the
// user, or its top folder deleted on the server): its level of tens of
// thousands leaves the tree in one go, not one mailbox at a time with all
// after it moved up for each.
TEST_F(mailbox_manager_test_t, removing_a_level_of_many_mailboxes_is_linear_in_their_number)
{
  start();
  KsSourcesManager& sources = manager->sources();
  auto const remove = [&](std::size_t count) {
    add_feed_account();
    add_feed_days(count);
    KsMailboxRef const feed = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account));
    KsMailboxRef const first = feed ? feed->submailboxAtIndex(0) : nullptr;
    EXPECT_TRUE(first && feed->numberOfSubmailboxes() == count);
    int heard = 0;
    KsSubscription const listening = KsMailboxNotifications::observe(KsMailboxNotifications::didRemoveMailbox,
      [&](KsMailboxNotification const& n) { heard += n.parent == feed ? 1 : 0; });
    double const start_time = thread_seconds();
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::removed);
    double const spent = thread_seconds() - start_time;
    EXPECT_EQ(heard, int(count)) << "each mailbox is told gone";
    EXPECT_TRUE(feed && feed->numberOfSubmailboxes() == 0 && !first->parent() && first->UUID().isEmpty());
    EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(feed_account + "/day 100000")));
    pump();
    return spent;
  };
  remove(100); // warm-up
  double const small = remove(5000);
  double const large = remove(80000);
  // Sixteen times the mailboxes: about sixteen times the time; each one
  // moving up all after it gives 256.
  EXPECT_LT(large, 40 * small) << small << " s for 5,000, " << large << " s for 80,000";
}

// Another client deleted a level of tens of thousands of mailboxes: the
// next list reports each gone, one at a time in the order of their names,
// so each is the first of the level that is left. Taking it out must not
// move up all after it.
TEST_F(mailbox_manager_test_t, mailboxes_gone_one_at_a_time_from_a_long_level_go_in_time_in_proportion_to_them)
{
  start();
  KsSourcesManager& sources = manager->sources();
  auto const url = feed_url;
  auto const remove = [&](std::size_t count) {
    add_feed_account();
    add_feed_days(count);
    KsMailboxRef const feed = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(feed_account));
    EXPECT_TRUE(feed && feed->numberOfSubmailboxes() == count);
    KsMailboxRef const last = feed ? feed->submailboxAtIndex(count - 1) : nullptr;
    double const start_time = thread_seconds();
    for(std::size_t i = 0; i + 1 < count; ++i)
      sources.didChange(plist::dictionary_t{ { "uuid", url(i) } }, ks::source_change::removed);
    double const spent = thread_seconds() - start_time;
    // What is left is the one not gone, first and alone, and a mailbox
    // the server lists again takes its place before it.
    EXPECT_TRUE(feed && feed->numberOfSubmailboxes() == 1 && feed->submailboxAtIndex(0) == last);
    EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(url(0))));
    sources.didChange(plist::dictionary_t{ { "uuid", url(0) }, { "parent_uuid", feed_account }, { "name", "day 100000" } },
      ks::source_change::added);
    EXPECT_TRUE(feed && feed->numberOfSubmailboxes() == 2 && feed->submailboxAtIndex(1) == last
      && feed->submailboxAtIndex(0)->UUID() == QString::fromStdString(url(0)));
    std::vector<QString> names;
    if(feed)
      for(KsMailboxRef const& child : feed->submailboxes())
        names.push_back(child->name());
    EXPECT_EQ(names, std::vector<QString>({ "day 100000", last ? last->name() : QString() }));
    sources.didChange(plist::dictionary_t{ { "uuid", feed_account } }, ks::source_change::removed);
    pump();
    return spent;
  };
  remove(100); // warm-up
  double const small = remove(5000);
  double const large = remove(80000);
  // Sixteen times the mailboxes: about sixteen times the time; each one
  // moving up all after it gives 256.
  EXPECT_LT(large, 40 * small) << small << " s for 5,000, " << large << " s for 80,000";
}

// A change of an account's standard mailboxes (kind 5) makes the account
// children of the nodes that show accounts again, once per turn of the loop
// however many reports came.
TEST_F(mailbox_manager_test_t, a_standard_mailbox_change_rebuilds_account_children_once)
{
  start();
  KsMailboxRef const universal = KsMailboxUUIDs::sharedInstance().mailboxForUUID("INBOX");
  ASSERT_TRUE(universal);
  int rebuilt = 0;
  KsSubscription const listening = KsMailboxNotifications::observe(KsMailboxNotifications::didChangeSubmailboxes,
    [&](KsMailboxNotification const& n) {
      if(n.mailbox == universal)
        ++rebuilt;
    });
  for(int i = 0; i < 3; ++i)
    manager->sources().didChange(plist::dictionary_t{ { "uuid", model_account }, { "type", "inbox" } },
      ks::source_change::standard_mailbox);
  // Nothing happens inside the report; one rebuild runs on the next turn.
  EXPECT_EQ(rebuilt, 0);
  pump();
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(universal->numberOfSubmailboxes(), 2u);
  // Another report later is another rebuild.
  manager->sources().didChange(plist::dictionary_t{ { "uuid", model_account } }, ks::source_change::standard_mailbox);
  pump();
  EXPECT_EQ(rebuilt, 2);
}

// The mailbox that imported messages go to: the default account's import,
// archive or inbox mailbox, else the first account's that has one.
TEST_F(mailbox_manager_test_t, the_default_import_mailbox_follows_the_default_account)
{
  ks::imap_account_manager_t* const accounts = core()->imap_manager();
  for(std::string const& mailbox : { std::string(model_account) + "/INBOX", std::string(model_second_account) + "/INBOX" })
    accounts->create_mailbox(mailbox, true);
  start();
  auto const expected = [&](std::string const& account) -> QString {
    for(char const* kind : { "import", "archive", "inbox" }) {
      std::string const url = accounts->get_standard_mailbox(account, kind);
      if(!is_no_header_value(url) && KsMailboxUUIDs::sharedInstance().mailboxExistsForUUID(QString::fromStdString(url)))
        return QString::fromStdString(url);
    }
    return QString();
  };
  QString const first = expected(model_account);
  QString const second = expected(model_second_account);
  ASSERT_FALSE(first.isEmpty());
  ASSERT_FALSE(second.isEmpty());
  ASSERT_NE(first, second);
  KsSourcesManager const& sources = manager->sources();
  struct row_t {
    std::optional<std::string> default_account;
    QString result;
  };
  for(row_t const& row : std::vector<row_t>{ { std::nullopt, first }, { std::string(model_second_account), second },
        { std::string("imap://nobody@nowhere.example"), first } }) {
    if(row.default_account)
      vez::defaults::set("KsDefaultAccount", *row.default_account);
    else
      vez::defaults::remove("KsDefaultAccount");
    KsMailboxRef const found = sources.defaultImportMailbox();
    ASSERT_TRUE(found) << row.default_account.value_or("none");
    EXPECT_EQ(found->UUID(), row.result) << row.default_account.value_or("none");
  }
  vez::defaults::remove("KsDefaultAccount");
  EXPECT_EQ(sources.defaultImportMailboxForAccount("imap://nobody@nowhere.example"), nullptr);
}

// A change of the namespace settings makes the account's hierarchy again;
// what the user changed on a mailbox that exists before and after stays.
TEST_F(mailbox_manager_test_t, a_namespace_change_keeps_the_users_changes)
{
  ks::imap_account_manager_t* const accounts = core()->imap_manager();
  std::string const kept = accounts->create_mailbox(std::string(model_account) + "/Kept", true);
  ASSERT_FALSE(is_no_header_value(kept));
  start();
  KsMailboxRef node = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(kept));
  ASSERT_TRUE(node);
  node->symbol = "star";
  manager->sources().didChange(plist::dictionary_t{ { "uuid", model_account }, { "changedNamespaceSettings", true } },
    ks::source_change::updated);
  KsMailboxRef const again = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(kept));
  ASSERT_TRUE(again);
  EXPECT_NE(again, node);
  EXPECT_EQ(again->symbol, QString("star"));
  accounts->delete_mailbox(kept);
}

} // namespace
} // namespace ks::test
