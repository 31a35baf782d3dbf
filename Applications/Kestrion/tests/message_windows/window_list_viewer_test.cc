// (Named to run after the other window tests of this binary: a painted list
// makes the shared mailbox tree, which a copy-notification test there assumes
// absent.)
// The message list viewer in a messages window over the temporary store:
// its collection from the sources, the selection both ways, one reload per
// burst of changes, row redraws without a reload, and the place kept when
// the message the user was on leaves.
#include "window_fixture.h"

#include <viewers/message_list_interaction.h>
#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>

#include <viewers/layout_files.h>


#include "../grab_style.h"

#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtGui/QContextMenuEvent>
#include <QtTest/QTest>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <gmock/gmock.h>

#include <set>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

plist::dictionary_t list_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

std::vector<int32_t> listed_ids(id_set_t const& ids) { return std::vector<int32_t>(ids.begin(), ids.end()); }

class MessageListViewer : public window_test_t {
protected:
  KsMessageListViewController* list_of(KsMessagesWindowController* window)
  {
    return dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  }
  static std::vector<int32_t> rows_of(KsMessageListViewController* list) { return list->message_list()->model()->messageIDs(); }
  static void select_rows(KsMessageListViewController* list, std::vector<int> const& rows)
  {
    KsMessageListOutlineView* const view = list->message_list()->outlineView();
    QItemSelection selection;
    for(int row : rows)
      selection.select(view->model()->index(row, 0), view->model()->index(row, 0));
    view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // As a click would, the first row becomes the current one.
    if(!rows.empty())
      view->selectionModel()->setCurrentIndex(view->model()->index(rows.front(), 0), QItemSelectionModel::NoUpdate);
  }
  static std::vector<int> selected_rows(KsMessageListViewController* list)
  {
    std::vector<int> rows;
    for(QModelIndex const& index : list->message_list()->outlineView()->selectionModel()->selectedRows())
      rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(MessageListViewer, ShowsItsSourcesAndPublishesItsSelection)
{
  int32_t const a = add_simple("ListViewA");
  int32_t const b = add_simple("ListViewB");
  int32_t const c = add_simple("ListViewC");
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->message_list());
  EXPECT_EQ(window->main_selection_controller(), list);
  EXPECT_TRUE(rows_of(list).empty());

  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'ListView')");
  settle();
  EXPECT_THAT(rows_of(list), UnorderedElementsAre(a, b, c));

  // The user's rows become the selection, and the message view follows it.
  std::vector<int32_t> const order = rows_of(list);
  select_rows(list, { 1 });
  settle();
  EXPECT_THAT(listed_ids(list->selected_body_part_ids()), ElementsAre(order[1]));
  EXPECT_THAT(listed_ids(window->message_view_controller()->collected_body_part_ids()), ElementsAre(order[1]));

  // A selection made elsewhere selects the rows; adjacent rows are one
  // range (the view asks every range for every row it paints).
  list->set_selected_body_part_ids({ order[0], order[2] });
  settle();
  EXPECT_THAT(selected_rows(list), ElementsAre(0, 2));
  list->set_selected_body_part_ids({ order[0], order[1], order[2] });
  settle();
  EXPECT_THAT(selected_rows(list), ElementsAre(0, 1, 2));
  EXPECT_EQ(list->message_list()->outlineView()->selectionModel()->selection().size(), 1);
  list->set_selected_body_part_ids({ order[0], order[2] });
  settle();

  // A sort by another column keeps the selected messages selected.
  KsMessageList* const messages = list->message_list();
  for(int column = 0; column < messages->model()->columnCount(); ++column) {
    if(messages->model()->sortDescriptorForColumn(column) && column != messages->outlineView()->header()->sortIndicatorSection()) {
      messages->didClickTableColumn(column);
      break;
    }
  }
  settle();
  std::vector<int32_t> selected_after;
  for(int row : selected_rows(list))
    selected_after.push_back(rows_of(list)[size_t(row)]);
  EXPECT_THAT(selected_after, UnorderedElementsAre(order[0], order[2]));
}

