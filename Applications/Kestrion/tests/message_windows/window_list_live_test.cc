// (Named to run after the other window tests of this binary, like the list
// viewer's own tests: a painted list makes the shared mailbox tree.)
// The message list viewer while synchronisation changes its mailbox under
// the user: the rows the user chose, the message the viewer shows, the
// keyboard focus and the threads the user opened stay as they were unless
// the change takes the very messages away.
#include "window_fixture.h"

#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>
#include <model/threading.h>

#include "../grab_style.h"

#include <foundation/user_defaults.h>

#include <QtWidgets/QHeaderView>

#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

plist::dictionary_t live_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

std::vector<int32_t> listed(id_set_t const& ids) { return std::vector<int32_t>(ids.begin(), ids.end()); }

class MessageListLive : public window_test_t {
protected:
  // A message of the topic dated `minute` minutes into the day, replying
  // to `parent` when given.
  int32_t add(std::string const& name, int minute, std::string const& parent = {})
  {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, 1 Jun 2026 %02d:%02d:00 +0000", 8 + minute / 60, minute % 60);
    std::string text = "From: anna@example.com\nSubject: " + topic + " " + name + "\nMessage-ID: <" + name + "@live.example>\nDate: " +
      date + "\n";
    if(!parent.empty())
      text += "In-Reply-To: <" + parent + "@live.example>\n";
    return add_message(text + "\nHello.\n", "\\Seen");
  }
  KsMessageListViewController* open_list(KsMessagesWindowController*& window)
  {
    window = open(live_layout());
    window->window()->resize(700, 420);
    auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
    if(list) {
      outline(window)->choose({ "Inbox" }, QString::fromStdString("$Msgs.filter(subject ~ '" + topic + "')"));
      settle();
    }
    return list;
  }
  // Sixty messages of the topic, two minutes apart and named `prefix` and a
  // serial, in an opened list: enough rows to scroll. Null when the list
  // does not show them all.
  KsMessageListViewController* open_list_of_sixty(KsMessagesWindowController*& window, std::string const& prefix, int& serial,
    std::vector<int32_t>* made = nullptr)
  {
    for(int i = 0; i < 60; ++i) {
      int32_t const id = add(prefix + std::to_string(++serial), 100 + 2 * i);
      if(made)
        made->push_back(id);
    }
    KsMessageListViewController* const list = open_list(window);
    if(!list || !pump_both([&] { return rows(list).size() == 60; }, std::chrono::seconds(3)))
      return nullptr;
    return list;
  }
  static std::vector<int32_t> rows(KsMessageListViewController* list) { return list->message_list()->model()->messageIDs(); }
  static std::vector<int32_t> view_selection(KsMessageListViewController* list)
  {
    std::vector<int32_t> ids;
    for(QModelIndex const& index : list->message_list()->outlineView()->selectionModel()->selectedRows())
      ids.push_back(list->message_list()->model()->idAtRow(index.row()));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static int32_t current(KsMessageListViewController* list)
  {
    QModelIndex const index = list->message_list()->outlineView()->currentIndex();
    return index.isValid() ? list->message_list()->model()->idAtRow(index.row()) : 0;
  }
  // As the user would: a click on the first row, the others added with the
  // Command key; the list has the keyboard focus.
  static void select_rows(KsMessageListViewController* list, std::vector<int> const& chosen)
  {
    KsMessageListOutlineView* const view = list->message_list()->outlineView();
    view->setFocus(Qt::MouseFocusReason);
    QItemSelection selection;
    for(int row : chosen)
      selection.select(view->model()->index(row, 0), view->model()->index(row, 0));
    view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view->selectionModel()->setCurrentIndex(view->model()->index(chosen.front(), 0), QItemSelectionModel::NoUpdate);
  }
  // KS_LIST_LIVE_GRAB=<folder> writes the window as the user sees it
  // (KS_LIST_LIVE_GRAB_STYLE=dark for the dark palette).
  static void grab(KsMessagesWindowController* window, std::string const& name)
  {
    if(char const* const folder = std::getenv("KS_LIST_LIVE_GRAB")) {
      settle();
      window->window()->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
  }
  void SetUp() override
  {
    window_test_t::SetUp();
    if(std::getenv("KS_LIST_LIVE_GRAB"))
      ks::grab::use_style(std::getenv("KS_LIST_LIVE_GRAB_STYLE"));
  }
  static void change(std::function<void()> const& body)
  {
    database::coalesce_t const scope(store(), "test");
    body();
  }
  std::string topic = "LiveList";
};

// Ten messages by date, three of them selected; another client's change
// that does not touch them leaves the selection, the current row, the
// message view and the focus as they were. A change that takes one of the
// selected away leaves the other two selected: only a selection that
// leaves whole is replaced.
TEST_F(MessageListLive, AMultiSelectionSurvivesChangesAroundIt)
{
  struct case_t {
    char const* name;
    int removed_row;        // -1 for none
    bool arrival;           // a message dated before every other arrives
    bool flag_other;        // an unselected row is flagged
  };
  case_t const cases[] = {
    { "ArrivalAbove", -1, true, false },
    { "DeletionAbove", 1, false, false },
    { "ArrivalAndDeletionAbove", 0, true, false },
    { "DeletionBelow", 8, false, false },
    { "FlagOfAnother", -1, false, true },
    { "DeletionOfOneSelected", 4, false, false },
  };
  int serial = 0;
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    topic = std::string("LiveMulti") + c.name;
    std::vector<int32_t> made;
    for(int i = 0; i < 10; ++i)
      made.push_back(add("m" + std::to_string(++serial), 100 + i));
    KsMessagesWindowController* window = nullptr;
    KsMessageListViewController* const list = open_list(window);
    ASSERT_TRUE(list);
    ASSERT_EQ(rows(list).size(), 10u);
    std::vector<int32_t> const order = rows(list);
    select_rows(list, { 5, 4, 6 });
    settle();
    ASSERT_EQ(list->selected_body_part_ids().size(), 3u);
    ASSERT_EQ(QApplication::focusWidget(), list->message_list()->outlineView());
    int32_t const current_before = current(list);
    ASSERT_EQ(current_before, order[5]);

    grab(window, std::string("multi-") + c.name + "-before");
    int32_t const removed = c.removed_row >= 0 ? order[size_t(c.removed_row)] : 0;
    change([&] {
      if(c.arrival)
        add("early" + std::to_string(++serial), 10);
      if(removed)
        store().delete_messages_with_delay({ removed });
      if(c.flag_other)
        store().set_column_value(order[2], "#flags", "\\Seen \\Flagged");
    });
    settle();
    settle();
    grab(window, std::string("multi-") + c.name + "-after");

    std::vector<int32_t> expected;
    for(int row : { 4, 5, 6 })
      if(order[size_t(row)] != removed)
        expected.push_back(order[size_t(row)]);
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAreArray(expected));
    EXPECT_THAT(view_selection(list), ElementsAreArray(expected)) << "the rows shown selected";
    EXPECT_THAT(listed(window->message_view_controller()->collected_body_part_ids()), ElementsAreArray(expected))
      << "the message view";
    if(removed != current_before)
      EXPECT_EQ(current(list), current_before);
    EXPECT_EQ(QApplication::focusWidget(), list->message_list()->outlineView());
  }
}

