#include "window_fixture.h"

#include "../control_names.h"

#include <viewers/high_score_view_controller.h>
#include <viewers/message_bundle_commands.h>
#include <viewers/messages_search_view_controller.h>
#include <viewers/path_control_view_controller.h>
#include <viewers/save_mailbox_view_controller.h>
#include <viewers/search_items.h>
#include <viewers/url_commands.h>

#include <model/core_facade.h>
#include <model/high_scores.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/search_command.h>
#include <toolkit/alert_dialog.h>
#include <toolkit/help_viewer.h>
#include <toolkit/toolbar_controller.h>

#include <bundles/bundle_command.h>
#include <bundles/index.h>
#include <foundation/run_command.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <rules/command_on_messages.h>
#include <platform/dispatch_queue.h>
#include <store/coalesce.h>
#include <test_support/stderr_capture.h>

#include "../grab_style.h"

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QContextMenuEvent>
#include <QtWidgets/QAbstractButton>
#include <QtGui/QClipboard>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QMenu>
#include <QtTest/QTest>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolButton>
#include <QtCore/QRegularExpression>

#include <gmock/gmock.h>

void PrintTo(KsHighScoreRow const& row, std::ostream* out)
{
  *out << row.count << " × \"" << row.value << "\"";
}

namespace ks::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

plist::dictionary_t search(std::string const& type, std::string const& filter, std::string const& title = {},
  std::string const& op = {})
{
  plist::dictionary_t item{ { "type", type } };
  if(!filter.empty())
    item["filter"] = filter;
  if(!title.empty())
    item["title"] = title;
  if(!op.empty())
    item["operator"] = op;
  return item;
}

std::vector<QString> titles(KsSearchItems::items_t const& items)
{
  std::vector<QString> result;
  for(plist::dictionary_t const& item : items)
    result.push_back(KsSearchItems::title(item));
  return result;
}

// Search dictionaries become components and one composed filter: a search
// of the newest one's type replaces it, one without a filter adds nothing.
TEST(SearchItems, DictionariesBecomeComponentsAndOneFilter)
{
  struct step_t {
    plist::dictionary_t added;
    std::vector<QString> components;
    QString filter;
  };
  std::vector<step_t> const steps{
    { search("searchField", "subject ~ 'x'", "x"), { "x" }, "(subject ~ 'x')" },
    { search("searchField", "subject ~ 'x2'", "x2"), { "x2" }, "(subject ~ 'x2')" },
    { search("from", "from = 'Ann'"), { "x2", "from = 'Ann'" }, "((subject ~ 'x2')) and (from = 'Ann')" },
    { search("customSearch", "size > 10", "Custom Search", "or"), { "x2", "from = 'Ann'", "Custom Search" },
      "((((subject ~ 'x2')) and (from = 'Ann')) or (size > 10))" },
    // Same type, no filter: the newest goes and nothing takes its place.
    { search("customSearch", ""), { "x2", "from = 'Ann'" }, "((subject ~ 'x2')) and (from = 'Ann')" },
    // No type: never replaces.
    { search("", "to ~ 'b'", "b"), { "x2", "from = 'Ann'", "b" }, "(((subject ~ 'x2')) and (from = 'Ann')) and (to ~ 'b')" },
  };
  KsSearchItems::items_t items;
  for(step_t const& step : steps)
  {
    items = KsSearchItems::added(items, step.added);
    EXPECT_EQ(titles(items), step.components) << step.filter.toStdString();
    EXPECT_EQ(KsSearchItems::filter(items), step.filter);
  }

  // A replacement in a one-component path keeps where the search began.
  KsSearchItems::items_t one{ plist::dictionary_t{ { "type", "searchField" }, { "filter", "a = 1" },
    { "previouslySelectedMailbox", "INBOX-UUID" } } };
  one = KsSearchItems::added(one, search("searchField", "a = 2"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(KsSearchItems::stringFor(one.front(), "previouslySelectedMailbox"), "INBOX-UUID");

  // Saving proposes the titles, without "mailboxes" items and untitled ones.
  KsSearchItems::items_t const named{ search("mailboxes", "a = 1", "Inbox"), search("searchField", "b = 1", "plans"),
    search("x", "c = 1"), search("from", "d = 1", "From is “Ann”") };
  EXPECT_EQ(KsSearchItems::proposedMailboxName(named), QStringLiteral("plans ▸ From is “Ann”"));
}

// Filters a search may not bring: reported with why, and refused.
TEST(SearchItems, FiltersThatCannotNarrowAreRefused)
{
  struct case_t {
    char const* filter;
    bool usable;
  };
  std::vector<case_t> const cases{
    { "subject ~ 'it''s'", true },
    { "subject ~ 'x", false },             // unclosed quote
    { "subject ~ 'x') or (from ~ 'y'", false }, // unbalanced
    { "$Msgs", false },                    // a set, not a filter
    { "subject ~ x // rest", false },      // reads alone, not inside parentheses
    { "subject ~ x /* open", false },
    { "", false },
  };
  for(case_t const& test : cases)
    EXPECT_EQ(!KsSearchCommand::problemWithFilter(QString::fromUtf8(test.filter)), test.usable) << test.filter;

  // A bundle's "search" answer is checked the same way.
  stderr_capture_t log;
  EXPECT_FALSE(KsSearchCommand::searchForAction({ { "type", "search" } }));
  EXPECT_FALSE(KsSearchCommand::searchForAction({ { "type", "search" }, { "filter", "from ~ (" } }));
  std::optional<plist::dictionary_t> const good =
    KsSearchCommand::searchForAction({ { "type", "search" }, { "filter", "from ~ 'a'" }, { "title", "a" } });
  ASSERT_TRUE(good);
  EXPECT_EQ(KsSearchItems::stringFor(*good, "type"), "searchField");
  EXPECT_EQ(KsSearchItems::stringFor(*good, "titleSymbol"), "magnifyingglass");
  EXPECT_EQ(KsSearchItems::stringFor(*good, "title"), "a");
  EXPECT_THAT(log.text(), HasSubstr("Warning: Missing filter in search action"));
  EXPECT_THAT(log.text(), HasSubstr("Warning: Invalid filter in search action"));
}

// Values group by case only when nothing lies between them in byte order;
// the orders of the columns.
TEST(HighScores, ValuesRankAndSort)
{
  KsHighScores const apples = KsRankValues({ "apple", "Apple", "Apple", "pear" }, 2);
  EXPECT_EQ(apples.rows, (std::vector<KsHighScoreRow>{ { 3, "Apple" }, { 1, "pear" } }));
  EXPECT_EQ(apples.basicCount, 4u);
  EXPECT_EQ(apples.emptyHeaders, 2u);
  KsHighScores const separated = KsRankValues({ "apple", "Banana", "Apple" }, 0);
  EXPECT_EQ(separated.rows.size(), 3u);

  std::vector<KsHighScoreRow> rows{ { 2, "b" }, { 5, "a" }, { 2, "C" }, { 2, "a" } };
  KsSortByCount(rows, true);
  EXPECT_EQ(rows, (std::vector<KsHighScoreRow>{ { 5, "a" }, { 2, "b" }, { 2, "a" }, { 2, "C" } }));
  KsSortByCount(rows, false);
  EXPECT_EQ(rows, (std::vector<KsHighScoreRow>{ { 2, "C" }, { 2, "a" }, { 2, "b" }, { 5, "a" } }));
  KsSortByValue(rows, true);
  EXPECT_EQ(rows, (std::vector<KsHighScoreRow>{ { 2, "a" }, { 5, "a" }, { 2, "b" }, { 2, "C" } }));
}

// The mailbox layout with a path bar between the outline and the list, a
// high-score viewer beside the list, and the toolbar's search field.
plist::dictionary_t search_layout()
{
  plist::dictionary_t path = viewer("KsPathControlView", "pathControl", { "mailboxSelection" });
  plist::dictionary_t box{ { "viewerType", "KsBoxView" }, { "orientation", "vertical" },
    { "children", plist::array_t{ path, viewer("KsMessageSummaryView", "mainOutline", { "pathControl" }) } } };
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      box, viewer("KsHighScoreView", "highScores", { "pathControl" }) } } } } } };
}