TEST_F(MessageListViewer, ABurstOfArrivalsCostsOneReloadAndAFlagChangeOnlyItsRow)
{
  int32_t const first = add_simple("ArrivingFirst");
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Arriving')");
  settle();
  ASSERT_THAT(rows_of(list), ElementsAre(first));

  size_t const before = list->reload_count();
  QSignalSpy resets(list->message_list()->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(list->message_list()->model(), &QAbstractItemModel::rowsInserted);
  for(int i = 0; i < 10; ++i)
    add_simple("Arriving" + std::to_string(i));
  // The core reports the arrivals; the list reloads once for all of them:
  // the rows change once (the new rows inserted together, or a reset).
  settle();
  EXPECT_EQ(list->reload_count(), before + 1);
  EXPECT_EQ(resets.count() + inserted.count(), 1);
  EXPECT_EQ(rows_of(list).size(), 11u);
  qsizetype const changes = resets.count() + inserted.count();

  // Once the shown rows are among the displayed messages (their match
  // values drawn), a flag change moves no row: only its row is redrawn,
  // without a reload.
  ASSERT_TRUE(pump_both([&] {
    for(int32_t id : rows_of(list))
      if(!KsMessageList::displayedQuery()->containsBodyPart(*message(id)))
        return false;
    return true;
  }));
  settle();
  QSignalSpy redraws(list->message_list()->model(), &QAbstractItemModel::dataChanged);
  std::vector<int32_t> const order = rows_of(list);
  int32_t const flagged = order[3];
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(flagged, "#flags", "\\Flagged");
  }
  settle();
  EXPECT_EQ(resets.count() + inserted.count(), changes);
  ASSERT_GE(redraws.count(), 1);
  for(QList<QVariant> const& signal : redraws) {
    EXPECT_EQ(signal.at(0).toModelIndex().row(), 3);
    EXPECT_EQ(signal.at(1).toModelIndex().row(), 3);
  }
}

// Threads off, sorted by subject: a selected message whose subject changes
// moves to its new row and stays the selection (nothing in the message
// view changes), and the rows are in the order a fresh sort gives.
TEST_F(MessageListViewer, AFlatListsSelectedMessageStaysSelectedAsItsSortValueMovesIt)
{
  std::vector<int32_t> made;
  for(char const* subject : { "MovableB", "MovableD", "MovableF", "MovableH" })
    made.push_back(add_simple(subject));
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Movable')");
  settle();
  KsMessageList* const messages = list->message_list();
  messages->setThreadingType(KsThreading::flatThreading());
  int const subject = messages->model()->columnOfIdentifier(QStringLiteral("subject"));
  ASSERT_GE(subject, 0);
  messages->didClickTableColumn(subject);
  settle();
  ASSERT_THAT(rows_of(list), ElementsAre(made[0], made[1], made[2], made[3]));
  select_rows(list, { 1 });
  settle();
  ASSERT_THAT(listed_ids(list->selected_body_part_ids()), ElementsAre(made[1]));
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(made[1], "subject", "MovableZ");
  }
  ASSERT_TRUE(pump_both([&] { return rows_of(list).back() == made[1]; }));
  settle();
  EXPECT_THAT(rows_of(list), ElementsAre(made[0], made[2], made[3], made[1]));
  EXPECT_THAT(listed_ids(list->selected_body_part_ids()), ElementsAre(made[1]));
  EXPECT_THAT(selected_rows(list), ElementsAre(3));
  EXPECT_THAT(listed_ids(window->message_view_controller()->collected_body_part_ids()), ElementsAre(made[1]));
}

TEST_F(MessageListViewer, TheMessageInPlaceOfADeletedSelectionIsSelected)
{
  std::vector<int32_t> added;
  for(char const* subject : { "VanishingA", "VanishingB", "VanishingC", "VanishingD" })
    added.push_back(add_simple(subject));
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Vanishing')");
  settle();
  std::vector<int32_t> const order = rows_of(list);
  ASSERT_EQ(order.size(), 4u);

  // The selected message goes: the one after it takes its place.
  select_rows(list, { 1 });
  settle();
  {
    database::coalesce_t const scope(store(), "test");
    store().delete_messages_with_delay({ order[1] });
  }
  settle();
  ASSERT_EQ(rows_of(list).size(), 3u);
  EXPECT_THAT(listed_ids(list->selected_body_part_ids()), ElementsAre(order[2]));
  EXPECT_THAT(selected_rows(list), ElementsAre(1));

  // The last row goes: the one before it takes its place.
  select_rows(list, { 2 });
  settle();
  {
    database::coalesce_t const scope(store(), "test");
    store().delete_messages_with_delay({ order[3] });
  }
  settle();
  ASSERT_EQ(rows_of(list).size(), 2u);
  EXPECT_THAT(listed_ids(list->selected_body_part_ids()), ElementsAre(order[2]));

  // A message leaving while nothing is selected selects nothing.
  list->set_selected_body_part_ids({});
  settle();
  {
    database::coalesce_t const scope(store(), "test");
    store().delete_messages_with_delay({ order[0] });
  }
  settle();
  EXPECT_TRUE(list->selected_body_part_ids().empty());
}

