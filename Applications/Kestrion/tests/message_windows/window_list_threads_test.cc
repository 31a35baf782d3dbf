// (Named to run after the other window tests of this binary, like the list
// viewer's own tests: a painted list makes the shared mailbox tree.)
// The message list viewer's threads in a messages window: its navigation
// commands move the window's selection and show the message, a collapsed
// selected thread carries its hidden replies in the selection, and
// threading switches off and on.
#include "window_fixture.h"

#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>
#include <model/query_text.h>
#include <model/threading.h>
#include <viewers/layout_files.h>
#include <toolkit/toolbar_controller.h>

#include <foundation/user_defaults.h>

#include "../grab_style.h"

#include <QtTest/QTest>

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <optional>

namespace ks::test {
namespace {

using testing::ElementsAre;

plist::dictionary_t threads_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

class MessageListThreads : public window_test_t {
protected:
  int32_t add(std::string const& name, std::string const& parent, int minute, bool unread = false)
  {
    std::string text = "From: anna@example.com\nSubject: " + topic + " " + name + "\nMessage-ID: <" + name +
      "@navigate.example>\nDate: Mon, 1 Jun 2026 09:" + std::to_string(10 + minute) + ":00 +0000\n";
    if(!parent.empty())
      text += "In-Reply-To: <" + parent + "@navigate.example>\n";
    return add_message(text + "\nHello.\n", unread ? "" : "\\Seen");
  }
  static std::vector<int32_t> selected(KsMessageListViewController* list)
  {
    id_set_t const& ids = list->selected_body_part_ids();
    return std::vector<int32_t>(ids.begin(), ids.end());
  }
  static std::vector<int32_t> rows(KsMessageListViewController* list) { return list->message_list()->model()->messageIDs(); }
  // A window of the threads layout showing the Inbox's messages the filter
  // keeps, and its main list (null when the layout made none).
  KsMessageListViewController* open_list(KsMessagesWindowController*& window, std::string const& filter)
  {
    window = open(threads_layout());
    auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
    if(list) {
      outline(window)->choose({ "Inbox" }, QString::fromStdString("$Msgs.filter(" + filter + ")"));
      settle();
    }
    return list;
  }
  std::string topic = "Navigate";
};

TEST_F(MessageListThreads, CommandsMoveTheSelectionThroughThreads)
{
  int32_t const root = add("root", "", 1);
  int32_t const reply = add("reply", "root", 2);
  int32_t const single = add("single", "", 3);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Navigate'");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->threading_type(), "referenceThreading");
  // Threads start collapsed, the reply hidden.
  ASSERT_THAT(rows(list), ElementsAre(root, single));

  list->set_selected_body_part_ids({ root });
  settle();
  // Into the collapsed thread: it opens and the reply is shown selected.
  VezCommandTarget::command_t const* next = list->command("nextMessage:");
  ASSERT_TRUE(next && next->can && next->can());
  next->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(reply));
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  QModelIndexList const shown = list->message_list()->outlineView()->selectionModel()->selectedRows();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown.front().row(), 1);

  // The single-message window's way in: the same moves by name.
  EXPECT_TRUE(list->move_selection(KsListMove::nextThread));
  settle();
  EXPECT_THAT(selected(list), ElementsAre(single));
  EXPECT_FALSE(list->can_move_selection(KsListMove::nextMessage)) << "the last message";
  EXPECT_FALSE(list->move_selection(KsListMove::nextMessage));
  EXPECT_THAT(selected(list), ElementsAre(single));
  EXPECT_TRUE(list->move_selection(KsListMove::previousThread));
  settle();
  EXPECT_THAT(selected(list), ElementsAre(root));

  // A selected thread closed: the selection carries its hidden reply.
  list->set_selected_body_part_ids({ reply });
  settle();
  list->command("collapseThread:")->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(root));
  EXPECT_THAT(rows(list), ElementsAre(root, single));
  id_set_t const& with_hidden = list->selected_body_part_ids_including_unexpanded_children();
  EXPECT_EQ(std::vector<int32_t>(with_hidden.begin(), with_hidden.end()), (std::vector<int32_t>{ root, reply }));
  list->command("expandAll:")->perform();
  settle();
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  EXPECT_TRUE(list->selected_body_part_ids_including_unexpanded_children().size() == 1);

  // Flat: every message a row, no thread moves; and back.
  list->command("toggleThreading:")->perform();
  settle();
  EXPECT_EQ(list->threading_type(), "flatThreading");
  EXPECT_EQ(list->command("toggleThreading:")->state(), 0);
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  EXPECT_FALSE(list->command("nextThread:")->can());
  list->toggle_threading();
  settle();
  EXPECT_EQ(list->threading_type(), "referenceThreading");
  EXPECT_THAT(selected(list), ElementsAre(root));

  // The menus' keys reach the moves while the list has the focus
  // (Command is Ctrl, Control is Meta).
  QWidget* const view = list->message_list()->outlineView();
  QTest::keyClick(view, Qt::Key_Down, Qt::ControlModifier);
  settle();
  EXPECT_THAT(selected(list), ElementsAre(reply));
  QTest::keyClick(view, Qt::Key_Down, Qt::ControlModifier | Qt::MetaModifier);
  settle();
  EXPECT_THAT(selected(list), ElementsAre(single));
  QTest::keyClick(view, Qt::Key_Up, Qt::ControlModifier);
  settle();
  EXPECT_THAT(selected(list), ElementsAre(reply));
}