class search_test_t : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    source = "search-" + std::to_string(++runs) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for(char const* key : { "MainSearchField", "KsHighScoreHeader", "KsHighScoreCountEmpty" })
      vez::defaults::remove(key);
    // Searches stay in the mailbox the outline shows (the stand-in outline
    // knows no other).
    vez::defaults::set("KsDefaultSearchMailbox", std::string("CURRENT_MAILBOX"));
    // No key held: a modifier an earlier key click left in the
    // application's state would send the search elsewhere.
    KsMessagesWindowController::set_modifiers_source([] { return Qt::KeyboardModifiers(Qt::NoModifier); });
  }
  void TearDown() override
  {
    KsMessagesWindowController::set_modifiers_source(nullptr);
    vez::defaults::remove("KsDefaultSearchMailbox");
    window_test_t::TearDown();
  }

  KsMessagesWindowController* open_search_window()
  {
    std::string const toolbar = _toolbar_root() + "/" + ks::layouts::toolbar_name("mailboxes") + ".plist";
    std::filesystem::create_directories(std::filesystem::path(toolbar).parent_path());
    std::vector<char> const bytes = plist::create_vector(plist::dictionary_t{ { "type", "mailboxes" },
      { "defaultIdentifiers", plist::array_t{ "NSToolbarFlexibleSpaceItem", "search" } } }, plist::plist_format_xml);
    std::ofstream(toolbar) << std::string(bytes.begin(), bytes.end());
    KsMessagesWindowController* const window = open(search_layout());
    QString const query =
      QStringLiteral("$Msgs.filter(message-id ~ %1)").arg(KsQueryText::quoted(QString::fromStdString("<" + source + "-")));
    // The mailbox the outline shows: a smart mailbox of this test's messages.
    KsMailboxRef const shown = KsMailbox::mailboxWithName(QStringLiteral("Search test"));
    shown->queryString = query;
    shown->update();
    outline(window)->context = shown;
    outline(window)->choose({ "Search test" }, query);
    settle();
    return window;
  }
  std::string _toolbar_root() const { return temp_root() + "/shipped"; }

  int32_t add(std::string const& from, std::string const& subject, std::string const& mailer = {})
  {
    std::string text = "From: " + from + "\nSubject: " + subject + "\nMessage-ID: <" + source + "-" +
                       std::to_string(++_added) + "@example.com>\n";
    if(!mailer.empty())
      text += "X-Mailer: " + mailer + "\n";
    return add_message(text + "\nHello.\n");
  }

  static KsPathControlViewController* path_bar(KsMessagesWindowController* window)
  {
    return KsPathBarFor(window);
  }
  static std::vector<int32_t> listed(KsMessagesWindowController* window)
  {
    id_set_t const& ids = window->main_outline_controller()->collected_body_part_ids();
    return std::vector<int32_t>(ids.begin(), ids.end());
  }
  static KsMessagesSearchViewController* field_of(KsMessagesWindowController* window)
  {
    return KsMessagesSearchViewController::controllerForWindow(window);
  }

  std::string source;
  int _added = 0;
  static inline int runs = 0;
};

// Searches narrow the list step by step; a search that cannot be used is
// reported, changes nothing and never ends the process.
TEST_F(search_test_t, SearchesNarrowTheListAndBadOnesNarrowNothing)
{
  int32_t const a = add("Anna <anna@example.com>", "Plans for May");
  int32_t const b = add("Bob <bob@example.com>", "Plans for June");
  int32_t const c = add("Bob <bob@example.com>", "Lunch");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_NE(path, nullptr);
  EXPECT_THAT(listed(window), ElementsAre(a, b, c));
  EXPECT_FALSE(path->view()->isVisible());

  struct step_t {
    plist::dictionary_t search;
    std::vector<int32_t> listed;
    size_t components;
  };
  std::vector<step_t> const steps{
    { search("searchField", "subject ~ 'plans'", "plans"), { a, b }, 1 },
    { search("from", "from ~ 'bob'", "From is bob"), { b }, 2 },
    { search("searchField", "subject ~ 'lunch'", "lunch", "or"), { b, c }, 3 },
  };
  for(step_t const& step : steps)
  {
    path->perform_search(step.search);
    settle();
    EXPECT_EQ(listed(window), step.listed) << KsSearchItems::stringFor(step.search, "filter").toStdString();
    EXPECT_EQ(path->count(), step.components);
    EXPECT_TRUE(path->view()->isVisible());
  }
  ASSERT_EQ(path->path_control()->components().size(), 3u);
  EXPECT_TRUE(path->path_control()->components().back()->font().bold());
  EXPECT_FALSE(path->path_control()->components().front()->font().bold());

  // Details: the newest search becomes a custom search edited below the bar.
  path->details_button()->click();
  settle();
  EXPECT_EQ(path->count(), 3u);
  EXPECT_TRUE(path->active_search_is_custom_search());
  EXPECT_EQ(path->path_control()->components().back()->text(), "Custom Search");
  EXPECT_EQ(path->details_editor()->text(), "subject ~ 'lunch'");
  EXPECT_TRUE(path->details_editor()->isVisible());
  EXPECT_FALSE(path->details_button()->isEnabled());
  path->details_editor()->setText(QStringLiteral("from ~ 'bob'"));
  QTest::keyClick(path->details_editor(), Qt::Key_Return);
  settle();
  EXPECT_EQ(path->count(), 3u);
  EXPECT_EQ(listed(window), (std::vector<int32_t>{ b }));
  path->perform_search(search("searchField", "subject ~ 'lunch'", "lunch", "or"));
  settle();
  EXPECT_EQ(listed(window), (std::vector<int32_t>{ b, c }));
  EXPECT_EQ(path->count(), 4u);

  stderr_capture_t log;
  for(char const* bad : { "subject ~ 'x", "$Msgs", "subject ~ x // c", "from ~ (" })
  {
    path->perform_search(search("custom", bad, "bad"));
    settle();
    EXPECT_EQ(listed(window), (std::vector<int32_t>{ b, c })) << bad;
    EXPECT_EQ(path->count(), 4u) << bad;
    EXPECT_FALSE(path->problem().isEmpty()) << bad;
  }
  EXPECT_THAT(log.text(), HasSubstr("Warning: The search was not started"));

  // Cancel ends every search.
  path->cancel_button()->click();
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_THAT(listed(window), ElementsAre(a, b, c));
  EXPECT_FALSE(path->view()->isVisible());
}