TEST_F(MessageListViewer, DeleteArchiveAndJunkGoThroughTheWindowsMoves)
{
  std::vector<int32_t> added;
  for(char const* subject : { "ListMoveA", "ListMoveB", "ListMoveC" })
    added.push_back(add_simple(subject));
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  // Nothing selected: nothing to delete.
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'ListMove')");
  settle();
  EXPECT_FALSE(list->can_delete_message());

  struct row_t {
    char const* command;
    std::vector<int> rows;
    char const* undo;
  };
  row_t const rows[] = {
    { "deleteMessage:", { 0, 1 }, "Delete 2 Messages" },
    { "archive:", { 2 }, "Archive Message" },
    { "moveToJunk:", { 0 }, "Move Message to Junk" },
    { "toggleJunkMailbox:", { 1 }, "Move Message to Junk" },
    { "deleteMessages:", { 2 }, "Delete Message" },
    { "archiveMessages:", { 0, 2 }, "Archive 2 Messages" },
  };
  for(row_t const& row : rows) {
    select_rows(list, row.rows);
    settle();
    std::vector<int32_t> expected;
    for(int index : row.rows)
      expected.push_back(rows_of(list)[size_t(index)]);
    size_t const moves = delegate.moves.size();
    ASSERT_TRUE(window->perform(row.command)) << row.command;
    settle();
    ASSERT_EQ(delegate.moves.size(), moves + 1) << row.command;
    EXPECT_THAT(delegate.moves.back().ids, testing::UnorderedElementsAreArray(expected)) << row.command;
    EXPECT_EQ(window->undo_manager().undo_text().toStdString(), row.undo) << row.command;
    window->undo_manager().undo();
    settle();
  }

  // Expunging asks first; "Cancel" keeps the messages.
  select_rows(list, { 0 });
  settle();
  int32_t const kept = rows_of(list)[0];
  ASSERT_TRUE(window->perform("expungeMessage:"));
  QMessageBox* const box = sheet_of(window->window());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Do you want to immediately delete the selected message?");
  answer(box, "Cancel");
  EXPECT_TRUE(store().body_part_exists(kept));
}

TEST_F(MessageListViewer, AVisitKeepsItsSelectionAndScrollPlaceAcrossMailboxes)
{
  for(int i = 0; i < 60; ++i)
    add_simple("ScrollVisit" + std::to_string(100 + i));
  add_simple("ScrollOtherA");
  add_simple("ScrollOtherB");
  KsMailboxRef const long_one = KsMailbox::mailboxWithName(QStringLiteral("Long"));
  long_one->setUUID(QStringLiteral("SCROLL-LONG"));
  KsMailboxRef const short_one = KsMailbox::mailboxWithName(QStringLiteral("Short"));
  short_one->setUUID(QStringLiteral("SCROLL-SHORT"));
  KsMessagesWindowController* const window = open(list_layout());
  window->window()->resize(700, 420);
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  outline(window)->select_nodes({ long_one }, "$Msgs.filter(subject ~ 'ScrollVisit')");
  ASSERT_TRUE(pump_both([&] { return rows_of(list).size() == 60; }, std::chrono::seconds(3)));
  select_rows(list, { 30 });
  settle();
  int32_t const selected = rows_of(list)[30];
  ASSERT_GT(view->verticalScrollBar()->maximum(), 0) << view->viewport()->height();
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2 + 5);
  settle();
  int32_t const top = list->message_list()->model()->idAtRow(view->indexAt(QPoint(0, 0)).row());
  int const offset = view->visualRect(view->indexAt(QPoint(0, 0))).top();
  ASSERT_NE(top, rows_of(list)[0]) << "scrolled into the middle";

  outline(window)->select_nodes({ short_one }, "$Msgs.filter(subject ~ 'ScrollOther')");
  ASSERT_TRUE(pump_both([&] { return rows_of(list).size() == 2; }, std::chrono::seconds(3)));
  outline(window)->select_nodes({ long_one }, "$Msgs.filter(subject ~ 'ScrollVisit')");
  ASSERT_TRUE(pump_both([&] { return rows_of(list).size() == 60; }, std::chrono::seconds(3)));
  settle();
  EXPECT_THAT(listed_ids(list->selected_body_part_ids()), ElementsAre(selected));
  QModelIndex const now = view->indexAt(QPoint(0, 0));
  EXPECT_EQ(list->message_list()->model()->idAtRow(now.row()), top) << "the same row at the top";
  EXPECT_EQ(view->visualRect(now).top(), offset) << "at the same distance";
  long_one->setUUID(QString());
  short_one->setUUID(QString());
}