// A reply arrives in a thread the user opened, and in one left closed: each
// keeps its state, the selected reply stays selected, and the new reply has
// a row in the open thread only.
TEST_F(MessageListLive, AThreadKeepsItsStateWhenItGainsAReply)
{
  topic = "LiveThread";
  int32_t const open_root = add("open", 10);
  int32_t const open_reply = add("open-re", 11, "open");
  int32_t const closed_root = add("closed", 20);
  add("closed-re", 21, "closed");
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window);
  ASSERT_TRUE(list);
  KsMessageList* const messages = list->message_list();
  ASSERT_TRUE(messages->threading());
  ASSERT_TRUE(pump_both([&] { return rows(list).size() == 2; }, std::chrono::seconds(3)));
  messages->setRowExpanded(messages->model()->rowOfID(open_root), true);
  settle();
  ASSERT_EQ(rows(list).size(), 3u);
  select_rows(list, { messages->model()->rowOfID(open_reply) });
  settle();
  ASSERT_THAT(listed(list->selected_body_part_ids()), ElementsAre(open_reply));

  grab(window, "thread-before");
  int32_t new_open = 0, new_closed = 0;
  change([&] {
    new_open = add("open-re2", 12, "open");
    new_closed = add("closed-re2", 22, "closed");
  });
  ASSERT_TRUE(pump_both([&] { return messages->threading()->contains(new_open) && messages->threading()->contains(new_closed); },
    std::chrono::seconds(3)));
  settle();
  grab(window, "thread-after");
  EXPECT_TRUE(messages->threading()->isExpanded(open_root));
  EXPECT_FALSE(messages->threading()->isExpanded(closed_root));
  EXPECT_GE(messages->model()->rowOfID(new_open), 0) << "the new reply shows in the open thread";
  EXPECT_LT(messages->model()->rowOfID(new_closed), 0);
  EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAre(open_reply));
  EXPECT_THAT(view_selection(list), ElementsAre(open_reply));
  EXPECT_THAT(listed(window->message_view_controller()->collected_body_part_ids()), ElementsAre(open_reply));
}