// Typed into the toolbar field: the shipped command searches; Return again
// goes to the list; a high-score double click narrows further; clicking
// the first component steps back; Save keeps the search as a mailbox.
TEST_F(search_test_t, TypeASearchStepBackAndSaveItAsAMailbox)
{
  int32_t const a = add("Anna <anna@example.com>", "Quarterly plans", "Mailer One");
  int32_t const b = add("Bob <bob@example.com>", "Plans (draft) it's $5", "Mailer Two");
  add("Carl <carl@example.com>", "Holiday", "Mailer One");
  KsMessagesWindowController* const window = open_search_window();
  KsMessagesSearchViewController* const field = field_of(window);
  ASSERT_NE(field, nullptr);
  KsPathControlViewController* const path = path_bar(window);

  field->search_field()->setFocus();
  QTest::keyClicks(field->search_field(), QStringLiteral("plans"));
  QTest::keyClick(field->search_field(), Qt::Key_Return);
  settle();
  EXPECT_THAT(listed(window), ElementsAre(a, b));
  ASSERT_EQ(path->count(), 1u);
  EXPECT_EQ(path->path_control()->components().front()->text(), "plans");
  EXPECT_EQ(field->recent_searches(), QStringList{ "plans" });

  // The same text again: the list takes the focus, nothing is searched.
  QTest::keyClick(field->search_field(), Qt::Key_Return);
  settle();
  EXPECT_EQ(path->count(), 1u);

  // The high-score viewer ranks the narrowed list; a double click on a
  // value searches for it.
  auto* const scores = dynamic_cast<KsHighScoreViewController*>(window->view_controller_for_identifier("highScores"));
  ASSERT_NE(scores, nullptr);
  EXPECT_EQ(scores->values(), (std::vector<KsHighScoreRow>{ { 1, "Mailer Two" }, { 1, "Mailer One" } }));
  scores->double_click(0);
  settle();
  EXPECT_THAT(listed(window), ElementsAre(b));
  ASSERT_EQ(path->count(), 2u);
  EXPECT_EQ(path->path_control()->components().back()->text(), "Mailer is “Mailer Two”");

  // Back to the first search.
  path->path_control()->components().front()->click();
  settle();
  EXPECT_EQ(path->count(), 1u);
  EXPECT_THAT(listed(window), ElementsAre(a, b));

  // Save it: the sheet proposes the title; the name the field holds is saved.
  path->save_button()->click();
  settle();
  KsSaveMailboxViewController* const sheet = path->save_mailbox_view_controller();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(sheet->sheet() && sheet->sheet()->isVisible());
  EXPECT_EQ(sheet->mailbox_text_field()->text(), "plans");
  EXPECT_GE(sheet->mailbox_text_field()->width(), 300);
  sheet->mailbox_text_field()->setText(QStringLiteral("Plans of the year"));
  sheet->save_button()->click();
  settle();
  ASSERT_FALSE(outline(window)->chosen_uuids.empty());
  QString const uuid = outline(window)->chosen_uuids.back();
  KsMailboxRef const saved = KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->displayName(), "Plans of the year");
  EXPECT_THAT(saved->filter.toStdString(), HasSubstr("plans"));
  EXPECT_EQ(path->count(), 0u);
  EXPECT_TRUE(field->search_field()->text().isEmpty());
  KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString(QStringLiteral("savedSearch"), KsQueryText::setReference(uuid));
  EXPECT_EQ(query->bodyPartIDs(), (id_set_t{ a, b }));
}

// Escape in the field ends the search made there; with nothing typed it
// leaves the path alone. A command answer that names no usable filter is
// reported under the bar and narrows nothing.
TEST_F(search_test_t, TheFieldEndsItsSearchAndReportsBadAnswers)
{
  int32_t const a = add("Anna <anna@example.com>", "Budget");
  int32_t const b = add("Bob <bob@example.com>", "Lunch");
  KsMessagesWindowController* const window = open_search_window();
  KsMessagesSearchViewController* const field = field_of(window);
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(field && path);

  field->focus_with_string(QStringLiteral("from:bob"));
  settle();
  EXPECT_THAT(listed(window), ElementsAre(b));
  // Deleting the text by typing does not end it; Escape does.
  field->search_field()->selectAll();
  QTest::keyClick(field->search_field(), Qt::Key_Backspace);
  settle();
  EXPECT_EQ(path->count(), 1u);
  QTest::keyClick(field->search_field(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_THAT(listed(window), ElementsAre(a, b));

  // A hostile text is only ever searched for as it is.
  for(QString const hostile : { QStringLiteral("x') or (subject ~ '"), QStringLiteral("\\' $Msgs (")
                                  , QStringLiteral("line\nbreak") })
  {
    EXPECT_TRUE(KsQuickSearch(window, hostile)) << hostile.toStdString();
    settle();
    EXPECT_EQ(path->count(), 1u) << hostile.toStdString();
    EXPECT_TRUE(listed(window).empty()) << hostile.toStdString();
    // The text was in the environment only while the command ran.
    EXPECT_FALSE(KsController::hasEnvironmentVariables());
    path->cancel_search();
    settle();
  }

  // A text the command finds nothing in: said under the bar, nothing narrowed.
  EXPECT_FALSE(KsQuickSearch(window, QStringLiteral("from:")));
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_FALSE(path->problem().isEmpty());
  EXPECT_THAT(listed(window), ElementsAre(a, b));

  // An answer that cannot be used: reported, the list unchanged.
  stderr_capture_t log;
  QString problem;
  EXPECT_FALSE(KsSearchCommand::searchForAction({ { "type", "search" }, { "filter", "subject ~ ((" } }, &problem));
  path->report(problem);
  settle();
  EXPECT_TRUE(path->view()->isVisible());
  EXPECT_THAT(listed(window), ElementsAre(a, b));
  EXPECT_THAT(log.text(), HasSubstr("Warning: Invalid filter in search action"));
}

// A search command that failed is said to have failed, not taken for
// one that found nothing to search for: one that cannot start, its
// environment longer than a child's may be, is one. A text longer than
// the command can be handed (a quick search from outside) is refused
// before the command is tried, and said so.
TEST_F(search_test_t, ASearchCommandThatFailedIsSaidSo)
{
  int32_t const a = add("Anna <anna@example.com>", "Budget");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);
  stderr_capture_t log;
  command::variables_t& environment = command::command_environment();
  environment["KS_TEST_PADDING"] = std::string(200000, 'x');
  EXPECT_FALSE(KsQuickSearch(window, QStringLiteral("Budget")));
  environment.erase("KS_TEST_PADDING");
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_THAT(listed(window), ElementsAre(a));
  EXPECT_THAT(path->problem().toStdString(), HasSubstr("failed or gave no answer"));
  EXPECT_FALSE(KsController::hasEnvironmentVariables());
  EXPECT_FALSE(KsQuickSearch(window, QString(200000, QChar(0xe9))));
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_THAT(listed(window), ElementsAre(a));
  EXPECT_THAT(path->problem().toStdString(), HasSubstr("too long"));
  EXPECT_FALSE(KsController::hasEnvironmentVariables());
  // Nothing to search for is still said as such.
  EXPECT_FALSE(KsQuickSearch(window, QStringLiteral("from:")));
  settle();
  EXPECT_THAT(path->problem().toStdString(), HasSubstr("nothing to search for"));
}

// The quick search of a command URL from outside takes the field's road:
// whatever the text holds, it is searched for as it is, in the frontmost
// mailbox window, and finds just the message that holds it.
TEST_F(search_test_t, AQuickSearchURLFindsItsTextAsItIs)
{
  struct case_t {
    char const* url;
    std::string text; // what is searched for (and titles the search)
  };
  std::vector<case_t> const cases{
    { "kstn:quicksearch?string=x%27)%20or%20(subject%20~%20%27", "x') or (subject ~ '" },
    { "kstn:quicksearch?string=%5C%27%20%24Msgs%20(", "\\' $Msgs (" },
    { "kstn:quicksearch?string=%27%27)%20//%20rest", "'') // rest" },
    { "kstn:quicksearch?string=%24(date)%20%60id%60%20%5C%5C", "$(date) `id` \\\\" },
    // "+" is a space, "%2B" a plus; keys in any case; the first value counts.
    { "kstn:quicksearch?STRING=Plans+for%2BMay&string=other", "Plans for+May" },
  };
  std::vector<int32_t> found;
  for(case_t const& test : cases)
    found.push_back(add("Anna <anna@example.com>", "Re: " + test.text + " end"));
  int32_t const decoy = add("Bob <bob@example.com>", "Plans for May");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);

  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    case_t const& test = cases[i];
    EXPECT_TRUE(KsOpenCommandURL(QString::fromUtf8(test.url))) << test.url;
    settle();
    ASSERT_EQ(path->count(), 1u) << test.url;
    EXPECT_EQ(path->path_control()->components().back()->text(), QString::fromStdString(test.text)) << test.url;
    EXPECT_EQ(listed(window), std::vector<int32_t>{ found[i] }) << test.url;
    EXPECT_FALSE(KsController::hasEnvironmentVariables());
    path->cancel_search_clicked();
    settle();
  }

  // A line break arrives folded as in a header, and is still only a text.
  EXPECT_TRUE(KsOpenCommandURL(QStringLiteral("kstn:quicksearch?string=line%0Abreak')%20or%20('")));
  settle();
  ASSERT_EQ(path->count(), 1u);
  EXPECT_TRUE(listed(window).empty());
  path->cancel_search_clicked();
  settle();

  // A NUL, which no message holds, is refused and said so.
  EXPECT_FALSE(KsOpenCommandURL(QStringLiteral("kstn:quicksearch?string=a%00b")));
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_THAT(path->problem().toStdString(), HasSubstr("NUL"));

  // Nothing to search for, or not a command of ours: nothing happens.
  for(char const* ignored : { "kstn:quicksearch?text=x", "kstn:quicksearch", "kstn:unknown?string=x",
         "KSTN:quicksearch?string=x", "mailto:anna@example.com?subject=x", "https://example.com/?string=x" })
  {
    EXPECT_FALSE(KsOpenCommandURL(QString::fromUtf8(ignored))) << ignored;
    settle();
    EXPECT_EQ(path->count(), 0u) << ignored;
  }
  EXPECT_EQ(listed(window).size(), cases.size() + 1);
  EXPECT_EQ(listed(window).back(), decoy);
}