TEST_F(MessageListThreads, AClickedRowCarriesOnlyItsOwnCollapsedThread)
{
  topic = "Clicked";
  int32_t const first = add("first", "", 1);
  int32_t const first_reply = add("first-reply", "first", 2);
  int32_t const second = add("second", "", 3);
  int32_t const second_reply = add("second-reply", "second", 4);
  int32_t const single = add("single", "", 5);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Clicked'");
  ASSERT_TRUE(list);
  ASSERT_THAT(rows(list), ElementsAre(first, second, single));
  auto const with_hidden = [&] {
    id_set_t const& ids = list->selected_body_part_ids_including_unexpanded_children();
    return std::vector<int32_t>(ids.begin(), ids.end());
  };
  // The title as the window made it itself, after the answers came.
  auto const shown_title = [&] { return window->window()->windowTitle().toStdString(); };

  // Every row, then a click on one: what a command would act on is that row's messages alone.
  list->set_selected_body_part_ids({ first, second, single });
  settle();
  EXPECT_THAT(with_hidden(), ElementsAre(first, first_reply, second, second_reply, single));
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  auto const click = [&](int32_t id) { // what a click on the row does to the list's selection
    QModelIndex const index = view->model()->index(list->message_list()->model()->rowOfID(id), 0);
    view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    settle();
  };
  click(single);
  EXPECT_THAT(selected(list), ElementsAre(single));
  EXPECT_THAT(with_hidden(), ElementsAre(single));
  EXPECT_EQ(shown_title(), "Clicked single — Inbox (5 messages)");
  click(second);
  EXPECT_THAT(with_hidden(), ElementsAre(second, second_reply));
  EXPECT_EQ(shown_title(), "Clicked second — Inbox (2 of 5 messages)");
}

TEST_F(MessageListThreads, ARowActionOnACollapsedThreadMovesItsHiddenRepliesWithIt)
{
  topic = "Swiped";
  int32_t const first = add("first", "", 1);
  int32_t const first_reply = add("first-reply", "first", 2);
  int32_t const second = add("second", "", 3);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Swiped'");
  ASSERT_TRUE(list);
  ASSERT_THAT(rows(list), ElementsAre(first, second));
  KsMessageList& messages = *list->message_list();
  auto const action = [&](std::string const& selector) {
    for(KsRowAction const& candidate : messages.rowActions().actions())
      if(candidate.selector == selector)
        return std::optional<KsRowAction>(candidate);
    return std::optional<KsRowAction>();
  };
  // The selection is elsewhere: the row's thread alone is acted on, its
  // hidden reply with it, as the thread's own commands and its context
  // menu take it.
  list->set_selected_body_part_ids({ second });
  settle();
  for(std::string const selector : { "deleteMessages:", "archive:" }) {
    std::optional<KsRowAction> const chosen = action(selector);
    ASSERT_TRUE(chosen) << selector;
    size_t const moves = delegate.moves.size();
    messages.performRowAction(messages.model()->rowOfID(first), *chosen);
    settle();
    ASSERT_EQ(delegate.moves.size(), moves + 1) << selector;
    EXPECT_THAT(delegate.moves.back().ids, testing::UnorderedElementsAre(first, first_reply)) << selector;
    // Undone, the thread is back (its messages selected) and closes again.
    window->undo_manager().undo();
    settle();
    ASSERT_TRUE(messages.threading()->contains(first) && messages.threading()->contains(first_reply)) << selector;
    messages.setAllExpanded(false);
    list->set_selected_body_part_ids({ second });
    settle();
    ASSERT_THAT(rows(list), ElementsAre(first, second)) << selector;
  }
}