// The selected reply of an open thread is taken by another client: the
// message below it takes its place in the list and in the message view.
TEST_F(MessageListLive, TheNeighbourOfARemovedReplyIsSelectedAndShown)
{
  topic = "LiveGone";
  int32_t const root = add("root", 10);
  int32_t const first = add("root-re1", 11, "root");
  int32_t const second = add("root-re2", 12, "root");
  add("other", 30);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window);
  ASSERT_TRUE(list);
  KsMessageList* const messages = list->message_list();
  ASSERT_TRUE(pump_both([&] { return rows(list).size() == 2; }, std::chrono::seconds(3)));
  messages->setRowExpanded(messages->model()->rowOfID(root), true);
  settle();
  ASSERT_EQ(rows(list).size(), 4u);
  std::vector<int32_t> const order = rows(list);
  int const row = messages->model()->rowOfID(first);
  ASSERT_GE(row, 0);
  select_rows(list, { row });
  settle();
  int32_t const below = order[size_t(row) + 1];
  EXPECT_EQ(below, second);

  change([&] { store().delete_messages_with_delay({ first }); });
  settle();
  settle();
  EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAre(below));
  EXPECT_THAT(view_selection(list), ElementsAre(below));
  EXPECT_EQ(current(list), below);
  EXPECT_THAT(listed(window->message_view_controller()->collected_body_part_ids()), ElementsAre(below));
  EXPECT_EQ(QApplication::focusWidget(), messages->outlineView());
}

// The selected message is taken by another client: the message that takes
// its place follows the user's move strategy over the order the list shows
// (under a newest-first sort "next" is the newer message, the row above),
// and the message view follows; with "none" nothing is selected.
TEST_F(MessageListLive, TheMessageTakingARemovedSelectionsPlaceFollowsTheStrategy)
{
  struct case_t {
    char const* name;
    char const* strategy;
    bool newest_first;
    bool unread_above;  // the row above the selection is unread
    int expected;       // offset of the row taking the place, before the removal; 0 for none
    bool flat = false;
  };
  case_t const cases[] = {
    { "NextOldestFirst", "next", false, false, +1 },
    { "NextNewestFirst", "next", true, false, -1 },
    { "PreviousOldestFirst", "previous", false, false, -1 },
    { "PreviousNewestFirst", "previous", true, false, +1 },
    { "UnreadOrNextTakesTheUnreadAbove", "unreadOrNext", false, true, -1 },
    { "UnreadOrNextWithoutUnread", "unreadOrNext", false, false, +1 },
    { "NoneSelectsNothing", "none", false, false, 0 },
    { "NextNewestFirstFlat", "next", true, false, -1, true },
    { "UnreadOrNextFlat", "unreadOrNext", false, true, -1, true },
  };
  int serial = 0;
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    vez::defaults::set("KsMessagesOutlineMoveStrategy", std::string(c.strategy));
    topic = std::string("LiveStrategy") + c.name;
    for(int i = 0; i < 5; ++i)
      add("s" + std::to_string(++serial), 100 + i);
    KsMessagesWindowController* window = nullptr;
    KsMessageListViewController* const list = open_list(window);
    ASSERT_TRUE(list);
    KsMessageList* const messages = list->message_list();
    ASSERT_TRUE(pump_both([&] { return rows(list).size() == 5; }, std::chrono::seconds(3)));
    if(c.flat)
      list->set_threading_type(KsThreading::flatThreading());
    if(c.newest_first) {
      messages->didClickTableColumn(messages->outlineView()->header()->sortIndicatorSection());
      settle();
    }
    std::vector<int32_t> const order = rows(list);
    ASSERT_TRUE(order.front() > order.back() == c.newest_first) << "sorted by date";
    if(c.unread_above) {
      change([&] { store().set_column_value(order[1], "#flags", ""); });
      settle();
    }
    select_rows(list, { 2 });
    settle();
    ASSERT_THAT(listed(list->selected_body_part_ids()), ElementsAre(order[2]));

    change([&] { store().delete_messages_with_delay({ order[2] }); });
    settle();
    settle();
    std::vector<int32_t> expected;
    if(c.expected)
      expected.push_back(order[size_t(2 + c.expected)]);
    EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAreArray(expected));
    EXPECT_THAT(view_selection(list), ElementsAreArray(expected));
    EXPECT_THAT(listed(window->message_view_controller()->collected_body_part_ids()), ElementsAreArray(expected));
  }
  vez::defaults::remove("KsMessagesOutlineMoveStrategy");
}