// A bundle command's "search" answer goes to the window's search like a
// typed one; a filter that does not compile, or would not read inside a
// longer filter, is reported and narrows nothing.
TEST_F(search_test_t, BundleAnswersSearchThroughTheWindow)
{
  int32_t const a = add("Anna <anna@example.com>", "Budget");
  int32_t const b = add("Bob <bob@example.com>", "Lunch");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  KsMessageSelectionViewController* const viewer = window->main_selection_controller();
  ASSERT_TRUE(path && viewer);

  stderr_capture_t log;
  for(char const* bad : { "subject ~ ((", "subject ~ 'lunch' // and the rest", "$Msgs" })
  {
    KsMessageBundleCommands::apply_action(*viewer, { { "type", "search" }, { "filter", bad }, { "title", "bad" } });
    settle();
    EXPECT_EQ(path->count(), 0u) << bad;
    EXPECT_THAT(listed(window), ElementsAre(a, b)) << bad;
  }
  EXPECT_THAT(log.text(), HasSubstr("Warning: Invalid filter in search action"));

  KsMessageBundleCommands::apply_action(*viewer, { { "type", "search" }, { "filter", "subject ~ 'lunch'" }, { "title", "lunch" } });
  settle();
  ASSERT_EQ(path->count(), 1u);
  EXPECT_EQ(path->path_control()->components().front()->text(), "lunch");
  EXPECT_THAT(listed(window), ElementsAre(b));
}

// A component's menu stays out of the core's way: a search the core answers
// while the menu is open (a bundle command's, say) makes the row again, and
// the menu of the button it took away goes with it, removing nothing; the
// menu of a component that stays removes that component.
TEST_F(search_test_t, ASearchAnsweredWhileAComponentsMenuIsOpenRemovesNothing)
{
  add("Anna <anna@example.com>", "Plans for May");
  int32_t const b = add("Bob <bob@example.com>", "Plans for June");
  add("Bob <bob@example.com>", "Lunch");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  KsMessageSelectionViewController* const viewer = window->main_selection_controller();
  ASSERT_TRUE(path && viewer);
  path->perform_search(search("searchField", "subject ~ 'plans'", "plans"));
  path->perform_search(search("from", "from ~ 'bob'", "From is bob"));
  settle();
  ASSERT_EQ(path->count(), 2u);
  ASSERT_THAT(listed(window), ElementsAre(b));

  auto open_menu = [&](std::size_t index) {
    QToolButton* const button = path->path_control()->components().at(index);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(button, &event);
  };
  // Whatever happens, no menu is left open to wait for a user.
  auto close_menus = [] {
    if(QWidget* popup = QApplication::activePopupWidget())
      popup->close();
  };

  // The answer comes from the core's queue while the first component's menu is up.
  std::vector<std::string> seen_with_menu;
  vez::dispatch::main_queue().async([&] {
    seen_with_menu.push_back(QApplication::activePopupWidget() ? "menu open" : "no menu");
    KsMessageBundleCommands::apply_action(*viewer, { { "type", "search" }, { "filter", "subject ~ 'june'" }, { "title", "june" } });
  });
  QTimer::singleShot(500, close_menus);
  open_menu(0);
  settle();
  ASSERT_TRUE(pump_both([&] { return !seen_with_menu.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(seen_with_menu, (std::vector<std::string>{ "menu open" }));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the menu of a button that is gone";
  close_menus();
  settle();
  ASSERT_EQ(path->count(), 3u) << "the answered search is added and no component is removed";
  EXPECT_EQ(path->path_control()->components().front()->text(), "plans");
  EXPECT_EQ(path->path_control()->components().back()->text(), "june");
  EXPECT_THAT(listed(window), ElementsAre(b));

  // The menu's own item still removes its component.
  QTimer::singleShot(0, [] {
    if(auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()); menu && !menu->actions().isEmpty())
      menu->actions().front()->trigger();
  });
  QTimer::singleShot(500, close_menus);
  open_menu(1);
  ASSERT_TRUE(pump_both([&] { return path->count() == 2u; }, std::chrono::seconds(5)));
  settle();
  EXPECT_EQ(path->path_control()->components().front()->text(), "plans");
  EXPECT_EQ(path->path_control()->components().back()->text(), "june");
  EXPECT_THAT(listed(window), ElementsAre(b));
}

// A click on a component, or its menu's Remove Search Item, acts after the
// turn it was made in; a core alert raised in a store batch before that
// turn came (an account's question) keeps it until the batch has ended, so
// the search does not change the window's queries under the batch.
TEST_F(search_test_t, AComponentsClickActsAfterACoreAlertAndItsBatch)
{
  add("Anna <anna@example.com>", "Plans for May");
  int32_t const b = add("Bob <bob@example.com>", "Plans for June");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);
  vez::toolkit::install_alert_service();

  struct case_t { char const* what; bool from_menu; };
  for(case_t const c : { case_t{ "click", false }, case_t{ "menu", true } }) {
    window->perform_search(search("searchField", "subject ~ 'plans'", "plans"));
    settle();
    window->perform_search(search("from", "from ~ 'bob'", "From is bob"));
    settle();
    ASSERT_EQ(path->count(), 2u) << c.what;
    ASSERT_THAT(listed(window), ElementsAre(b));

    std::optional<std::size_t> count_in_batch;
    auto alert_in_a_batch = [&] {
      vez::dispatch::main_queue().async([&] {
        database::coalesce_t const batch(store(), "test");
        ask_retry_answered_after(std::chrono::milliseconds(100));
        count_in_batch = path->count();
      });
    };
    if(c.from_menu) {
      // Remove Search Item on the first component.
      QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if(!menu || menu->actions().isEmpty())
          return;
        alert_in_a_batch();
        menu->actions().front()->trigger();
      });
      QToolButton* const button = path->path_control()->components().front();
      QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
      QApplication::sendEvent(button, &event);
    } else {
      // Back to the first search.
      alert_in_a_batch();
      path->path_control()->components().front()->click();
    }
    ASSERT_TRUE(pump_both([&] { return count_in_batch.has_value(); }, std::chrono::seconds(5))) << c.what;
    EXPECT_EQ(*count_in_batch, 2u) << c.what << ": the search changed under the batch";
    EXPECT_TRUE(pump_both([&] { return path->count() == 1u; }, std::chrono::seconds(5))) << c.what;
    settle();
    EXPECT_EQ(path->path_control()->components().front()->text(), c.from_menu ? "From is bob" : "plans") << c.what;
    path->cancel_button()->click();
    settle();
    ASSERT_EQ(path->count(), 0u);
  }
  vez::toolkit::uninstall_alert_service();
}