TEST_F(MessageListThreads, TheToolbarFollowsTheSelectionWhoeverMakesIt)
{
  topic = "Keyed";
  int32_t const first = add("first", "", 1);
  int32_t const second = add("second", "", 2);
  write_toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", plist::array_t{ "replyGroup" } } });
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Keyed'");
  ASSERT_TRUE(list);
  ASSERT_TRUE(window->toolbar_controller());
  ASSERT_THAT(rows(list), ElementsAre(first, second));
  std::vector<QAction*> const reply = window->toolbar_controller()->actions_for_item("replyGroup");
  ASSERT_FALSE(reply.empty());
  list->set_selected_body_part_ids({});
  settle();
  window->toolbar_controller()->validate_visible_items();
  EXPECT_FALSE(reply.front()->isEnabled()) << "nothing selected";
  // The arrow keys select; no focus change or command comes after them.
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  view->setFocus();
  settle();
  QTest::keyClick(view, Qt::Key_Down);
  settle();
  ASSERT_FALSE(selected(list).empty());
  EXPECT_TRUE(reply.front()->isEnabled());

  // A selection the program makes (the next message after a delete, the
  // first of a search) comes with no event in the window.
  list->set_selected_body_part_ids({});
  settle();
  EXPECT_FALSE(reply.front()->isEnabled()) << "cleared by the program";
  list->set_selected_body_part_ids({ second });
  settle();
  EXPECT_TRUE(reply.front()->isEnabled()) << "selected by the program";
}

// A move carried out in slices shrinks the selection with each of them;
// the toolbar is validated at the move's end rather than after each slice.
TEST_F(MessageListThreads, TheToolbarFollowsTheSelectionAMoveInSlicesTakesAway)
{
  topic = "Sliced";
  std::vector<int32_t> const ids{ add("first", "", 1), add("second", "", 2), add("third", "", 3) };
  QString const home = KsMessagesManager::sharedInstance().messageForMsgID(ids.front())->value(QStringLiteral("#source"));
  write_toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", plist::array_t{ "replyGroup" } } });
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Sliced' and #source = " + KsQueryText::quoted(home).toStdString());
  ASSERT_TRUE(list);
  ASSERT_TRUE(window->toolbar_controller());
  ASSERT_THAT(rows(list), ElementsAre(ids[0], ids[1], ids[2]));
  std::vector<QAction*> const reply = window->toolbar_controller()->actions_for_item("replyGroup");
  ASSERT_FALSE(reply.empty());
  list->set_selected_body_part_ids(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids)));
  settle();
  ASSERT_TRUE(reply.front()->isEnabled());

  KsMessagesWindowController::set_moving_step_for_testing(1);
  KsMessages moved;
  for(int32_t const id : ids)
    moved.push_back(KsMessagesManager::sharedInstance().messageForMsgID(id));
  list->move_messages(moved, QString::fromStdString(std::string(model_account) + "/Filed"));
  EXPECT_TRUE(window->is_moving_messages());
  EXPECT_TRUE(pump_both([&] { return !window->is_moving_messages(); }, std::chrono::seconds(10)));
  KsMessagesWindowController::set_moving_step_for_testing(0);
  settle();
  EXPECT_TRUE(rows(list).empty());
  EXPECT_TRUE(selected(list).empty());
  EXPECT_FALSE(reply.front()->isEnabled()) << "the selection the move took away";
}

TEST_F(MessageListThreads, ASortKeyChangeMovesTheRowWithOneReload)
{
  topic = "Resort";
  int32_t const first = add("early", "", 1);
  int32_t const second = add("middle", "", 2);
  int32_t const third = add("late", "", 3);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Resort'");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->message_list()->model()->sortDescriptors().front().key, "#date-sent");
  ASSERT_THAT(rows(list), ElementsAre(first, second, third));
  list->set_selected_body_part_ids({ second });
  settle();

  // The first message's date becomes the latest: it moves to the end, in
  // one reload, and the selection stays on its message.
  size_t const reloads = list->reload_count();
  std::string const later = store().get_header_string(third, "#date-sent");
  {
    database::coalesce_t const scope(store(), "test");
    store().set_header(first, "#date-sent", later.substr(0, later.size() - 1) + "9");
  }
  settle();
  EXPECT_THAT(rows(list), ElementsAre(second, third, first));
  EXPECT_EQ(list->reload_count(), reloads + 1);
  EXPECT_THAT(selected(list), ElementsAre(second));
}

// Mail is dated in its senders' zones: the list orders it by the moment,
// not by the clock times the Date fields give.
TEST_F(MessageListThreads, DatesOfOtherZonesSortByTheMoment)
{
  std::vector<int32_t> const ids = {
    add_message("From: anna@example.com\nSubject: Zoned Berlin\nMessage-ID: <berlin@zoned.example>\nDate: Tue, 2 Jan 2024 10:00:00 +0100\n\nA.\n", "\\Seen"),
    add_message("From: anna@example.com\nSubject: Zoned New York\nMessage-ID: <new-york@zoned.example>\nDate: Tue, 2 Jan 2024 06:00:00 -0500\n\nB.\n", "\\Seen"),
    add_message("From: anna@example.com\nSubject: Zoned Tokyo\nMessage-ID: <tokyo@zoned.example>\nDate: Tue, 2 Jan 2024 19:30:00 +0900\n\nC.\n", "\\Seen") };
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Zoned'");
  ASSERT_TRUE(list);
  // 09:00, 11:00 and 10:30 in UTC.
  EXPECT_THAT(rows(list), ElementsAre(ids[0], ids[2], ids[1]));
}

