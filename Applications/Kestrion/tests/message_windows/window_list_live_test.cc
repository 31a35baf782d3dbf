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

#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <gmock/gmock.h>

#include <algorithm>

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
  static void change(std::function<void()> const& body)
  {
    database::coalesce_t const scope(store(), "test");
    body();
  }
  std::string topic = "LiveList";
};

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
  };
  case_t const cases[] = {
    { "NextOldestFirst", "next", false, false, +1 },
    { "NextNewestFirst", "next", true, false, -1 },
    { "PreviousOldestFirst", "previous", false, false, -1 },
    { "PreviousNewestFirst", "previous", true, false, +1 },
    { "UnreadOrNextTakesTheUnreadAbove", "unreadOrNext", false, true, -1 },
    { "UnreadOrNextWithoutUnread", "unreadOrNext", false, false, +1 },
    { "NoneSelectsNothing", "none", false, false, 0 },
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

} // namespace
} // namespace ks::test