// The mailbox search: a custom search edited below the bar, toggled by its
// command, whose conditions can become the start of later ones.
TEST_F(search_test_t, AMailboxSearchIsEditedToggledAndRemembered)
{
  vez::defaults::remove("KsDefaultMailboxSearchFilter");
  int32_t const a = add("Anna <anna@example.com>", "Budget");
  int32_t const b = add("Bob <bob@example.com>", "Lunch");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);
  EXPECT_FALSE(window->perform("useAsDefaultSearch:")); // no custom search yet
  ASSERT_TRUE(window->perform("mailboxSearch:"));
  settle();
  ASSERT_EQ(path->count(), 1u);
  EXPECT_TRUE(path->active_search_is_custom_search());
  EXPECT_TRUE(path->details_editor()->isVisible());
  EXPECT_THAT(listed(window), ElementsAre(a, b));

  path->details_editor()->setText(QStringLiteral("from ~ 'bob'"));
  QTest::keyClick(path->details_editor(), Qt::Key_Return);
  settle();
  EXPECT_EQ(path->count(), 1u);
  EXPECT_THAT(listed(window), ElementsAre(b));
  ASSERT_TRUE(window->perform("useAsDefaultSearch:"));
  EXPECT_EQ(vez::defaults::get_string("KsDefaultMailboxSearchFilter"), "from ~ 'bob'");

  // Conditions that do not compile: reported, the search stays as it was.
  path->details_editor()->setText(QStringLiteral("from ~ (("));
  QTest::keyClick(path->details_editor(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(path->problem().isEmpty());
  EXPECT_THAT(listed(window), ElementsAre(b));

  // The command toggles the search off, and on again from the remembered start.
  ASSERT_TRUE(window->perform("mailboxSearch:"));
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_THAT(listed(window), ElementsAre(a, b));
  ASSERT_TRUE(window->perform("mailboxSearch:"));
  settle();
  EXPECT_EQ(path->details_editor()->text(), "from ~ 'bob'");
  EXPECT_THAT(listed(window), ElementsAre(b));
  vez::defaults::remove("KsDefaultMailboxSearchFilter");
}

// In sent mail and drafts a mailbox search asks about the recipients: the
// field "from" of the remembered conditions reads "#recipient" there, and
// only the field, never a quoted text or a longer name.
TEST(SearchItems, FromReadsAsRecipient)
{
  struct case_t {
    char const* filter;
    char const* rewritten;
  };
  std::vector<case_t> const cases{
    { "from ~ 'ann'", "#recipient ~ 'ann'" },
    { "(from ~ 'a') or (from = 'b')", "(#recipient ~ 'a') or (#recipient = 'b')" },
    { "subject ~ 'from' and from~'x'", "subject ~ 'from' and #recipient~'x'" },
    { "subject ~ 'it''s from me'", "subject ~ 'it''s from me'" },
    { "subject ~ \"a \\\" from\" or from ~ 'c'", "subject ~ \"a \\\" from\" or #recipient ~ 'c'" },
    { "x-from ~ 'a' and fromage ~ 'b' and #from ~ 'c'", "x-from ~ 'a' and fromage ~ 'b' and #from ~ 'c'" },
    { "subject ~ 'from", "subject ~ 'from" }, // an unclosed quote holds the rest
    { "from", "#recipient" },
  };
  for(case_t const& test : cases)
    EXPECT_EQ(KsSearchItems::fromAsRecipient(QString::fromUtf8(test.filter)), QString::fromUtf8(test.rewritten)) << test.filter;
}

// Through the window: the mailbox search's conditions in sent mail and
// drafts, elsewhere, and in the search of all messages; without a mailbox
// the command only beeps.
TEST_F(search_test_t, AMailboxSearchInSentMailSearchesTheRecipients)
{
  vez::defaults::set("KsDefaultMailboxSearchFilter", std::string("from ~ 'bob' or subject ~ 'from'"));
  int32_t const from_bob = add("Bob <bob@example.com>", "Lunch");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);
  KsMailboxRef const shown = outline(window)->context;

  struct case_t {
    QString uuid; // the mailbox the window shows ("": the test's own)
    bool all_messages; // the path bar's search of all messages
    char const* filter;
    std::vector<int32_t> listed;
  };
  std::vector<int32_t> const none;
  std::vector<case_t> const cases{
    { "SENT", false, "#recipient ~ 'bob' or subject ~ 'from'", none },
    { "DRAFTS", false, "#recipient ~ 'bob' or subject ~ 'from'", none },
    { "INBOX", false, "from ~ 'bob' or subject ~ 'from'", { from_bob } },
    { "", false, "from ~ 'bob' or subject ~ 'from'", { from_bob } },
    // All messages are searched as they are.
    { "SENT", true, "from ~ 'bob' or subject ~ 'from'", { from_bob } },
  };
  std::vector<KsMailboxRef> made;
  for(case_t const& test : cases)
  {
    KsMailboxRef mailbox = shown;
    if(!test.uuid.isEmpty())
    {
      mailbox = KsMailbox::mailboxWithName(test.uuid.toLower());
      mailbox->setUUID(test.uuid);
      made.push_back(mailbox);
    }
    outline(window)->context = mailbox;
    if(test.all_messages)
      path->search_all_messages();
    else
      ASSERT_TRUE(window->perform("mailboxSearch:"));
    settle();
    ASSERT_EQ(path->count(), 1u) << test.uuid.toStdString();
    EXPECT_TRUE(path->active_search_is_custom_search());
    EXPECT_EQ(path->details_editor()->text(), test.filter) << test.uuid.toStdString();
    EXPECT_EQ(KsSearchItems::stringFor(path->items().back(), "filter"), test.filter);
    EXPECT_EQ(listed(window), test.listed) << test.filter;
    // The search of all messages replaces a mailbox search instead of
    // ending it.
    if(test.all_messages)
    {
      path->search_all_messages();
      settle();
      EXPECT_EQ(path->count(), 1u);
    }
    path->cancel_search_clicked();
    settle();
    EXPECT_EQ(path->count(), 0u);
  }

  // No mailbox known: a beep, and no search.
  outline(window)->context = nullptr;
  ASSERT_TRUE(window->perform("mailboxSearch:"));
  settle();
  EXPECT_EQ(path->count(), 0u);
  EXPECT_FALSE(path->view()->isVisible());
  for(KsMailboxRef const& mailbox : made)
    mailbox->setUUID(QString());
  vez::defaults::remove("KsDefaultMailboxSearchFilter");
}