// A long list is ordered in the background (the threshold lowered, one
// message detached a turn): a selection made while the order comes stays
// on its message when the order arrives, and the rows are in date order,
// equal dates by id.
TEST_F(MessageListThreads, ASelectionMadeWhileTheOrderComesStaysOnItsMessage)
{
  topic = "OrderedLater"; // "later" alone is in other tests' subjects
  int const minutes[] = { 7, 3, 9, 3, 1, 5 };
  std::vector<int32_t> added;
  for(size_t i = 0; i < std::size(minutes); ++i)
    added.push_back(add("m" + std::to_string(i), "", minutes[i]));
  size_t const threshold = KsThreading::backgroundThreshold();
  KsThreading::setBackgroundThresholdForTesting(2);
  KsThreading::setDetachingStepForTesting(1);
  KsMessagesWindowController* const window = open(threads_layout());
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'OrderedLater')");
  KsMessageListModel* const model = list->message_list()->model();
  bool const ordering = pump_both([&] { return model->isSorting() && model->rowCount() == int(added.size()); }, std::chrono::seconds(5));
  list->set_selected_body_part_ids({ added[2] });
  bool const ordered = pump_both([&] { return !model->isSorting(); }, std::chrono::seconds(10));
  settle();
  KsThreading::setDetachingStepForTesting(0);
  KsThreading::setBackgroundThresholdForTesting(threshold);
  EXPECT_TRUE(ordering) << "the rows are shown while the order is made";
  ASSERT_TRUE(ordered);
  EXPECT_THAT(rows(list), ElementsAre(added[4], added[1], added[3], added[5], added[0], added[2]));
  EXPECT_THAT(selected(list), ElementsAre(added[2]));
  QModelIndex const current = list->message_list()->outlineView()->currentIndex();
  ASSERT_TRUE(current.isValid());
  EXPECT_EQ(model->idAtRow(current.row()), added[2]) << "the current row follows its message";
}

// Messages that arrive, leave, or come and go between two reloads reach
// the list as one change: its rows are the collection's, an open thread
// stays open, and the burst costs one reload.
TEST_F(MessageListThreads, ChangesBetweenReloadsReachTheListAsOne)
{
  // Other cases' subjects hold "Burst" (the store is shared by the binary).
  topic = "ReloadBurst";
  int32_t const root = add("burst-root", "", 1);
  int32_t const reply = add("burst-reply", "burst-root", 2);
  int32_t const single = add("burst-single", "", 3);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'ReloadBurst'");
  ASSERT_TRUE(list);
  ASSERT_THAT(rows(list), ElementsAre(root, single));
  list->message_list()->setRowExpanded(0, true);
  ASSERT_THAT(rows(list), ElementsAre(root, reply, single));

  size_t const reloads = list->reload_count();
  auto const retitle = [](int32_t id, std::string const& subject) {
    database::coalesce_t const scope(store(), "test");
    store().set_header(id, "subject", subject);
  };
  int32_t const late = add("burst-late", "burst-root", 4); // into the open thread
  int32_t const passing = add("burst-passing", "", 5);
  retitle(passing, "Elsewhere"); // came and went
  retitle(single, "Elsewhere");
  retitle(single, "ReloadBurst single"); // went and came back
  retitle(reply, "Elsewhere"); // went
  settle();
  // A thread sorts by its newest message: the late reply moves it last.
  EXPECT_THAT(rows(list), ElementsAre(single, root, late));
  EXPECT_EQ(list->reload_count(), reloads + 1);
  // The same again after the reload: the next burst starts from it.
  retitle(reply, "ReloadBurst reply");
  retitle(late, "Elsewhere");
  settle();
  EXPECT_THAT(rows(list), ElementsAre(root, reply, single));
  EXPECT_EQ(list->reload_count(), reloads + 2);
}

// Alt+Left closes every thread. With a reply selected, its row goes and
// the keyboard's place went with it: the next arrow started again from the
// top of the list. The place stays on the row of the reply's thread, so
// Up and Down go on from there.
TEST_F(MessageListThreads, ClosingEveryThreadKeepsTheKeyboardsPlaceOnTheThread)
{
  topic = "Closing";
  int32_t const top = add("close-top", "", 0);
  int32_t const first = add("close-first", "", 1);
  int32_t const root = add("close-root", "", 2);
  int32_t const reply = add("close-reply", "close-root", 3);
  int32_t const deeper = add("close-deeper", "close-reply", 4);
  int32_t const last = add("close-last", "", 5);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Closing'");
  ASSERT_TRUE(list);
  QWidget* const view = list->main_responder();
  struct case_t {
    char const* what;
    int32_t chosen;
    Qt::Key key;
    int32_t reached;
  };
  case_t const cases[] = {
    { "Down from a closed reply", reply, Qt::Key_Down, last },
    { "Up from a closed reply", reply, Qt::Key_Up, first },
    { "Down from a reply two levels in", deeper, Qt::Key_Down, last },
  };
  for(case_t const& step : cases) {
    list->message_list()->setAllExpanded(true);
    settle();
    list->set_selected_body_part_ids({ step.chosen });
    settle();
    ASSERT_THAT(rows(list), ElementsAre(top, first, root, reply, deeper, last)) << step.what;
    view->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(view, Qt::Key_Left, Qt::AltModifier);
    settle();
    ASSERT_THAT(rows(list), ElementsAre(top, first, root, last)) << step.what;
    QTest::keyClick(view, step.key);
    settle();
    EXPECT_THAT(selected(list), ElementsAre(step.reached)) << step.what;
  }
}