// A burst of arrivals lands above the rows on screen, below them, or both:
// the selected messages stay selected, the current row stays on its
// message, and the row the user was on stays where it stood on screen.
TEST_F(MessageListViewer, ABurstAboveOrBelowTheRowsOnScreenKeepsTheSelectionAndThePlace)
{
  struct case_t {
    char const* name;
    int above; // arrivals dated before every shown message
    int below; // and after
  };
  case_t const cases[] = { { "Above", 12, 0 }, { "Below", 0, 12 }, { "Around", 7, 7 } };
  int serial = 0;
  auto const add_dated = [&](std::string const& subject, int minute) {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, 1 Jun 2026 %02d:%02d:00 +0000", 8 + minute / 60, minute % 60);
    return add_message("From: anna@example.com\nSubject: " + subject + "\nDate: " + date + "\nMessage-ID: <burst-place-" +
      std::to_string(++serial) + "@example.com>\n\nHello.\n");
  };
  KsMessagesWindowController* const window = open(list_layout());
  window->window()->resize(700, 420);
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  KsMessageListModel* const model = list->message_list()->model();
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const prefix = std::string("BurstPlace") + c.name;
    // Sixty messages an hour apart from 100 minutes on, by date.
    for(int i = 0; i < 60; ++i)
      add_dated(prefix + std::to_string(i), 100 + i);
    outline(window)->choose({ "Inbox" }, QString::fromStdString("$Msgs.filter(subject ~ '" + prefix + "')"));
    ASSERT_TRUE(pump_both([&] { return rows_of(list).size() == 60; }, std::chrono::seconds(3)));
    settle();
    // In the middle, two rows selected on screen, the second one current.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2 + 5);
    settle();
    int const top = view->indexAt(QPoint(1, 1)).row();
    select_rows(list, { top + 3, top + 2 });
    settle();
    std::vector<int32_t> const before = rows_of(list);
    int32_t const current = model->idAtRow(view->currentIndex().row());
    int32_t const first_shown = model->idAtRow(top);
    int32_t const last_shown = model->idAtRow(view->indexAt(QPoint(1, view->viewport()->height() - 2)).row());
    int const place = view->rowRect(view->currentIndex().row()).top();
    std::vector<int32_t> const selected = listed_ids(list->selected_body_part_ids());
    ASSERT_EQ(selected.size(), 2u);
    ASSERT_GT(top, 0) << "scrolled into the middle";
    size_t const reloads = list->reload_count();
    std::vector<int32_t> arrived;
    {
      database::coalesce_t const scope(store(), "test");
      for(int i = 0; i < c.above; ++i)
        arrived.push_back(add_dated(prefix + "Early" + std::to_string(i), i));
      for(int i = 0; i < c.below; ++i)
        arrived.push_back(add_dated(prefix + "Late" + std::to_string(i), 200 + i));
    }
    ASSERT_TRUE(pump_both([&] { return rows_of(list).size() == before.size() + arrived.size(); }, std::chrono::seconds(3)));
    settle();
    EXPECT_EQ(list->reload_count(), reloads + 1);
    // The arrivals landed where the case says: above the first row shown,
    // below the last one.
    std::vector<int32_t> const after = rows_of(list);
    auto const row_of = [&](int32_t id) { return int(std::find(after.begin(), after.end(), id) - after.begin()); };
    int above = 0, below = 0;
    for(int32_t id : arrived) {
      above += row_of(id) < row_of(first_shown);
      below += row_of(id) > row_of(last_shown);
    }
    EXPECT_EQ(above, c.above);
    EXPECT_EQ(below, c.below);

    EXPECT_EQ(listed_ids(list->selected_body_part_ids()), selected);
    std::vector<int32_t> selected_now;
    for(int row : selected_rows(list))
      selected_now.push_back(model->idAtRow(row));
    std::sort(selected_now.begin(), selected_now.end());
    EXPECT_EQ(selected_now, selected) << "the view's selection";
    EXPECT_EQ(model->idAtRow(view->currentIndex().row()), current);
    EXPECT_EQ(view->rowRect(view->currentIndex().row()).top(), place) << "where it stood";
  }
}