// The syntax help is the page shipped with the program; links that leave
// it are not followed.
TEST_F(search_test_t, TheMenuChoosesTheDefaultMailboxAndOpensTheShippedHelp)
{
  KsMessagesWindowController* const window = open_search_window();
  KsMessagesSearchViewController* const field = field_of(window);
  ASSERT_NE(field, nullptr);
  QMenu* const menu = field->search_menu();
  QAction* help = nullptr;
  for(QAction* action : menu->actions())
    if(action->text().remove(u'&') == "View Search Syntax")
      help = action;
  ASSERT_NE(help, nullptr);
  // The default mailbox submenu: "Current Mailbox" is stored and named.
  QMenu* mailboxes = nullptr;
  for(QAction* action : menu->actions())
    if(action->menu() && action->text().remove(u'&') == "Default Mailbox")
      mailboxes = action->menu();
  ASSERT_NE(mailboxes, nullptr);
  QAction* current = nullptr;
  for(QAction* action : mailboxes->actions())
    if(action->text().remove(u'&') == "Current Mailbox")
      current = action;
  ASSERT_NE(current, nullptr);
  current->trigger();
  EXPECT_EQ(vez::defaults::get_string("KsDefaultSearchMailbox"), "CURRENT_MAILBOX");
  EXPECT_EQ(field->search_field()->placeholderText(), "Search Current Mailbox");

  help->trigger();
  settle();
  QTextBrowser* const browser = VezHelpBrowser();
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(browser->source().isLocalFile());
  EXPECT_EQ(browser->source().toLocalFile(), VezHelpPagePath(QStringLiteral("search")));
  EXPECT_THAT(browser->toPlainText().toStdString(), HasSubstr("from:anna"));
  QUrl const shown = browser->source();
  Q_EMIT browser->anchorClicked(QUrl(QStringLiteral("https://example.com/search")));
  EXPECT_EQ(browser->source(), shown);
  EXPECT_FALSE(browser->openExternalLinks());
  browser->window()->close();
}

// The magnifier's menu opens from the keyboard too (Alt+Down in the field),
// and its button is named for screen readers.
TEST_F(search_test_t, TheMenuOpensFromTheKeyboardAndItsButtonIsNamed)
{
  KsMessagesWindowController* const window = open_search_window();
  KsMessagesSearchViewController* const field = field_of(window);
  ASSERT_NE(field, nullptr);
  QToolButton* glass = nullptr;
  for(QToolButton* button : field->search_field()->findChildren<QToolButton*>())
    if(button->defaultAction() && button->defaultAction()->toolTip() == "Recent Searches and Search Options")
      glass = button;
  ASSERT_NE(glass, nullptr);
  EXPECT_EQ(glass->accessibleName().isEmpty() ? glass->text() : glass->accessibleName(), QStringLiteral("Search Options"));
  field->search_field()->setFocus();
  QMenu* const menu = field->search_menu();
  ASSERT_FALSE(menu->isVisible());
  QTest::keyClick(field->search_field(), Qt::Key_Down);
  settle();
  EXPECT_FALSE(menu->isVisible()); // a plain Down stays the field's
  QTest::keyClick(field->search_field(), Qt::Key_Down, Qt::AltModifier);
  ASSERT_TRUE(pump_both([&] { return menu->isVisible(); }, std::chrono::seconds(2)));
  QPoint const below = field->search_field()->mapToGlobal(QPoint(0, field->search_field()->height()));
  EXPECT_NEAR(menu->geometry().top(), below.y(), 2);
  menu->close();
}

// The window readies the search command as it opens: the script the first
// search runs is already saved (saving syncs the disk, which a busy disk
// makes slower than the search itself).
TEST_F(search_test_t, OpeningTheWindowReadiesTheCommand)
{
  KsSearchCommand::prepare();
  bundles::item_ptr const item = bundles::lookup(vez::uuid_t(KsSearchCommand::UUID));
  ASSERT_NE(item, nullptr);
  std::string const script = process::script_path(parse_command(item->plist()).command);
  ASSERT_TRUE(std::filesystem::exists(script));
  std::filesystem::remove(script);
  KsMessagesWindowController* const window = open_search_window();
  ASSERT_NE(field_of(window), nullptr);
  settle();
  EXPECT_TRUE(std::filesystem::exists(script));
}

// The magnifying glasses of the field and of the path's components are
// drawn in the colour of their text, and follow a change of palette: they
// read on a dark window as on a light one.
TEST_F(search_test_t, TheMagnifiersTakeTheTextColour)
{
  KsMessagesWindowController* const window = open_search_window();
  KsMessagesSearchViewController* const field = field_of(window);
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(field && path);
  QAction* glass = nullptr;
  for(QAction* action : field->search_field()->actions())
    if(action->toolTip() == "Recent Searches and Search Options")
      glass = action;
  ASSERT_NE(glass, nullptr);
  plist::dictionary_t searched = search("searchField", "subject ~ 'x'", "x");
  searched["titleSymbol"] = std::string("magnifyingglass");
  path->perform_search(searched);
  settle();
  ASSERT_EQ(path->path_control()->components().size(), 1u);
  QToolButton* const component = path->path_control()->components().front();
  // The colour of the icon's most opaque pixel.
  auto const drawn = [](QIcon const& icon) {
    QImage const image = icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best(Qt::transparent);
    for(int y = 0; y < image.height(); ++y)
      for(int x = 0; x < image.width(); ++x)
        if(QColor const pixel = image.pixelColor(x, y); pixel.alpha() > best.alpha())
          best = pixel;
    return best;
  };
  auto const expect_near = [](QColor const& colour, QColor const& text) {
    EXPECT_GT(colour.alpha(), 200);
    EXPECT_NEAR(colour.red(), text.red(), 8) << text.name().toStdString();
    EXPECT_NEAR(colour.green(), text.green(), 8) << text.name().toStdString();
    EXPECT_NEAR(colour.blue(), text.blue(), 8) << text.name().toStdString();
  };
  QPalette const original = QApplication::palette();
  for(QPalette const& palette : { original, ks::grab::dark_palette() })
  {
    QApplication::setPalette(palette);
    settle();
    {
      SCOPED_TRACE("the field");
      expect_near(drawn(glass->icon()), field->search_field()->palette().color(QPalette::Text));
    }
    SCOPED_TRACE("the component");
    expect_near(drawn(component->icon()), component->palette().color(QPalette::ButtonText));
  }
  QApplication::setPalette(original);
}