// The user scrolled away from the selected message to read further down
// the list; messages come and go between the selection and the rows on
// screen. The rows the user looks at stay where they are, and so does the
// selection.
TEST_F(MessageListLive, TheRowsOnScreenStayWhenTheSelectionIsScrolledAway)
{
  struct case_t {
    char const* name;
    bool arrive;  // else five messages between are deleted
  };
  case_t const cases[] = { { "ArrivalBetween", true }, { "DeletionBetween", false } };
  int serial = 0;
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    topic = std::string("LiveAway") + c.name;
    KsMessagesWindowController* window = nullptr;
    KsMessageListViewController* const list = open_list_of_sixty(window, "a", serial);
    ASSERT_TRUE(list);
    KsMessageListOutlineView* const view = list->message_list()->outlineView();
    KsMessageListModel* const model = list->message_list()->model();
    select_rows(list, { 2 });
    settle();
    std::vector<int32_t> const order = rows(list);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2 + 5);
    settle();
    int const top = view->indexAt(QPoint(1, 1)).row();
    ASSERT_GT(top, 15) << "the selection is out of view";
    int32_t const shown = model->idAtRow(top + 1);
    int const place = view->rowRect(top + 1).top();

    change([&] {
      for(int i = 0; i < 5; ++i) {
        if(c.arrive)
          add("between" + std::to_string(++serial), 100 + 2 * 8 + 1);  // between rows 8 and 9
        else
          store().delete_messages_with_delay({ order[size_t(8 + i)] });
      }
    });
    ASSERT_TRUE(pump_both([&] { return rows(list).size() == (c.arrive ? 65u : 55u); }, std::chrono::seconds(3)));
    settle();
    EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAre(order[2]));
    EXPECT_EQ(view->rowRect(model->rowOfID(shown)).top(), place) << "the row the user looks at";
  }
}

// Another message's sort value changes so that it moves from below the
// rows on screen to above them: the rows move around the user's selected
// row, which stays where it stood, threaded or flat.
TEST_F(MessageListLive, ARowMovedByItsSortValueLeavesTheSelectedRowInPlace)
{
  int serial = 0;
  for(bool const flat : { false, true }) {
    SCOPED_TRACE(flat ? "flat" : "threaded");
    topic = std::string("LiveSortMoved") + (flat ? "Flat" : "Threaded");
    std::vector<int32_t> made;
    KsMessagesWindowController* window = nullptr;
    KsMessageListViewController* const list = open_list_of_sixty(window, "r", serial, &made);
    ASSERT_TRUE(list);
    if(flat)
      list->set_threading_type(KsThreading::flatThreading());
    settle();
    KsMessageListOutlineView* const view = list->message_list()->outlineView();
    KsMessageListModel* const model = list->message_list()->model();
    ASSERT_EQ(model->sortDescriptors().front().key, "#date-sent");
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    settle();
    int const top = view->indexAt(QPoint(1, 1)).row();
    select_rows(list, { top + 3 });
    settle();
    int32_t const selected = model->idAtRow(top + 3);
    int const place = view->rowRect(top + 3).top();
    std::vector<int32_t> const order = rows(list);
    int32_t const moving = order.back();
    // Earlier than every message of the list (they are from 09:40 on).
    change([&] { store().set_header(moving, "#date-sent", "2026-06-01 07:00:00"); });
    ASSERT_TRUE(pump_both([&] { return rows(list).front() == moving; }, std::chrono::seconds(3)));
    settle();
    EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAre(selected));
    EXPECT_EQ(view->rowRect(model->rowOfID(selected)).top(), place);
    EXPECT_EQ(current(list), selected);
  }
}

