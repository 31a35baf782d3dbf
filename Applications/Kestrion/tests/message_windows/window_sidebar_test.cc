// (Named to run after the window tests that assume no shared mailbox tree:
// this one fills it.)
// The window's mailbox list over the shared mailbox tree with thousands of
// an account's mailboxes: it follows the tree in time in proportion to it.
#include "window_fixture.h"

#include <viewers/message_viewers.h>

#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/sources_manager.h>

#include <accounts/source_callback.h>
#include <test_support/cpu_time.h>

#include "../grab_style.h"

#include <QtTest/QTest>
#include <QtWidgets/QListWidget>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

class WindowSidebar : public window_test_t {
protected:
  static plist::dictionary_t layout()
  {
    return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsMailboxSelectionView", "mailboxSelection"),
      viewer("KsMessageSummaryView", "mainOutline", { "mailboxSelection" }) } } };
  }
  static std::string day(size_t i) { return "day " + std::to_string(100000 + i); }
  static void report(std::string const& name, int kind)
  {
    KsSourcesManager& sources = KsMailboxManager::sharedInstance().sources();
    if(kind == ks::source_change::removed)
      sources.didChange(plist::dictionary_t{ { "uuid", feed + (name.empty() ? "" : "/" + name) } }, kind);
    else if(name.empty())
      sources.didChange(plist::dictionary_t{ { "uuid", feed }, { "parent_uuid", "SOURCES" }, { "name", "Feed" } }, kind);
    else
      sources.didChange(plist::dictionary_t{ { "uuid", feed + "/" + name }, { "parent_uuid", feed }, { "name", name },
                          { "query", "$AllMessages.filter(#source.path =[c] '" + name + "')" } }, kind);
  }
  static inline std::string const feed = "imap://feed%40example.com@feed.example.com";
};

// The cases of the list's headings bring their own mailboxes, whatever the
// cases before them left in the shared tree.
class WindowSidebarHeadings : public WindowSidebar {
protected:
  void SetUp() override
  {
    WindowSidebar::SetUp();
    report("", ks::source_change::added);
    for(size_t i = 0; i < 3; ++i)
      report(day(i), ks::source_change::added);
    settle();
  }
  void TearDown() override
  {
    report("", ks::source_change::removed);
    settle();
    WindowSidebar::TearDown();
  }
};

// The user selected every mailbox (to read all mail at once); then the
// server lists one more. The list is made again with the selection kept,
// which must not look for each row among all that are selected, nor select
// the rows one by one (each a range of its own in the selection).
TEST_F(WindowSidebar, AMailboxAddedWhileThousandsAreSelectedIsShownInTimeInProportionToThem)
{
  KsMessagesWindowController* const window = open(layout());
  auto* const sidebar = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(sidebar);
  auto* const list = qobject_cast<QListWidget*>(sidebar->view());
  ASSERT_TRUE(list);
  auto const refill = [&](size_t count) {
    report("", ks::source_change::added);
    for(size_t i = 0; i < count; ++i)
      report(day(i), ks::source_change::added);
    settle();
    int const rows = list->count();
    list->selectAll();
    size_t const selected = sidebar->selected_mailboxes().size();
    EXPECT_GE(selected, count);
    double const start = thread_seconds();
    report("day 099999", ks::source_change::added);
    pump_both([&] { return list->count() == rows + 1; }, std::chrono::seconds(120));
    double const spent = thread_seconds() - start;
    EXPECT_EQ(list->count(), rows + 1);
    EXPECT_EQ(sidebar->selected_mailboxes().size(), selected) << "the selection stays as it was";
    EXPECT_EQ(list->selectedItems().size(), qsizetype(selected)) << "and so do the selected rows";
    QList<QListWidgetItem*> const added = list->findItems(QStringLiteral("day 099999"), Qt::MatchExactly);
    EXPECT_TRUE(added.size() == 1 && !added.front()->isSelected());
    sidebar->select_mailboxes({});
    report("", ks::source_change::removed);
    settle();
    return spent;
  };
  refill(100); // warm-up
  double const small = refill(1000);
  double const large = refill(4000);
  // Four times the mailboxes: about four times the time; each row looked
  // for among all selected gives sixteen.
  EXPECT_LT(large, 10 * small) << small << " s for 1,000, " << large << " s for 4,000";
}