// The high-score viewer over the store: rows, the empty row and its
// shares, and a search for a value with a quote that finds just it.
TEST_F(search_test_t, HighScoresRankTheStoredValues)
{
  add("Anna <anna@example.com>", "One", "Kestrion");
  add("Bob <bob@example.com>", "Two", "Kestrion");
  int32_t const quoted = add("Carl <carl@example.com>", "Three", "O'Mail");
  add("Dora <dora@example.com>", "Four");
  KsMessagesWindowController* const window = open_search_window();
  auto* const scores = dynamic_cast<KsHighScoreViewController*>(window->view_controller_for_identifier("highScores"));
  ASSERT_NE(scores, nullptr);
  scores->set_count_empty(false);
  EXPECT_EQ(scores->values(), (std::vector<KsHighScoreRow>{ { 2, "Kestrion" }, { 1, "O'Mail" } }));
  EXPECT_EQ(scores->total_count(), 3u);
  EXPECT_EQ(scores->table()->rowCount(), 2);
  EXPECT_EQ(scores->table()->item(0, 3)->text(), "66.7");
  EXPECT_TRUE(scores->create_mail_button()->isEnabled());

  scores->count_empty_button()->setChecked(true);
  EXPECT_EQ(scores->total_count(), 4u);
  ASSERT_EQ(scores->table()->rowCount(), 3);
  EXPECT_EQ(scores->table()->item(2, 0)->text(), "– no value –");
  EXPECT_EQ(scores->table()->item(0, 3)->text(), "50.0");
  EXPECT_EQ(scores->ranking_text(), QStringLiteral("50.0: Kestrion (2)\n25.0: O'Mail (1)\n25.0:  (1)\n"));
  scores->count_empty_button()->setChecked(false);
  EXPECT_EQ(scores->values().size(), 2u);

  scores->sort_by(QStringLiteral("value"), false);
  EXPECT_EQ(scores->values().front().value, "O'Mail");

  scores->double_click(0);
  settle();
  EXPECT_THAT(listed(window), ElementsAre(quoted));

  scores->select_header(QStringLiteral("from"));
  EXPECT_EQ(scores->values().size(), 1u); // the narrowed list
  EXPECT_EQ(vez::defaults::get_string("KsHighScoreHeader"), "from");
}

// The row of messages without a value finds just those messages: one
// without the header and one whose header is empty, whichever header is
// ranked.
TEST_F(search_test_t, TheNoValueRowFindsTheMessagesWithoutAValue)
{
  auto const message = [&](std::string const& headers) {
    return add_message("From: Eve <eve@example.com>\n" + headers + "Message-ID: <" + source + "-"
      + std::to_string(++_added) + "@example.com>\n\nHello.\n");
  };
  int32_t const first = message("Subject: \n");
  int32_t const second = message("X-Mailer: \n");
  add("Anna <anna@example.com>", "One", "Kestrion");
  KsMessagesWindowController* const window = open_search_window();
  auto* const scores = dynamic_cast<KsHighScoreViewController*>(window->view_controller_for_identifier("highScores"));
  ASSERT_NE(scores, nullptr);
  scores->set_count_empty(true);
  for(char const* header : { "#mailer.name", "subject" })
  {
    SCOPED_TRACE(header);
    scores->select_header(QString::fromLatin1(header));
    auto const row = std::find_if(scores->values().begin(), scores->values().end(),
      [](KsHighScoreRow const& value) { return value.value.empty(); });
    ASSERT_NE(row, scores->values().end());
    EXPECT_EQ(row->count, 2u);
    scores->double_click(static_cast<int>(row - scores->values().begin()));
    settle();
    EXPECT_THAT(listed(window), ElementsAre(first, second));
    path_bar(window)->cancel_search_clicked();
    settle();
  }
}

// Texts from outside (a search's title, the reason a search was refused)
// stay inside the bar: a title's line breaks do not stack lines in its
// one-line component, and a long reason without a blank wraps in the
// window's width instead of widening the window.
TEST_F(search_test_t, OddTitlesAndReasonsStayInsideTheBar)
{
  add("Anna <anna@example.com>", "plain");
  KsMessagesWindowController* const window = open_search_window();
  window->window()->resize(900, 400);
  settle();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);
  for(char const* title : { "line\nbreak", "carriage\r\nreturn", "para\u2029graph", "tab\tstop" }) {
    SCOPED_TRACE(title);
    path->perform_search(plist::dictionary_t{ { "type", "odd" }, { "filter", "subject ~ 'plain'" }, { "title", title } });
    settle();
    ASSERT_EQ(path->path_control()->components().size(), 1u);
    QToolButton* const component = path->path_control()->components().front();
    EXPECT_EQ(component->text().count(QRegularExpression(QStringLiteral("[\\r\\n\\t\\x{2028}\\x{2029}]"))), 0)
      << component->text().toStdString();
    EXPECT_LE(component->sizeHint().height(), component->parentWidget()->height());
    // What a screen reader says is the title as it is.
    EXPECT_EQ(component->accessibleName(), QString::fromUtf8(title));
  }
  for(QString const& reason : { QString(3000, QChar(0xe9)), QString(200000, u'x'), QStringLiteral("short") }) {
    window->window()->resize(900, 400);
    path->report(QStringLiteral("The search “%1” could not be understood.").arg(reason));
    settle();
    EXPECT_LE(window->window()->minimumSizeHint().width(), 900) << reason.size();
    EXPECT_EQ(window->window()->width(), 900) << reason.size();
  }
}

// The search window as a keyboard user meets it: the path bar, the
// high-score viewer and the save sheet name every control Tab stops at,
// and Escape cancels the sheet.
TEST_F(search_test_t, TheSearchWindowAndItsSheetNameEveryControl)
{
  add("Anna Berg <anna@example.com>", "Plans for the spring release", "Kestrion 0.1");
  KsMessagesWindowController* const window = open_search_window();
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(path);
  path->perform_search(search("from", "from ~ 'a'", "From contains “a”"));
  settle();
  EXPECT_THAT(unnamed_focusable_controls(window->window()), testing::IsEmpty());
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty());
  EXPECT_THAT(name_faults(window->window()), testing::IsEmpty());
  EXPECT_THAT(shortcut_clashes(window->window()), testing::IsEmpty());
  EXPECT_THAT(held_menu_letter_faults(window->window()), testing::IsEmpty());

  path->show_save_mailbox_sheet();
  settle();
  ASSERT_TRUE(path->save_mailbox_view_controller());
  QPointer<QDialog> const sheet = path->save_mailbox_view_controller()->sheet();
  ASSERT_TRUE(sheet);
  EXPECT_THAT(unnamed_focusable_controls(sheet), testing::IsEmpty());
  EXPECT_THAT(keyboard_faults(sheet), testing::IsEmpty());
  EXPECT_THAT(name_faults(sheet), testing::IsEmpty());
  EXPECT_THAT(shortcut_clashes(sheet), testing::IsEmpty());
  EXPECT_THAT(held_menu_letter_faults(sheet), testing::IsEmpty());
  // The button's shortcut clicks as a press would, after its short flash.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  pump_both([&] { return !sheet || !sheet->isVisible(); }, std::chrono::seconds(2));
  EXPECT_TRUE(!sheet || !sheet->isVisible()) << "Escape cancels the sheet";
}