TEST_F(MessageListViewer, TheShippedWindowListsTheChosenMailbox)
{
  // KS_LIST_WINDOW_GRAB=<file.png> also renders the window (with
  // KS_LIST_WINDOW_GRAB_STYLE=dark in the dark palette).
  char const* const grab = std::getenv("KS_LIST_WINDOW_GRAB");
  if(grab)
    ks::grab::use_style(std::getenv("KS_LIST_WINDOW_GRAB_STYLE"));
  std::vector<int32_t> added;
  struct sample_t {
    char const* from;
    char const* subject;
    char const* date;
  };
  for(sample_t const& sample : { sample_t{ "Marta Olsen <marta@example.com>", "Quarterly figures for the board", "Mon, 14 Dec 2026 09:12:00 +0000" },
         sample_t{ "Jonas Weber <jonas@example.org>", "Lunch on Friday?", "Tue, 15 Dec 2026 12:40:00 +0000" },
         sample_t{ "Priya Raman <priya@example.net>", "Re: Garden plans", "Wed, 16 Dec 2026 18:05:00 +0000" },
         sample_t{ "Box Office <tickets@example.com>", "Tickets for the concert", "Thu, 17 Dec 2026 08:30:00 +0000" },
         sample_t{ "Accounts <billing@example.com>", "Invoice 2041", "Thu, 17 Dec 2026 10:02:00 +0000" } })
    added.push_back(add_message(std::string("From: ") + sample.from + "\nSubject: " + sample.subject + "\nDate: " + sample.date
        + "\nMessage-ID: <list-" + std::to_string(added.size()) + "@example.com>\n\nHello.\n",
      added.size() % 2 ? "" : "\\Seen"));
  std::optional<plist::dictionary_t> const shipped =
    ks::layouts::read_dictionary(ks::layouts::layout_path(ks::layouts::default_sources().shipped_root, "mailboxes", "default.plist"));
  ASSERT_TRUE(shipped);
  // The shipped layout with the test's mailbox outline in the sidebar's place.
  plist::dictionary_t root = std::get<plist::dictionary_t>(shipped->at("rootViewer"));
  plist::array_t& children = std::get<plist::array_t>(root.at("children"));
  std::get<plist::dictionary_t>(children.at(0))["viewerType"] = std::string("KsFakeOutline");
  KsMessagesWindowController* const window = open(root);
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(#source = " + KsQueryText::quoted(QString::fromUtf8(model_inbox)) + ")");
  pump_both([&] { return rows_of(list).size() >= added.size(); }, std::chrono::seconds(3));
  std::vector<int32_t> const rows = rows_of(list);
  for(int32_t id : added)
    EXPECT_NE(std::find(rows.begin(), rows.end(), id), rows.end()) << id;
  select_rows(list, { 1 });
  settle();
  EXPECT_EQ(window->message_view_controller()->number_of_collected_body_parts(), 1u);
  if(grab) {
    window->window()->resize(900, 560);
    settle();
    EXPECT_TRUE(window->window()->grab().save(QString::fromUtf8(grab)));
  }
}

// A context menu on a row outside the selection: commands chosen from it
// act on that row's message alone, the selection stays, and once the menu
// has closed commands act on the selection again. A press on another row
// while it stands leaves commands without a message.
TEST_F(MessageListViewer, TheContextMenuActsOnTheRowUnderThePointer)
{
  // KS_LIST_MENU_GRAB=<folder> also renders the menu and its "Find
  // Messages" submenu (KS_LIST_MENU_GRAB_STYLE=dark in the dark palette).
  char const* const grab = std::getenv("KS_LIST_MENU_GRAB");
  if(grab)
    ks::grab::use_style(std::getenv("KS_LIST_MENU_GRAB_STYLE"));
  int32_t const a = add_simple("MenuRowA");
  int32_t const b = add_message("From: Bea <bea@example.org>\nSubject: MenuRowB\nMessage-ID: <MenuRowB@example.com>\n\nHello.\n");
  int32_t const c = add_simple("MenuRowC");
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ 'MenuRow')"));
  settle();
  window->window()->resize(800, 500);
  window->window()->show();
  settle();
  list->set_selected_body_part_ids({ a });
  settle();
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  // The sender's cell, whose value offers related searches.
  KsMessageListModel* const model = list->message_list()->model();
  auto const row_center = [&](int32_t id) {
    return view->visualRect(model->index(model->rowOfID(id), model->columnOfIdentifier(QStringLiteral("from")))).center();
  };
  auto const seen = [&](int32_t id) { return store().get_header_string(id, "#flags").find("\\Seen") != std::string::npos; };
  auto const open_menu_on = [&](int32_t id) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, row_center(id), view->viewport()->mapToGlobal(row_center(id)));
    QApplication::sendEvent(view->viewport(), &event);
  };
  auto const close_menu = [&] {
    if(QWidget* const popup = QApplication::activePopupWidget())
      popup->close();
  };

  std::vector<plist::dictionary_t> searches;
  list->interaction()->perform_search = [&](plist::dictionary_t const& search) { searches.push_back(search); };
  open_menu_on(b);
  EXPECT_EQ(listed_ids(list->selected_body_part_ids()), std::vector<int32_t>{ b });
  // The sender's searches, filled with the clicked row's values.
  auto* const menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_TRUE(menu);
  QAction* const find = menu->actions().isEmpty() ? nullptr : menu->actions().front();
  ASSERT_TRUE(find && find->menu());
  EXPECT_EQ(find->text(), QStringLiteral("Find &Messages")) << "F is the row's Flag";
  ASSERT_FALSE(find->menu()->actions().isEmpty());
  QAction* const sender = find->menu()->actions().front();
  if(grab) {
    QString const suffix = QString::fromUtf8(std::getenv("KS_LIST_MENU_GRAB_STYLE") ? std::getenv("KS_LIST_MENU_GRAB_STYLE") : "");
    settle();
    EXPECT_TRUE(menu->grab().save(QStringLiteral("%1/list-menu%2.png").arg(QString::fromUtf8(grab), suffix)));
    find->menu()->adjustSize();
    EXPECT_TRUE(find->menu()->grab().save(QStringLiteral("%1/list-menu-find%2.png").arg(QString::fromUtf8(grab), suffix)));
  }
  EXPECT_EQ(sender->text(), QStringLiteral("&Messages from Bea"));
  EXPECT_TRUE(sender->isEnabled());
  sender->trigger();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(std::get<std::string>(searches.front().at("filter")), "from.address =[c] 'bea@example.org'");
  EXPECT_EQ(listed_ids(list->selection_query_ids()), std::vector<int32_t>{ a }) << "the selection stays";
  EXPECT_EQ(selected_rows(list), std::vector<int>{ list->message_list()->model()->rowOfID(a) });
  close_menu();
  // The command chosen from the menu runs after it hid: b still stands.
  EXPECT_TRUE(window->perform("markAsRead:"));
  settle();
  EXPECT_TRUE(seen(b));
  EXPECT_FALSE(seen(a));
  // After the menu, the selection again.
  EXPECT_EQ(listed_ids(list->selected_body_part_ids()), std::vector<int32_t>{ a });
  EXPECT_TRUE(window->perform("markAsRead:"));
  settle();
  EXPECT_TRUE(seen(a));

  // On a selected row the menu is the selection's.
  open_menu_on(a);
  EXPECT_EQ(listed_ids(list->selected_body_part_ids()), std::vector<int32_t>{ a });
  close_menu();
  settle();

  // A press on another row in between: commands see no message.
  open_menu_on(c);
  EXPECT_EQ(list->number_of_selected_body_parts(), 1u);
  close_menu();
  QTest::mousePress(view->viewport(), Qt::RightButton, {}, row_center(b));
  EXPECT_EQ(list->number_of_selected_body_parts(), 0u);
  EXPECT_FALSE(list->can_act_on_messages());
  settle();
  QTest::mouseRelease(view->viewport(), Qt::RightButton, {}, row_center(b));
  EXPECT_EQ(listed_ids(list->selected_body_part_ids()), listed_ids(list->selection_query_ids()));
  EXPECT_FALSE(seen(c));

  // The row's own actions in the menu act on its message.
  open_menu_on(c);
  auto* const row_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_TRUE(row_menu);
  QAction* read = nullptr;
  for(QAction* const item : row_menu->actions())
    if(item->text().remove(u'&') == QStringLiteral("Read"))
      read = item;
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->isEnabled());
  read->trigger();
  close_menu();
  settle();
  EXPECT_TRUE(seen(c));
  EXPECT_EQ(listed_ids(list->selected_body_part_ids()), std::vector<int32_t>{ a });
}