// The section headings ("MAILBOXES", "SOURCES") are no mailboxes to choose:
// the arrow keys, Home and Page Up stopped on them, which chose no mailbox
// at all and emptied the list beside. The keys pass over a heading to the
// next mailbox in their direction (the other way where there is none).
TEST_F(WindowSidebarHeadings, TheKeysPassOverTheHeadings)
{
  KsMessagesWindowController* const window = open(layout());
  auto* const list = window->window()->findChild<QListWidget*>();
  ASSERT_TRUE(list);
  std::vector<int> headings;
  for(int row = 0; row < list->count(); ++row)
    if(!(list->item(row)->flags() & Qt::ItemIsSelectable))
      headings.push_back(row);
  ASSERT_GE(headings.size(), 2u);
  ASSERT_EQ(headings[0], 0);
  int const second = headings[1];
  ASSERT_GE(second, 2);
  ASSERT_LT(second + 1, list->count());
  struct case_t {
    char const* what;
    int from;
    Qt::Key key;
    int reached;
  };
  case_t const cases[] = {
    { "Down over the second heading", second - 1, Qt::Key_Down, second + 1 },
    { "Up over the second heading", second + 1, Qt::Key_Up, second - 1 },
    { "Up from the first mailbox stays", 1, Qt::Key_Up, 1 },
    { "Home goes to the first mailbox", second + 1, Qt::Key_Home, 1 },
    { "Page Up at the top goes to the first mailbox", 2, Qt::Key_PageUp, 1 },
  };
  for(case_t const& step : cases) {
    list->setFocus(Qt::OtherFocusReason);
    list->setCurrentRow(step.from, QItemSelectionModel::ClearAndSelect);
    settle();
    QTest::keyClick(list, step.key);
    settle();
    EXPECT_EQ(list->currentRow(), step.reached) << step.what;
    EXPECT_EQ(window->mailboxes_outline_controller()->number_of_selected_mailboxes(), 1u) << step.what;
    EXPECT_EQ(window->mailboxes_outline_controller()->selected_mailbox_display_name(), list->item(step.reached)->data(Qt::AccessibleTextRole).toString())
      << step.what;
  }
}


// The desktop turns dark while the program runs: the section headings take
// the new palette's colour as the mailboxes do. They kept the colour of the
// palette they were made with, the light one's dark grey on the dark list.
TEST_F(WindowSidebarHeadings, TheHeadingsFollowAChangeOfPalette)
{
  QPalette const before = QApplication::palette();
  KsMessagesWindowController* const window = open(layout());
  auto* const list = window->window()->findChild<QListWidget*>();
  ASSERT_TRUE(list && list->count() > 0);
  ASSERT_FALSE(list->item(0)->flags() & Qt::ItemIsSelectable) << "the first row is a heading";
  QApplication::setPalette(ks::grab::dark_palette());
  settle();
  QPixmap const picture = list->viewport()->grab();
  QImage const image = picture.toImage();
  qreal const ratio = picture.devicePixelRatio();
  QRect const heading = list->visualItemRect(list->item(0));
  int const ground = qGray(list->palette().color(list->viewport()->backgroundRole()).rgb());
  int lightest = 0;
  for(int y = int(heading.top() * ratio); y <= int(heading.bottom() * ratio); ++y)
    for(int x = int(heading.left() * ratio); x <= int(heading.right() * ratio); ++x)
      if(image.rect().contains(x, y))
        lightest = std::max(lightest, qGray(image.pixel(x, y)));
  QApplication::setPalette(before);
  settle();
  EXPECT_GT(lightest, ground + 60) << "the heading's text stands out light from the dark list";
}

} // namespace
} // namespace ks::test