// Newest first, scrolled into the middle: the selected message goes and the
// newer one above it takes its place ("next"), standing where the old one
// stood on screen.
TEST_F(MessageListLive, TheMessageTakingTheSelectionsPlaceStandsWhereItStood)
{
  topic = "LiveStands";
  int serial = 0;
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list_of_sixty(window, "t", serial);
  ASSERT_TRUE(list);
  KsMessageList* const messages = list->message_list();
  KsMessageListOutlineView* const view = messages->outlineView();
  messages->didClickTableColumn(view->header()->sortIndicatorSection());
  settle();
  std::vector<int32_t> const order = rows(list);
  ASSERT_GT(order.front(), order.back()) << "newest first";
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
  settle();
  int const row = view->indexAt(QPoint(1, 1)).row() + 4;
  select_rows(list, { row });
  settle();
  int const place = view->rowRect(row).top();

  change([&] { store().delete_messages_with_delay({ order[size_t(row)] }); });
  settle();
  settle();
  int32_t const newer = order[size_t(row) - 1];
  ASSERT_THAT(listed(list->selected_body_part_ids()), ElementsAre(newer));
  EXPECT_EQ(view->rowRect(messages->model()->rowOfID(newer)).top(), place);
}

// The user is at the end where new mail comes in (the bottom oldest first,
// the top newest first), a message selected there: the list stays at that
// end as mail arrives, so the new rows show, and the selected row stays
// selected and in view.
TEST_F(MessageListLive, AListAtTheEndOfNewMailFollowsItWithASelection)
{
  int serial = 0;
  for(bool const newest_first : { false, true }) {
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    topic = std::string("LiveEnd") + (newest_first ? "Top" : "Bottom");
    KsMessagesWindowController* window = nullptr;
    KsMessageListViewController* const list = open_list_of_sixty(window, "e", serial);
    ASSERT_TRUE(list);
    KsMessageList* const messages = list->message_list();
    KsMessageListOutlineView* const view = messages->outlineView();
    QScrollBar* const bar = view->verticalScrollBar();
    if(newest_first) {
      messages->didClickTableColumn(view->header()->sortIndicatorSection());
      settle();
      bar->setValue(bar->minimum());
    } else {
      bar->setValue(bar->maximum());
    }
    settle();
    // A row that the arrivals leave on screen: four rows from the end.
    int const row = newest_first ? view->indexAt(QPoint(1, 1)).row() + 4
                                 : view->indexAt(QPoint(1, view->viewport()->height() - 2)).row() - 4;
    select_rows(list, { row });
    settle();
    int32_t const selected = messages->model()->idAtRow(row);

    int32_t arrived = 0;
    change([&] {
      for(int i = 0; i < 3; ++i)
        arrived = add("late" + std::to_string(++serial), 300 + i);
    });
    ASSERT_TRUE(pump_both([&] { return rows(list).size() == 63; }, std::chrono::seconds(3)));
    settle();
    EXPECT_EQ(bar->value(), newest_first ? bar->minimum() : bar->maximum()) << "at the end";
    QRect const newest = view->rowRect(messages->model()->rowOfID(arrived));
    EXPECT_TRUE(view->viewport()->rect().contains(newest)) << "the newest row shows";
    EXPECT_THAT(listed(list->selected_body_part_ids()), ElementsAre(selected));
    EXPECT_TRUE(view->viewport()->rect().contains(view->rowRect(messages->model()->rowOfID(selected)))) << "the selection in view";
  }
}

} // namespace
} // namespace ks::test