TEST_F(MessageListThreads, TheShippedWindowShowsThreadsWithUnreadInBold)
{
  // KS_LIST_THREADS_GRAB=<file.png> also renders the window (with
  // KS_LIST_THREADS_GRAB_STYLE=dark in the dark palette).
  char const* const grab = std::getenv("KS_LIST_THREADS_GRAB");
  if(grab)
    ks::grab::use_style(std::getenv("KS_LIST_THREADS_GRAB_STYLE"));
  vez::defaults::set("KsMessagesOutlineShowUnreadMessagesInBold", true);
  struct sample_t {
    char const* name;
    char const* parent;
    char const* from;
    char const* subject;
    char const* date;
    bool unread;
  };
  sample_t const samples[] = {
    { "plans", "", "Priya Raman <priya@example.net>", "Garden plans", "Mon, 14 Dec 2026 18:05:00 +0000", false },
    { "plans-1", "plans", "Anna Berg <anna@example.com>", "Re: Garden plans", "Mon, 14 Dec 2026 19:30:00 +0000", false },
    { "plans-2", "plans-1", "Priya Raman <priya@example.net>", "Re: Garden plans", "Tue, 15 Dec 2026 08:12:00 +0000", true },
    { "plans-3", "plans", "Tomas Lind <tomas@example.org>", "Re: Garden plans", "Tue, 15 Dec 2026 09:47:00 +0000", true },
    { "lunch", "", "Jonas Weber <jonas@example.org>", "Lunch on Friday?", "Tue, 15 Dec 2026 12:40:00 +0000", false },
    { "trip", "", "Marta Olsen <marta@example.com>", "Trip to the coast", "Wed, 16 Dec 2026 07:55:00 +0000", false },
    { "trip-1", "trip", "Anna Berg <anna@example.com>", "Re: Trip to the coast", "Wed, 16 Dec 2026 10:20:00 +0000", true },
    { "invoice", "", "Accounts <billing@example.com>", "Invoice 2041", "Thu, 17 Dec 2026 10:02:00 +0000", true },
  };
  // A mailbox of this test's own: the binary's other tests leave messages in
  // the shared store's inboxes.
  std::string const shown = model_second_account + std::string("/Shown");
  std::map<std::string, int32_t> ids;
  for(sample_t const& sample : samples) {
    std::string text = std::string("From: ") + sample.from + "\nSubject: " + sample.subject + "\nDate: " + sample.date +
      "\nMessage-ID: <shown-" + sample.name + "@example.com>\n";
    if(*sample.parent)
      text += std::string("In-Reply-To: <shown-") + sample.parent + "@example.com>\n";
    ids[sample.name] = add_message(text + "\nHello.\n", sample.unread ? "" : "\\Seen", shown);
  }
  std::optional<plist::dictionary_t> const shipped =
    ks::layouts::read_dictionary(ks::layouts::layout_path(ks::layouts::default_sources().shipped_root, "mailboxes", "default.plist"));
  ASSERT_TRUE(shipped);
  plist::dictionary_t root = std::get<plist::dictionary_t>(shipped->at("rootViewer"));
  plist::array_t& children = std::get<plist::array_t>(root.at("children"));
  std::get<plist::dictionary_t>(children.at(0))["viewerType"] = std::string("KsFakeOutline");
  KsMessagesWindowController* const window = open(root);
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" },
    "$Msgs.filter(#source = " + KsQueryText::quoted(QString::fromStdString(shown)) + ")");
  pump_both([&] { return rows(list).size() >= 4; }, std::chrono::seconds(3));
  // Collapsed threads: one row each, oldest first by date.
  EXPECT_THAT(rows(list), ElementsAre(ids["plans"], ids["lunch"], ids["trip"], ids["invoice"]));
  KsMessageList* const messages = list->message_list();
  EXPECT_TRUE(messages->rowStyle(*KsMessagesManager::sharedInstance().messageForMsgID(ids["trip"])).bold)
    << "a closed thread with an unread reply";
  list->set_selected_body_part_ids({ ids["plans-2"] });
  settle();
  EXPECT_THAT(rows(list), ElementsAre(ids["plans"], ids["plans-1"], ids["plans-2"], ids["plans-3"], ids["lunch"], ids["trip"], ids["invoice"]))
    << "selecting a hidden reply opens its thread";
  EXPECT_EQ(messages->model()->depthAtRow(2), 2);
  if(grab) {
    window->window()->resize(900, 560);
    settle();
    EXPECT_TRUE(window->window()->grab().save(QString::fromUtf8(grab)));
  }
  // On to the next unread thread: the garden thread is read on the way, the
  // trip's unread reply is shown selected.
  list->command("nextUnreadThread:")->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(ids["trip-1"]));
  EXPECT_FALSE(KsThreading::isUnread(ids["plans-3"]));
  EXPECT_FALSE(messages->rowStyle(*KsMessagesManager::sharedInstance().messageForMsgID(ids["plans"])).bold);
  auto const grab_as = [&](char const* suffix) {
    if(!grab)
      return;
    QString path = QString::fromUtf8(grab);
    path.insert(path.lastIndexOf(QLatin1Char('.')), QLatin1String(suffix));
    EXPECT_TRUE(window->window()->grab().save(path));
  };
  grab_as("-next-unread-thread");
  list->select_with_filter(QStringLiteral("from ~ 'Anna'"));
  settle();
  EXPECT_THAT(selected(list), ElementsAre(ids["plans-1"], ids["trip-1"]));
  grab_as("-filter");
  // Every thread open.
  list->expand_all();
  settle();
  EXPECT_EQ(rows(list).size(), std::size(samples));
  grab_as("-expanded");
  vez::defaults::remove("KsMessagesOutlineShowUnreadMessagesInBold");
}