// A random message: the one row of a one-row list every time; over n rows
// always one of them, alone, and every row comes up in a bounded number of
// draws; nothing in an empty list.
TEST_F(MessageListViewer, ARandomMessageIsOneOfTheRows)
{
  std::vector<int32_t> const five = { add_simple("RandomPick1"), add_simple("RandomPick2"), add_simple("RandomPick3"),
    add_simple("RandomPick4"), add_simple("RandomPick5") };
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  VezCommandTarget::command_t const* const random = list->command("selectRandomMessage:");
  ASSERT_TRUE(random);
  struct case_t {
    char const* filter;
    size_t rows;
  };
  for(case_t const& c : { case_t{ "RandomPick3", 1 }, case_t{ "RandomPick", 5 }, case_t{ "NoSuchRandomPick", 0 } }) {
    SCOPED_TRACE(c.filter);
    outline(window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ '%1')").arg(QLatin1String(c.filter)));
    list->set_selected_body_part_ids({});
    settle();
    ASSERT_EQ(rows_of(list).size(), c.rows);
    std::set<int32_t> drawn;
    for(int draw = 0; draw < 300; ++draw) {
      random->perform();
      if(c.rows == 0) {
        EXPECT_EQ(list->number_of_selected_body_parts(), 0u);
        break;
      }
      ASSERT_EQ(list->number_of_selected_body_parts(), 1u);
      int32_t const id = *list->selected_body_part_ids().begin();
      ASSERT_THAT(rows_of(list), testing::Contains(id));
      EXPECT_EQ(selected_rows(list), std::vector<int>{ list->message_list()->model()->rowOfID(id) });
      drawn.insert(id);
    }
    EXPECT_EQ(drawn.size(), c.rows);
  }
  EXPECT_EQ(std::set<int32_t>(five.begin(), five.end()).size(), 5u);
}

// Rows appear without animation with more than 100 messages selected.
TEST_F(MessageListViewer, AnimationStopsAboveAHundredSelectedMessages)
{
  std::vector<int32_t> ids;
  for(int i = 0; i < 101; ++i)
    ids.push_back(add_simple("Animate" + std::to_string(1000 + i)));
  KsMessagesWindowController* const window = open(list_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  outline(window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ 'Animate1')"));
  settle();
  ASSERT_EQ(rows_of(list).size(), 101u);
  list->set_selected_body_part_ids(id_set_t(ids.begin(), ids.begin() + 100));
  settle();
  EXPECT_FALSE(list->disable_animation());
  list->set_selected_body_part_ids(id_set_t(ids.begin(), ids.end()));
  settle();
  EXPECT_TRUE(list->disable_animation());
  list->set_selected_body_part_ids({});
  settle();
  EXPECT_FALSE(list->disable_animation());
}

} // namespace
} // namespace ks::test