// Renders the window with the search field, a path of three searches and
// the high-score viewer to "kestrion_search_window.png" beside the binary
// (its path bar with the focus on an item: "kestrion_search_path_focus.png"),
// with the save sheet ("kestrion_search_save.png"), the field's menu
// ("kestrion_search_menu.png") and the help page ("kestrion_search_help.png"),
// for looking at them; KS_GRAB_DARK=1 with the dark palette,
// QT_SCALE_FACTOR=2 at twice the size.
TEST_F(search_test_t, RendersTheSearchWindow)
{
  QPalette const palette = ks::grab::use_test_style();
  for(auto const& [from, subject, mailer] : std::vector<std::tuple<char const*, char const*, char const*>>{
        { "Anna Berg <anna@example.com>", "Plans for the spring release", "Kestrion 0.1" },
        { "Bob Stone <bob@example.com>", "Plans: budget review", "Kestrion 0.1" },
        { "Bob Stone <bob@example.com>", "Re: Plans for the spring release", "Other Mailer/2.2" },
        { "Carla Diaz <carla@example.com>", "Release plans, second draft", "Kestrion 0.1" },
        { "Dan Ek <dan@example.com>", "Lunch on Friday", "" } })
    add(from, subject, mailer);
  KsMessagesWindowController* const window = open_search_window();
  window->window()->resize(900, 560);
  KsPathControlViewController* const path = path_bar(window);
  KsMessagesSearchViewController* const field = field_of(window);
  ASSERT_TRUE(path && field);
  field->search_field()->setText(QStringLiteral("plans"));
  field->do_search();
  path->perform_search(search("from", "from ~ 'a'", "From contains “a”"));
  settle();
  auto* const scores = dynamic_cast<KsHighScoreViewController*>(window->view_controller_for_identifier("highScores"));
  ASSERT_TRUE(scores);
  scores->double_click(0);
  settle();
  ASSERT_EQ(path->count(), 3u);
  QString const folder = QCoreApplication::applicationDirPath();
  EXPECT_TRUE(window->window()->grab().save(QDir(folder).filePath(QStringLiteral("kestrion_search_window.png"))));
  // The path's last item reached by Shift+Tab from Details, with its focus
  // ring ("kestrion_search_path_focus.png").
  window->window()->activateWindow();
  path->details_button()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(path->details_button(), Qt::Key_Backtab, Qt::ShiftModifier);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), path->path_control()->components().back());
  EXPECT_TRUE(path->view()->grab().save(QDir(folder).filePath(QStringLiteral("kestrion_search_path_focus.png"))));

  QMenu* const menu = field->search_menu();
  menu->popup(field->search_field()->mapToGlobal(QPoint(0, field->search_field()->height())));
  settle();
  EXPECT_TRUE(menu->grab().save(QDir(folder).filePath(QStringLiteral("kestrion_search_menu.png"))));
  menu->hide();

  path->show_save_mailbox_sheet();
  settle();
  ASSERT_TRUE(path->save_mailbox_view_controller());
  QDialog* const sheet = path->save_mailbox_view_controller()->sheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->grab().save(QDir(folder).filePath(QStringLiteral("kestrion_search_save.png"))));
  path->save_mailbox_view_controller()->cancel_button()->click();
  settle();

  field->view_search_syntax();
  settle();
  ASSERT_TRUE(VezHelpBrowser());
  EXPECT_TRUE(VezHelpBrowser()->window()->grab().save(QDir(folder).filePath(QStringLiteral("kestrion_search_help.png"))));
  VezHelpBrowser()->window()->close();

  // A pasted text too long to search for, refused under the bar
  // ("kestrion_search_too_long.png").
  window->clear_search();
  settle();
  field->search_field()->setText(QString(140000, QChar(u'w')));
  field->do_search();
  settle();
  EXPECT_FALSE(path->problem().isEmpty());
  EXPECT_TRUE(window->window()->grab().save(QDir(folder).filePath(QStringLiteral("kestrion_search_too_long.png"))));
  std::fprintf(stderr, "Note: rendered %s/kestrion_search_*.png\n", folder.toUtf8().constData());
  QApplication::setPalette(palette);
}


// Text pasted into the field is searched for as it is, or refused plainly:
// a NUL or half of a surrogate pair (no message holds either), or a text
// longer than the search command can be handed, narrows nothing, is said
// under the bar, and is not kept among the recent searches, where it would
// stand for another text or spoil the list. A long paste is taken whole,
// never cut to what the field would hold by default.
TEST_F(search_test_t, PastedTextIsSearchedAsItIsOrRefusedPlainly)
{
  int32_t const question = add("Anna <anna@example.com>", "a?b plain");
  int32_t const joined = add("Bob <bob@example.com>", "ab joined");
  int32_t const marks = add("Cid <cid@example.com>", "caf\xc3\xa9 e\xcc\x81 \xf0\x9f\x93\xa6 box");
  int32_t const spaced = add("Dan <dan@example.com>", "tab here");
  std::vector<int32_t> const all{ question, joined, marks, spaced };
  KsMessagesWindowController* const window = open_search_window();
  KsMessagesSearchViewController* const field = field_of(window);
  KsPathControlViewController* const path = path_bar(window);
  ASSERT_TRUE(field && path);
  QLineEdit* const edit = field->search_field();
  field->clear_recent_searches();

  struct case_t {
    QString text;
    std::vector<int32_t> listed; // empty with `refused`: the whole list stays
    char const* refused;         // part of the reason under the bar, or null
  };
  std::vector<case_t> const cases{
    { QString::fromUtf16(u"a\0b", 3), {}, "NUL" },
    { QString::fromUtf16(u"a\xD800" u"b"), {}, "surrogate" },
    { QString::fromUtf16(u"\xDC00"), {}, "surrogate" },
    { QString::fromUtf16(u"a\xDC00\xD800" u"b"), {}, "surrogate" },
    { QStringLiteral("a?b"), { question }, nullptr },
    { QStringLiteral("tab\there"), {}, nullptr },
    { QStringLiteral("\x01\x02"), {}, nullptr },
    { QString::fromUtf8("\xf0\x9f\x93\xa6"), { marks }, nullptr },
    { QString::fromUtf8("e\xcc\x81"), { marks }, nullptr },
    { QString(10000, QChar(0x00e9)), {}, nullptr },
    // Longer than a line edit takes by default; as long as the search
    // command can be handed (128 KiB with "KS_SEARCH_TEXT=" and the NUL),
    // and a character longer.
    { QString(40000, QChar(u'x')), {}, nullptr },
    { QString(65528, QChar(0x00e9)), {}, nullptr },
    { QString(65529, QChar(0x00e9)), {}, "too long" },
    { QStringLiteral("#flags"), {}, nullptr },
    { QStringLiteral("not ("), {}, nullptr },
  };
  for(case_t const& test : cases)
  {
    std::string const shown = test.text.toUtf8().left(40).toStdString();
    edit->setFocus();
    edit->clear();
    QApplication::clipboard()->setText(test.text);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(edit->text().size(), test.text.size()) << shown;
    ASSERT_EQ(edit->text(), test.text) << shown;
    stderr_capture_t log;
    QTest::keyClick(edit, Qt::Key_Return);
    settle();
    if(test.refused)
    {
      EXPECT_EQ(path->count(), 0u) << shown;
      EXPECT_EQ(listed(window), all) << shown;
      EXPECT_THAT(path->problem().toStdString(), HasSubstr(test.refused)) << shown;
      EXPECT_FALSE(field->recent_searches().contains(test.text)) << shown;
    }
    else
    {
      EXPECT_EQ(path->count(), 1u) << shown;
      EXPECT_EQ(listed(window), test.listed) << shown;
      EXPECT_TRUE(field->recent_searches().contains(test.text)) << shown;
    }
    // Nothing a refused text left behind is complained of later.
    EXPECT_THAT(log.text(), Not(HasSubstr("plist string"))) << shown;
    EXPECT_FALSE(KsController::hasEnvironmentVariables());
    QTest::keyClick(edit, Qt::Key_Escape);
    settle();
    EXPECT_EQ(path->count(), 0u) << shown;
  }
  for(QString const& recent : field->recent_searches())
    EXPECT_TRUE(recent.isValidUtf16() && !recent.contains(QChar(0))) << recent.toStdString();
}

} // namespace
} // namespace ks::test