TEST_F(MessageListThreads, MarkingAThreadReadIsOneUndoStepOverTheListsMessages)
{
  topic = "Marking";
  int32_t const root = add("mark-root", "", 1, true);
  int32_t const reply = add("mark-reply", "mark-root", 2, true);
  int32_t const read = add("mark-read", "mark-root", 3);
  int32_t const late = add("mark-late", "mark-root", 4, true);
  int32_t const other = add("mark-other", "", 5, true);
  // The late reply is outside the list: it stays as it is.
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Marking' and subject !~ 'late'");
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ reply });
  settle();
  int const steps = window->undo_manager().count();
  list->command("markThreadAsRead:")->perform();
  settle();
  EXPECT_EQ(window->undo_manager().count(), steps + 1) << "one request, one step";
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Mark Thread as Read");
  for(int32_t const id : { root, reply, read })
    EXPECT_FALSE(KsThreading::isUnread(id)) << id;
  EXPECT_TRUE(KsThreading::isUnread(late)) << "not in the list";
  EXPECT_TRUE(KsThreading::isUnread(other)) << "another thread";
  window->undo_manager().undo();
  settle();
  EXPECT_TRUE(KsThreading::isUnread(root));
  EXPECT_TRUE(KsThreading::isUnread(reply));
  EXPECT_FALSE(KsThreading::isUnread(read)) << "read before, read after the undo";

  // Two selected: nothing happens.
  list->set_selected_body_part_ids({ root, other });
  settle();
  list->command("markThreadAsRead:")->perform();
  settle();
  EXPECT_EQ(window->undo_manager().count(), steps + 1);

  // On to the next unread thread: this one is read on the way.
  list->set_selected_body_part_ids({ root });
  settle();
  list->command("nextUnreadThread:")->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(other));
  EXPECT_FALSE(KsThreading::isUnread(root));
  EXPECT_FALSE(KsThreading::isUnread(reply));
  // And back: the other thread is read, nothing unread lies above it.
  list->command("previousUnreadThread:")->perform();
  settle();
  EXPECT_FALSE(KsThreading::isUnread(other));
  EXPECT_THAT(selected(list), ElementsAre(other));
}

TEST_F(MessageListThreads, SelectingWithAFilterOrAFormatString)
{
  topic = "Filtering";
  std::map<std::string, int32_t> ids;
  for(std::string const name : { "apple", "apple-pie", "pear", "o'clock" })
    ids[name] = add("filter-" + name, "", int(ids.size()) + 1);
  add("filter-outside", "", 9);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Filtering' and subject !~ 'outside'");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->collected_body_part_ids().size(), 4u);
  struct case_t {
    char const* text;  // null: no argument
    char const* from;  // the selection before
    std::vector<std::string> to;
  };
  std::string const deep(20000, '(');
  case_t const cases[] = {
    { "subject ~ 'apple'", "", { "apple", "apple-pie" } },
    { "subject ~ 'nothing such'", "pear", {} },
    // Only the list's messages, never the one outside it.
    { "subject ~ 'filter-'", "", { "apple", "apple-pie", "o'clock", "pear" } },
    { "", "pear", { "apple", "apple-pie", "o'clock", "pear" } },
    // Filters that do not compile change nothing.
    { "subject ~ ", "pear", { "pear" } },
    { "subject ~ 'apple' and (", "pear", { "pear" } },
    { "')) or true or (('", "pear", { "pear" } },
    { deep.c_str(), "pear", { "pear" } },
    { "\xff\xfe subject", "pear", { "pear" } },
    { nullptr, "pear", { "pear" } },
    // Variables make it a format string over the selected messages; a
    // quote inside a value stays inside the literal.
    { "subject = '${subject}'", "o'clock", { "o'clock" } },
    { "subject = '${subject}' or subject ~ 'pear'", "apple", { "apple", "pear" } },
    // A value missing from every selected message: no filter, no change.
    { "subject = '${x-no-such-header}'", "apple", { "apple" } },
  };
  for(case_t const& c : cases) {
    std::string const what = c.text ? std::string(c.text).substr(0, 60) : std::string("(none)");
    list->set_selected_body_part_ids(*c.from ? id_set_t{ ids[c.from] } : id_set_t());
    settle();
    list->select_with_filter(c.text ? std::optional<QString>(QString::fromUtf8(c.text)) : std::nullopt);
    settle();
    std::vector<int32_t> expected;
    for(std::string const& name : c.to)
      expected.push_back(ids[name]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(selected(list), expected) << what;
  }
  // A format whose expansion is empty for every selected message selects
  // nothing; without a selection nothing happens.
  list->set_selected_body_part_ids({ ids["pear"] });
  settle();
  list->select_with_format_string(QStringLiteral("${x-no-such-header}"));
  settle();
  EXPECT_THAT(selected(list), ElementsAre(ids["pear"]));
  list->set_selected_body_part_ids({});
  settle();
  list->select_with_format_string(QStringLiteral("subject = '${subject}'"));
  EXPECT_TRUE(selected(list).empty());
}

TEST_F(MessageListThreads, TheRootOfAThreadOutsideTheListIsShownWithItsThread)
{
  topic = "Rooting";
  int32_t const root = add("rooting-root", "", 1);
  int32_t const reply = add("rooting-reply", "rooting-root", 2);
  int32_t const other = add("rooting-other", "", 3);
  plist::dictionary_t layout = threads_layout();
  std::get<plist::array_t>(layout["children"]).push_back(viewer("KsFakeSearchPath", "pathControl"));
  KsMessagesWindowController* const window = open(layout);
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  auto* const path = dynamic_cast<fake_search_path_t*>(window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(list && path);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Rooting' and subject !~ 'rooting-root')");
  settle();
  ASSERT_THAT(rows(list), ElementsAre(reply, other));
  list->set_selected_body_part_ids({ reply });
  settle();
  VezCommandTarget::command_t const* command = list->command("rootMessage:");
  ASSERT_TRUE(command && command->can && command->can());
  EXPECT_EQ(command->menu_title().toStdString(), "Root of Thread");
  command->perform();
  settle();
  // The window is asked for the thread in all messages ...
  ASSERT_FALSE(path->added.empty());
  EXPECT_EQ(path->added.back().second.toStdString(), "ALL_MESSAGES");
  EXPECT_THAT(vez::toolkit::dict::string_for_key(path->added.back().first, "filter").toStdString(), testing::HasSubstr("##thread-id"));
  EXPECT_THAT(selected(list), ElementsAre(reply)) << "until the list holds the root";
  // ... and once the list holds it, the root is selected.
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'rooting-r')");
  settle();
  EXPECT_THAT(selected(list), ElementsAre(root));
  // At the root already: nothing happens.
  size_t const searches = path->added.size();
  command->perform();
  settle();
  EXPECT_THAT(selected(list), ElementsAre(root));
  EXPECT_EQ(path->added.size(), searches);
  (void)other;
}

// History entries keep the threads the user opened, unless threads open
// by themselves; returning to an entry opens exactly those that the list
// still holds.
TEST_F(MessageListThreads, HistoryEntriesKeepTheOpenedThreads)
{
  topic = "Expanded";
  int32_t const one = add("e-one", "", 1);
  int32_t const one_reply = add("e-one-reply", "e-one", 2);
  int32_t const two = add("e-two", "", 3);
  int32_t const two_reply = add("e-two-reply", "e-two", 4);
  int32_t const three = add("e-three", "", 5);
  int32_t const three_reply = add("e-three-reply", "e-three", 6);
  // A thread outside the list: "Elsewhere" is not in the filter.
  topic = "Elsewhere";
  int32_t const outside = add("e-out", "", 7);
  add("e-out-reply", "e-out", 8);
  KsMessagesWindowController* window = nullptr;
  KsMessageListViewController* const list = open_list(window, "subject ~ 'Expanded'");
  ASSERT_TRUE(list);
  ASSERT_THAT(rows(list), ElementsAre(one, two, three));
  KsMessageList* const shown = list->message_list();
  KsMessageListOutlineView* const view = shown->outlineView();
  // Opened by the user, the rows fade in; opened for a selection, at once.
  shown->setRowExpanded(shown->model()->rowOfID(one), true);
  EXPECT_TRUE(view->isAnimatingRows());
  ASSERT_TRUE(pump_both([&] { return !view->isAnimatingRows(); }, std::chrono::seconds(2)));
  list->set_selected_body_part_ids({ three_reply });
  settle();
  EXPECT_FALSE(view->isAnimatingRows());
  list->set_selected_body_part_ids({});
  settle();
  ASSERT_THAT(rows(list), ElementsAre(one, one_reply, two, three, three_reply));

  plist::dictionary_t const entry = list->current_state_for_history(true);
  ASSERT_TRUE(entry.count("expandedItems"));
  EXPECT_EQ(entry.at("expandedItems"), plist::any_t(plist::array_t{ one, three }));
  EXPECT_FALSE(list->current_state_for_history(false).count("expandedItems")) << "saved windows keep no message ids";

  struct case_t {
    char const* what;
    bool automatic;
    std::optional<plist::array_t> expanded; // the entry's, none for what was captured
    std::vector<int32_t> rows;
  };
  case_t const cases[] = {
    { "the captured entry", false, std::nullopt, { one, one_reply, two, three, three_reply } },
    { "messages that left the list are passed over", false, plist::array_t{ two, outside, 99999999 }, { one, two, two_reply, three } },
    { "no expanded items: all closed", false, plist::array_t{}, { one, two, three } },
    { "threads that open by themselves open all", true, plist::array_t{ two }, { one, one_reply, two, two_reply, three, three_reply } },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    vez::defaults::set("KsAutomaticallyExpandThreadsEnabled", c.automatic);
    // Elsewhere meanwhile: another arrangement of the threads.
    list->collapse_all();
    shown->setRowExpanded(shown->model()->rowOfID(two), true);
    settle();
    plist::dictionary_t restored = entry;
    if(c.expanded)
      restored["expandedItems"] = *c.expanded;
    list->restore_state(restored, true);
    settle();
    EXPECT_EQ(rows(list), c.rows);
    if(c.automatic)
      EXPECT_FALSE(list->current_state_for_history(true).count("expandedItems"));
  }
  vez::defaults::remove("KsAutomaticallyExpandThreadsEnabled");
}

// Coming back to a mailbox, by selecting it again or by going back in the
// window's history: the threads the user had opened there open again,
// after the list showed another mailbox in between.
TEST_F(MessageListThreads, ComingBackToAMailboxReopensItsThreads)
{
  topic = "Revisit";
  int32_t const first = add("v-first", "", 1);
  int32_t const first_reply = add("v-first-reply", "v-first", 2);
  int32_t const second = add("v-second", "", 3);
  int32_t const second_reply = add("v-second-reply", "v-second", 4);
  topic = "Detour";
  int32_t const detour = add("v-detour", "", 5);
  KsMailboxRef const revisit = KsMailbox::mailboxWithName(QStringLiteral("Revisit"));
  revisit->setUUID(QStringLiteral("THREADS-REVISIT"));
  KsMailboxRef const elsewhere = KsMailbox::mailboxWithName(QStringLiteral("Detour"));
  elsewhere->setUUID(QStringLiteral("THREADS-DETOUR"));
  KsMessagesWindowController* const window = open(threads_layout());
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list);
  outline(window)->queries = { { "THREADS-REVISIT", "$Msgs.filter(subject ~ 'Revisit')" },
    { "THREADS-DETOUR", "$Msgs.filter(subject ~ 'Detour')" } };
  window->select_mailbox("THREADS-REVISIT");
  settle();
  ASSERT_THAT(rows(list), ElementsAre(first, second));
  list->message_list()->setRowExpanded(0, true);
  ASSERT_THAT(rows(list), ElementsAre(first, first_reply, second));
  window->select_mailbox("THREADS-DETOUR");
  settle();
  ASSERT_THAT(rows(list), ElementsAre(detour));
  window->select_mailbox("THREADS-REVISIT");
  settle();
  EXPECT_THAT(rows(list), ElementsAre(first, first_reply, second)) << "selected again";
  // Another arrangement, then back to the one before.
  list->collapse_all();
  list->message_list()->setRowExpanded(1, true);
  ASSERT_THAT(rows(list), ElementsAre(first, second, second_reply));
  window->select_mailbox("THREADS-DETOUR");
  settle();
  ASSERT_TRUE(window->perform("backInHistory:"));
  settle();
  EXPECT_THAT(rows(list), ElementsAre(first, second, second_reply)) << "back";
  revisit->setUUID(QString());
  elsewhere->setUUID(QString());
}

} // namespace
} // namespace ks::test
