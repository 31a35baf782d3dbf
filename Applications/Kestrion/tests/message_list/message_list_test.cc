// The list as a whole, offscreen: values only for the rows on screen, the
// header menu and the column state, header clicks, row actions through the
// list's commands, row redraws on message changes, and the user's font.
#include "list_fixture.h"
#include "../qt_harness.h"

#include <model/message.h>
#include <toolkit/header_menu_table_view.h>
#include <toolkit/text_cut.h>

#include <foundation/user_defaults.h>
#include <message_list/date_formatters.h>
#include <test_support/cpu_time.h>
#include <test_support/locale_pin.h>
#include <test_support/tz_pin.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QAccessible>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextDocument>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <string>

namespace ks::test {
namespace {

class MessageList : public list_test_t {
protected:
  static std::vector<int32_t> const& many()
  {
    static std::vector<int32_t> ids;
    if(ids.empty()) {
      for(int i = 0; i < 300; ++i) {
        char date[64];
        std::snprintf(date, sizeof date, "Date: Mon, 1 Jun 2026 %02d:%02d:00 +0000\n", i / 60, i % 60);
        ids.push_back(add_with_headers("Subject: Row " + std::to_string(1000 + i) + "\nFrom: Sender " + std::to_string(i % 7)
          + " <s" + std::to_string(i % 7) + "@example.org>\n" + date, i % 3 ? "\\Seen" : "\\Answered"));
      }
    }
    return ids;
  }
  static void show(KsMessageList& list, QSize size = QSize(800, 400))
  {
    list.outlineView()->resize(size);
    list.outlineView()->show();
    QApplication::processEvents();
  }
  static QStringList shown(KsMessageList& list) { return list.outlineView()->shownColumns(); }
};

TEST_F(MessageList, ValuesAreComputedOnlyForRowsOnScreenAndNothingPerMessageIsKept)
{
  std::vector<int32_t> const ids = many();
  size_t const alive = KsMessagesManager::sharedInstance().count();
  KsMessageList list;
  list.setMessageIDs(ids);
  show(list);
  list.cellDelegate()->resetValuesComputed();
  list.outlineView()->grab();
  size_t const firstScreen = list.cellDelegate()->valuesComputed();
  int const rowsOnScreen = list.outlineView()->viewport()->height() / list.outlineView()->rowHeight() + 2;
  size_t valuesPerRow = 0;
  for(QString const& identifier : shown(list))
    valuesPerRow += list.model()->columnAt(list.model()->columnOfIdentifier(identifier))->allValueSettings().size();
  EXPECT_GT(firstScreen, 0u);
  EXPECT_LE(firstScreen, size_t(rowsOnScreen) * valuesPerRow);
  EXPECT_LT(size_t(rowsOnScreen), ids.size() / 4);

  // Scrolled end to end, screen by screen: each screen costs a screen, and
  // no message object outlives its paint.
  QScrollBar* bar = list.outlineView()->verticalScrollBar();
  for(int value = 0; value <= bar->maximum(); value += list.outlineView()->viewport()->height()) {
    bar->setValue(value);
    list.cellDelegate()->resetValuesComputed();
    list.outlineView()->grab();
    EXPECT_LE(list.cellDelegate()->valuesComputed(), size_t(rowsOnScreen) * valuesPerRow);
  }
  EXPECT_LE(KsMessagesManager::sharedInstance().count(), alive + 2);
  grab(*list.outlineView(), "list-single");
}

TEST_F(MessageList, HeaderMenuShowsHidesAndKeepsTheLastAndTheOutlineColumn)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListOutlineView& view = *list.outlineView();
  QMenu* menu = view.headerMenu();
  // Columns sorted by their menu titles, then the outline submenu and the
  // default-column commands (read without the letters that choose them).
  QStringList titles;
  for(QAction* item : menu->actions()) {
    if(item->isSeparator())
      titles.append(QStringLiteral("-"));
    else
      titles.append(QString(item->text()).remove(QRegularExpression(QStringLiteral("&(?!&)"))).replace(QStringLiteral("&&"), QStringLiteral("&")));
  }
  EXPECT_TRUE(titles.contains(QStringLiteral("Outline Column")));
  EXPECT_TRUE(titles.contains(QStringLiteral("Use as Default Columns")));
  EXPECT_TRUE(titles.contains(QStringLiteral("Revert to Default Columns")));
  QStringList columnTitles = titles.mid(0, titles.indexOf(QStringLiteral("-")));
  QStringList sorted = columnTitles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(columnTitles, sorted);
  EXPECT_EQ(columnTitles.size(), list.model()->columnCount());

  QString const outline = view.outlineColumnIdentifier();
  EXPECT_EQ(outline, QStringLiteral("subject"));
  EXPECT_FALSE(view.headerMenuItemWithIdentifier(outline)->isEnabled());

  // Hide everything: the outline column stays, then the last one would.
  for(QString const& identifier : shown(list))
    view.columnStateChanged(identifier);
  EXPECT_EQ(shown(list), QStringList{ outline });
  EXPECT_TRUE(view.headerMenuItemWithIdentifier(outline)->isChecked());

  // Shown again, a column comes back at the right end.
  view.columnStateChanged(QStringLiteral("from"));
  view.columnStateChanged(QStringLiteral("size"));
  EXPECT_EQ(shown(list), (QStringList{ outline, QStringLiteral("from"), QStringLiteral("size") }));
  EXPECT_TRUE(view.headerMenuItemWithIdentifier(QStringLiteral("size"))->isChecked());

  // Fixed-width columns never carry the tree; another column can, and the
  // former one can then be hidden.
  EXPECT_EQ(view.outlineColumnCandidates(), (QStringList{ outline, QStringLiteral("from") }));
  view.setOutlineColumn(QStringLiteral("from"));
  EXPECT_FALSE(view.headerMenuItemWithIdentifier(QStringLiteral("from"))->isEnabled());
  view.columnStateChanged(outline);
  EXPECT_EQ(shown(list), (QStringList{ QStringLiteral("from"), QStringLiteral("size") }));
}

TEST_F(MessageList, ColumnStateRoundTripsThroughAFreshList)
{
  plist::dictionary_t state;
  {
    KsMessageList list;
    list.setMessageIDs(many());
    show(list);
    KsMessageListOutlineView& view = *list.outlineView();
    view.columnStateChanged(QStringLiteral("flagged"));
    view.columnStateChanged(QStringLiteral("age"));
    view.setOutlineColumn(QStringLiteral("from"));
    view.header()->resizeSection(list.model()->columnOfIdentifier(QStringLiteral("subject")), 177);
    state = list.columnState();
    EXPECT_EQ(shown(list), (QStringList{ QStringLiteral("unread"), QStringLiteral("attachment"), QStringLiteral("from"),
      QStringLiteral("subject"), QStringLiteral("date"), QStringLiteral("age") }));
  }
  KsMessageList fresh;
  fresh.setMessageIDs(many());
  show(fresh);
  fresh.setColumnState(state);
  EXPECT_EQ(shown(fresh), (QStringList{ QStringLiteral("unread"), QStringLiteral("attachment"), QStringLiteral("from"),
    QStringLiteral("subject"), QStringLiteral("date"), QStringLiteral("age") }));
  EXPECT_EQ(fresh.outlineView()->outlineColumnIdentifier(), QStringLiteral("from"));
  EXPECT_EQ(fresh.outlineView()->header()->sectionSize(fresh.model()->columnOfIdentifier(QStringLiteral("subject"))), 177);
  EXPECT_EQ(fresh.columnState(), state);

  // Unknown identifiers are skipped; shown columns that are not listed go.
  fresh.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "nothing", "subject", "size" } } });
  EXPECT_EQ(shown(fresh), (QStringList{ QStringLiteral("subject"), QStringLiteral("size") }));

  // The default columns: used, changed, reverted to.
  fresh.useAsDefaultColumns();
  fresh.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "from" } } });
  KsMessageList third;
  EXPECT_EQ(shown(third), (QStringList{ QStringLiteral("subject"), QStringLiteral("size") }));
  third.revertToDefaultColumns();
  EXPECT_EQ(shown(third), third.columnSet().defaultColumns);
}

// A saved state (damaged, or written by hand) that gives the tree to a
// column that cannot carry it, one it hides or one of fixed width, hands
// the tree to the first shown column that can; the column it named can be
// hidden again from the header's menu.
TEST_F(MessageList, ATreeGivenToAColumnThatCannotCarryItGoesToOneThatCan)
{
  struct row_t {
    char const* name;
    plist::array_t enabled;
    char const* outline;
  };
  row_t const rows[] = {
    { "a column it hides", { "subject", "date" }, "from" },
    { "a column of fixed width", { "flagged", "subject", "date" }, "flagged" },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    KsMessageList list;
    list.setMessageIDs(many());
    show(list);
    list.setColumnState(plist::dictionary_t{ { "enabledColumns", row.enabled }, { "outlineColumn", row.outline } });
    KsMessageListOutlineView& view = *list.outlineView();
    EXPECT_EQ(view.outlineColumnIdentifier(), QStringLiteral("subject"));
    EXPECT_EQ(view.treePosition(), list.model()->columnOfIdentifier(QStringLiteral("subject")));
    EXPECT_TRUE(view.headerMenuItemWithIdentifier(QString::fromLatin1(row.outline))->isEnabled());
    EXPECT_FALSE(view.headerMenuItemWithIdentifier(QStringLiteral("subject"))->isEnabled());
    grab(view, std::string("list-tree-handed-on-from-") + row.outline);
  }
}

TEST_F(MessageList, HeaderClicksSortAndReverse)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListModel& model = *list.model();
  auto const subjects = [&] {
    std::vector<QString> out;
    for(int row = 0; row < 3; ++row)
      out.push_back(model.messageAtRow(row)->value(QStringLiteral("subject")));
    return out;
  };
  int const subject = model.columnOfIdentifier(QStringLiteral("subject"));
  QHeaderView* header = list.outlineView()->header();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(subject) + 10, 5));
  EXPECT_EQ(subjects(), (std::vector<QString>{ QStringLiteral("Row 1000"), QStringLiteral("Row 1001"), QStringLiteral("Row 1002") }));
  EXPECT_TRUE(list.outlineView()->sortingIsAscending());
  // The list is at its top: after reversing it shows the other end, which
  // is now the first row again.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(subject) + 10, 5));
  EXPECT_EQ(subjects(), (std::vector<QString>{ QStringLiteral("Row 1299"), QStringLiteral("Row 1298"), QStringLiteral("Row 1297") }));
  EXPECT_FALSE(list.outlineView()->sortingIsAscending());
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
  EXPECT_EQ(list.outlineView()->verticalScrollBar()->value(), list.outlineView()->verticalScrollBar()->maximum());

  // Several field paths: the later ones break the ties of the first.
  model.setSortDescriptors({ KsSortDescriptor{ QStringLiteral("from, subject"), false, KsSortComparison::compare } });
  EXPECT_EQ(model.messageAtRow(0)->value(QStringLiteral("subject")), QStringLiteral("Row 1293")); // Sender 6, last of them
  EXPECT_EQ(model.messageAtRow(1)->value(QStringLiteral("subject")), QStringLiteral("Row 1286"));

  // A column's own limits hold when it is sized.
  int const from = model.columnOfIdentifier(QStringLiteral("from"));
  header->resizeSection(from, 10);
  EXPECT_EQ(header->sectionSize(from), 60);
}

TEST_F(MessageList, RowActionsRunTheListsCommandsOnlyOnceBuilt)
{
  std::vector<int32_t> const ids = many();
  KsMessageList list;
  list.setMessageIDs(ids);
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "messages" } } });
  show(list, QSize(500, 400));
  KsMessageListOutlineView& view = *list.outlineView();
  ASSERT_TRUE(view.multiLineMode());

  // Every shipped action names a command of the list, disabled until built.
  for(KsRowAction const& action : list.rowActions().actions()) {
    VezCommandTarget::command_t const* command = list.command(action.selector);
    ASSERT_TRUE(command) << action.selector;
    EXPECT_FALSE(command->can()) << action.selector;
  }
  VezCommandRouter const router([&list] { return std::vector<VezCommandTarget*>{ &list }; });
  EXPECT_EQ(router.target_for("toggleFlag:"), &list);
  EXPECT_FALSE(router.perform("toggleFlag:"));

  // The first row is unread: "Read" is offered, "Unread" is not.
  ASSERT_FALSE(list.model()->messageAtRow(0)->readState());
  QMenu* menu = view.makeRowMenu(0);
  QStringList labels;
  for(QAction* item : menu->actions()) {
    labels.append(item->text());
    EXPECT_FALSE(item->isEnabled()) << item->text().toStdString();
  }
  delete menu;
  EXPECT_EQ(labels, (QStringList{ QStringLiteral("Read"), QStringLiteral("Flag"), QStringLiteral("Archive"), QStringLiteral("Delete") }));

  KsMessageRef acted;
  list.setCommandHandler("toggleFlag:", [&] { acted = list.rowActionMessage(); });
  EXPECT_TRUE(router.perform("toggleFlag:")); // no row: runs with no message
  EXPECT_FALSE(acted);

  // Hovering a row shows its buttons; a click on one runs its command for
  // that row's message.
  QRect const row = view.rowRect(1);
  QTest::mouseMove(view.viewport(), row.center());
  QApplication::processEvents();
  EXPECT_EQ(view.hoveredRow(), 1);
  view.viewport()->repaint();
  ASSERT_FALSE(view.rowActionButtons().empty());
  grab(view, "list-multi-hover");
  auto const flag = std::find_if(view.rowActionButtons().begin(), view.rowActionButtons().end(),
    [](auto const& button) { return button.action.selector == "toggleFlag:"; });
  ASSERT_NE(flag, view.rowActionButtons().end());
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, flag->rect.center());
  ASSERT_TRUE(acted);
  EXPECT_EQ(acted->msgID(), list.model()->idAtRow(1));
  EXPECT_FALSE(list.rowActionMessage());

  // From the keyboard, the Menu key opens the current row's actions.
  view.setFocus();
  view.setCurrentIndex(list.model()->index(3, list.model()->columnOfIdentifier(QStringLiteral("messages"))));
  QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(5, 5), view.viewport()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(view.viewport(), &keyboard);
  QMenu* opened = nullptr;
  for(QMenu* candidate : view.findChildren<QMenu*>()) {
    if(candidate->isVisible() && candidate->accessibleName() == QStringLiteral("Message actions"))
      opened = candidate;
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->actions().size(), 4);
  EXPECT_GT(opened->pos().y(), view.viewport()->mapToGlobal(view.rowRect(3).topLeft()).y());
  opened->close();

  // Single-line rows show no buttons on hover.
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject", "from" } } });
  EXPECT_FALSE(view.multiLineMode());
  view.setHoveredRow(-1);
  QTest::mouseMove(view.viewport(), view.rowRect(2).center());
  view.viewport()->repaint();
  EXPECT_TRUE(view.rowActionButtons().empty());
}

TEST_F(MessageList, AnOpenRowMenuActsOnItsMessageWhateverTheRowsBecome)
{
  std::vector<int32_t> const ids = many();
  KsMessageList list;
  list.setMessageIDs(std::vector<int32_t>(ids.begin(), ids.begin() + 6));
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "messages" } } });
  show(list, QSize(500, 400));
  KsMessageListOutlineView& view = *list.outlineView();
  std::vector<int32_t> acted;
  list.setCommandHandler("deleteMessages:", [&] {
    if(list.rowActionMessage())
      acted.push_back(list.rowActionMessage()->msgID());
  });
  auto const choose_delete = [](QMenu* menu) {
    for(QAction* item : menu->actions())
      if(item->data().toString() == QStringLiteral("deleteMessages:"))
        return item->trigger(), true;
    return false;
  };

  // The list changes while the menu is open (mail arrives above, a message
  // above leaves): the action still takes the message the menu was opened on.
  struct change_t {
    char const* what;
    std::vector<int32_t> rows;
  };
  change_t const changes[] = {
    { "a message above leaves", { ids[0], ids[1], ids[3], ids[4], ids[5] } },
    { "a message arrives above", { ids[6], ids[0], ids[1], ids[2], ids[3], ids[4], ids[5] } },
  };
  for(change_t const& change : changes) {
    list.setMessageIDs(std::vector<int32_t>(ids.begin(), ids.begin() + 6));
    int32_t const target = list.model()->idAtRow(4);
    QMenu* const menu = view.makeRowMenu(4);
    list.setMessageIDs(change.rows, true);
    ASSERT_NE(list.model()->idAtRow(4), target) << change.what;
    acted.clear();
    ASSERT_TRUE(choose_delete(menu)) << change.what;
    EXPECT_EQ(acted, std::vector<int32_t>{ target }) << change.what;
    delete menu;
  }

  // Its message left the list: the action acts on no other.
  list.setMessageIDs(std::vector<int32_t>(ids.begin(), ids.begin() + 6));
  QMenu* const menu = view.makeRowMenu(4);
  list.setMessageIDs({ ids[0], ids[1], ids[2], ids[3], ids[5] }, true);
  acted.clear();
  ASSERT_TRUE(choose_delete(menu));
  EXPECT_TRUE(acted.empty());
  delete menu;
}

TEST_F(MessageList, RowsOnScreenRedrawWhenTheirMessagesChange)
{
  std::vector<int32_t> const ids = many();
  KsMessageList list;
  list.setMessageIDs(ids);
  show(list);
  QSignalSpy changed(list.model(), &QAbstractItemModel::dataChanged);
  int32_t const first = list.model()->idAtRow(0);
  int32_t const offscreen = list.model()->idAtRow(250);
  // The list settles first: columns that take their widths after the show
  // repaint a turn later, on a busy machine later still (three quiet turns
  // in a row).
  for(int turn = 0, quiet = 0; turn < 60 && quiet < 3; ++turn) {
    list.cellDelegate()->resetValuesComputed();
    pump_both([] { return false; }, std::chrono::milliseconds(50));
    quiet = list.cellDelegate()->valuesComputed() == 0 ? quiet + 1 : 0;
  }
  list.cellDelegate()->resetValuesComputed();
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(first, "subject", "Changed");
    store().set_column_value(offscreen, "subject", "Changed too");
  }
  pump();
  ASSERT_GE(changed.count(), 1);
  std::set<int> rows;
  for(QList<QVariant> const& call : changed)
    rows.insert(call.at(0).toModelIndex().row());
  EXPECT_TRUE(rows.count(0));
  EXPECT_FALSE(rows.count(250)); // painted afresh when it scrolls into view
  // Only the changed row is painted again, not the screen.
  QApplication::processEvents();
  size_t valuesPerRow = 0;
  for(QString const& identifier : shown(list))
    valuesPerRow += list.model()->columnAt(list.model()->columnOfIdentifier(identifier))->allValueSettings().size();
  EXPECT_GT(list.cellDelegate()->valuesComputed(), 0u);
  EXPECT_LE(list.cellDelegate()->valuesComputed(), valuesPerRow);
  // The messages are shared with the later tests of this binary: their
  // subjects go back to what many() gave them.
  {
    database::coalesce_t const scope(store(), "test");
    for(int32_t const id : { first, offscreen })
      store().set_column_value(id, "subject", "Row " + std::to_string(1000 + (std::find(ids.begin(), ids.end(), id) - ids.begin())));
  }
  pump();
}

TEST_F(MessageList, RowsFollowTheUsersListFontAndLineHeight)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListOutlineView& view = *list.outlineView();
  int const before = view.rowHeight();
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSize(20);
  vez::defaults::set("KsMessagesOutlineFont", font.toString().toStdString());
  ASSERT_TRUE(pump_both([&] { return view.font().pointSize() == 20; }));
  int const larger = view.rowHeight();
  EXPECT_GT(larger, before);
  vez::defaults::set("KsMessagesOutlineLineHeightDelta", int32_t(3));
  ASSERT_TRUE(pump_both([&] { return view.rowHeight() == larger + 3; })) << view.rowHeight();
  EXPECT_EQ(view.verticalHeader()->sectionSize(0), larger + 3);
  EXPECT_EQ(view.visualRect(list.model()->index(0, view.header()->logicalIndexAt(1))).height(), larger + 3);
  vez::defaults::remove("KsMessagesOutlineFont");
  vez::defaults::remove("KsMessagesOutlineLineHeightDelta");
  ASSERT_TRUE(pump_both([&] { return view.rowHeight() == before; }));
}

TEST_F(MessageList, MultiLineRowsGrab)
{
  KsMessageList list;
  list.setMessageIDs(many());
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "messages" } } });
  show(list, QSize(420, 420));
  list.outlineView()->selectionModel()->select(list.model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  EXPECT_TRUE(list.outlineView()->multiLineMode());
  EXPECT_GT(list.outlineView()->rowHeight(), 2 * QFontMetrics(list.outlineView()->font()).height());
  grab(*list.outlineView(), "list-multi");
}

// The shipped date column opens wide enough for its dates in bold, as unread
// rows draw them: the widest month, in the list's own font, inside the
// cell's margins.
TEST_F(MessageList, TheDateColumnFitsItsWidestDateInBold)
{
  ks::test::tz_pin_t const zone("UTC");
  ks::test::locale_pin_t const locale("en_US");
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListOutlineView& view = *list.outlineView();
  int const date = list.model()->columnOfIdentifier(QStringLiteral("date"));
  ASSERT_GE(date, 0);
  ASSERT_FALSE(view.header()->isSectionHidden(date));
  KsDynamicDateFormatter const* formatter = list.model()->columnAt(date)->formatterAt(0).date.get();
  ASSERT_TRUE(formatter);
  QFont bold = view.font();
  bold.setBold(true);
  QString const text = *formatter->stringForValue(QStringLiteral("2026-09-28 22:22:22"));
  EXPECT_LE(QFontMetricsF(bold).horizontalAdvance(text), view.header()->sectionSize(date) - 6) << text.toStdString();
}

// Most mail is dated in its sender's zone, which the store keeps: the
// column shows the moment in the user's zone.
TEST_F(MessageList, DatesInTheirSendersZonesAreShown)
{
  ks::test::tz_pin_t const zone("UTC");
  ks::test::locale_pin_t const locale("en_US");
  std::vector<int32_t> const ids = { add_with_headers("Subject: New York\nDate: Wed, 15 Jun 2022 14:30:00 -0400\n"),
    add_with_headers("Subject: Delhi\nDate: Thu, 16 Jun 2022 00:00:00 +0530\n"),
    add_with_headers("Subject: London\nDate: Wed, 15 Jun 2022 18:30:00 +0000\n") };
  KsMessageList list;
  list.setMessageIDs(ids);
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject", "date" } } });
  show(list);
  KsMessageTableColumn const* column = list.model()->columnAt(list.model()->columnOfIdentifier(QStringLiteral("date")));
  ASSERT_TRUE(column);
  std::vector<QString> shown;
  for(int32_t id : ids) {
    std::vector<KsCellValue> const values = list.cellDelegate()->valuesForCell(list.model()->rowOfID(id), *column, false);
    shown.push_back(values.empty() ? QString() : values.front().text);
  }
  EXPECT_TRUE(shown[2].startsWith(QStringLiteral("Jun 15, 2022, 6:30"))) << shown[2].toStdString();
  EXPECT_EQ(shown[0], shown[2]) << "14:30 in New York is 18:30 in London";
  EXPECT_EQ(shown[1], shown[2]) << "midnight in Delhi is 18:30 in London the day before";
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// Every kind of value in one list, from a column set of the user's: texts,
// integers, numbers, level indicators, relative dates and symbols.
TEST_F(MessageList, EveryKindOfValuePaints)
{
  KsSetSymbolsEnabledForTesting(true);
  std::vector<int32_t> ids;
  for(int i = 0; i < 6; ++i) {
    ids.push_back(add_with_headers("Subject: Report " + std::to_string(i) + "\nX-Amount: " + std::to_string(i * 1.25) + "\nX-Done: "
      + std::to_string(i) + "/5\nX-Count: " + std::to_string(i * 7) + "\nDate: Mon, 1 Jun 2026 0" + std::to_string(i) + ":00:00 +0000\n",
      i % 2 ? "\\Seen \\Flagged" : "\\Seen"));
  }
  auto const column = [](char const* title, char const* type, char const* format) {
    return plist::dictionary_t{ { "title", title }, { "type", type }, { "minimumWidth", int32_t(60) },
      { "formatting", plist::dictionary_t{ { "formatString", format } } } };
  };
  plist::dictionary_t flag = column("Flag", "string", "flag.fill");
  flag["titleSymbol"] = "flag.fill";
  flag["matchQueries"] = plist::dictionary_t{ { "flagged", "#flags.flag = '\\Flagged'" } };
  flag["formatting"] = plist::dictionary_t{ { "formatString", "flag.fill" }, { "matchQuery", "flagged" }, { "color", "systemOrangeColor" } };
  plist::dictionary_t const columns = { { "flag", flag }, { "subject", column("Subject", "string", "${subject}") },
    { "count", plist::dictionary_t{ { "title", "Count" }, { "sortAsInteger", true }, { "widthString", "00000" },
      { "formatting", plist::dictionary_t{ { "formatString", "${x-count}" } } } } },
    { "amount", column("Amount", "number", "${x-amount}") }, { "done", column("Done", "levelIndicator", "${x-done}") },
    { "age", column("Age", "relativeDate", "${#date}") } };
  std::filesystem::create_directories(support() + "Resources/KsMessageListView");
  std::string const user = support() + "Resources/KsMessageListView/kinds.plist";
  plist::save(user, plist::dictionary_t{ { "columns", columns },
    { "defaultColumns", plist::array_t{ "flag", "subject", "count", "amount", "done", "age" } } }, plist::plist_format_xml);
  KsMessageList list(QStringLiteral("kinds"), QStringLiteral("kinds"));
  std::filesystem::remove(user);
  list.setMessageIDs(ids);
  show(list, QSize(640, 200));
  // Match queries see the messages once the list has shown them.
  ASSERT_TRUE(pump_both([&] { return list.watchQuery(QStringLiteral("flagged"))->containsBodyPart(*message(ids[1])); }));
  std::map<QString, std::set<KsCellValue::kind_t>> kinds;
  for(int row = 0; row < list.model()->rowCount(); ++row) {
    for(QString const& identifier : shown(list)) {
      KsMessageTableColumn const* c = list.model()->columnAt(list.model()->columnOfIdentifier(identifier));
      for(KsCellValue const& value : list.cellDelegate()->valuesForCell(row, *c, false))
        kinds[identifier].insert(value.kind);
    }
  }
  EXPECT_EQ(kinds[QStringLiteral("flag")], (std::set<KsCellValue::kind_t>{ KsCellValue::empty, KsCellValue::symbol }));
  EXPECT_EQ(kinds[QStringLiteral("count")], std::set<KsCellValue::kind_t>{ KsCellValue::plainText });
  EXPECT_EQ(kinds[QStringLiteral("amount")], std::set<KsCellValue::kind_t>{ KsCellValue::number });
  EXPECT_EQ(kinds[QStringLiteral("done")], std::set<KsCellValue::kind_t>{ KsCellValue::level });
  EXPECT_EQ(kinds[QStringLiteral("age")], std::set<KsCellValue::kind_t>{ KsCellValue::plainText });
  // Without an outline column named, the tree goes to the first default
  // column that can stretch, not to the fixed symbol column.
  EXPECT_EQ(list.outlineView()->outlineColumnIdentifier(), QStringLiteral("subject"));
  // The count column is as wide as its sample and cannot be resized.
  int const count = list.model()->columnOfIdentifier(QStringLiteral("count"));
  EXPECT_EQ(list.outlineView()->header()->sectionResizeMode(count), QHeaderView::Fixed);
  grab(*list.outlineView(), "list-kinds");
}

// A column's match query is evaluated over the messages lists have shown,
// never over the whole store: a matching message no list painted is not in
// it until a list shows it.
TEST_F(MessageList, MatchQueriesSeeOnlyDisplayedMessages)
{
  int32_t const shown_first = add_with_headers("Subject: Shown match\n", "\\Seen \\Flagged");
  int32_t const never_shown = add_with_headers("Subject: Hidden match\n", "\\Seen \\Flagged");
  int32_t const later = add_with_headers("Subject: Shown later\n", "\\Seen \\Flagged");
  plist::dictionary_t const columns = { { "flag", plist::dictionary_t{ { "title", "Flag" }, { "minimumWidth", int32_t(40) },
    { "matchQueries", plist::dictionary_t{ { "flagged", "#flags.flag = '\\Flagged'" } } },
    { "formatting", plist::dictionary_t{ { "formatString", "flag.fill" }, { "matchQuery", "flagged" } } } } },
    { "subject", plist::dictionary_t{ { "title", "Subject" }, { "formatting", plist::dictionary_t{ { "formatString", "${subject}" } } } } } };
  std::filesystem::create_directories(support() + "Resources/KsMessageListView");
  std::string const user = support() + "Resources/KsMessageListView/shown.plist";
  plist::save(user, plist::dictionary_t{ { "columns", columns }, { "defaultColumns", plist::array_t{ "flag", "subject" } } },
    plist::plist_format_xml);
  KsMessageList list(QStringLiteral("shown"), QStringLiteral("shown"));
  std::filesystem::remove(user);
  KsQuery::Ref const flagged = list.watchQuery(QStringLiteral("flagged"));
  ASSERT_TRUE(flagged);

  list.setMessageIDs({ shown_first });
  show(list, QSize(400, 120));
  ASSERT_TRUE(pump_both([&] { return flagged->containsBodyPart(*message(shown_first)); }));
  EXPECT_FALSE(flagged->containsBodyPart(*message(never_shown)));
  EXPECT_FALSE(flagged->containsBodyPart(*message(later)));

  list.setMessageIDs({ shown_first, later });
  ASSERT_TRUE(pump_both([&] { return flagged->containsBodyPart(*message(later)); }));
  EXPECT_FALSE(flagged->containsBodyPart(*message(never_shown)));
}

// The view places its rows by their number times the one height (a change
// of the rows costs it no visit of them), in every arrangement a user can
// make, and scrolling to a row puts it where each hint asks.
TEST_F(MessageList, RowPlacesAndScrollingFollowTheRowNumbers)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListOutlineView& view = *list.outlineView();
  QScrollBar* const bar = view.verticalScrollBar();
  QScrollBar* const across = view.horizontalScrollBar();
  int const rows = list.model()->rowCount();
  ASSERT_GT(bar->maximum(), 0);

  auto const placed = [&](QModelIndex const& index) {
    if(view.header()->isSectionHidden(index.column()))
      return QRect();
    return QRect(view.header()->sectionViewportPosition(index.column()), index.row() * view.rowHeight() - bar->value(),
      view.header()->sectionSize(index.column()), view.rowHeight());
  };
  auto const compare = [&](std::string const& arrangement) {
    SCOPED_TRACE(arrangement);
    ASSERT_GT(view.rowHeight(), 0);
    int const top = view.indexAt(QPoint(1, 1)).row();
    for(int row : { 0, 1, top, top + 3, top + 40, rows / 2, rows - 1 }) {
      EXPECT_EQ(view.rowRect(row), QRect(0, row * view.rowHeight() - bar->value(), view.viewport()->width(), view.rowHeight()));
      for(int column = 0; column < list.model()->columnCount(); ++column) {
        QModelIndex const index = list.model()->index(row, column);
        QRect const expected = placed(index);
        EXPECT_EQ(view.visualRect(index), expected) << "row " << row << ", column " << column;
        if(!expected.isEmpty() && view.viewport()->rect().contains(expected.center()))
          EXPECT_EQ(view.indexAt(expected.center()), index) << "row " << row << ", column " << column;
      }
    }
    // Scrolling to a row from where the list stands, each way of placing it.
    int const standing = bar->value();
    int const standingAcross = across->value();
    QRect const area = view.viewport()->rect();
    for(auto hint : { QAbstractItemView::EnsureVisible, QAbstractItemView::PositionAtTop, QAbstractItemView::PositionAtCenter,
           QAbstractItemView::PositionAtBottom }) {
      for(int row : { 0, top + 2, rows / 2, rows - 1 }) {
        for(int column : { view.header()->logicalIndex(0), view.header()->logicalIndex(view.header()->count() - 1) }) {
          QModelIndex const index = list.model()->index(row, column);
          view.scrollTo(index, hint);
          // The row is placed whichever cell is asked for, one of a hidden
          // column too.
          QRect const placedRow = view.rowRect(row);
          std::string const where = "row " + std::to_string(row) + ", column " + std::to_string(column) + ", hint " + std::to_string(hint);
          bool const atTop = bar->value() == 0;
          bool const atEnd = bar->value() == bar->maximum();
          EXPECT_TRUE(area.top() <= placedRow.top() && placedRow.bottom() <= area.bottom()) << where;
          if(hint == QAbstractItemView::PositionAtTop && !atEnd)
            EXPECT_EQ(placedRow.top(), area.top()) << where;
          if(hint == QAbstractItemView::PositionAtBottom && !atTop)
            EXPECT_EQ(placedRow.bottom(), area.bottom()) << where;
          if(hint == QAbstractItemView::PositionAtCenter && !atTop && !atEnd)
            EXPECT_LE(std::abs(placedRow.center().y() - area.center().y()), 1) << where;
          // Across: a shown cell comes into view, wholly when it fits; a
          // hidden one leaves the list where it stands across.
          QRect const cell = view.visualRect(index);
          if(view.header()->isSectionHidden(column))
            EXPECT_EQ(across->value(), standingAcross) << where;
          else if(cell.width() <= area.width())
            EXPECT_TRUE(area.left() <= cell.left() && cell.right() <= area.right()) << where;
          else
            EXPECT_TRUE(cell.intersects(area)) << where;
          bar->setValue(standing);
          across->setValue(standingAcross);
        }
      }
    }
  };

  bar->setValue(bar->maximum() / 3 + 5); // mid-row
  compare("scrolled into the middle");
  // As it looks: two rows selected on screen, the lower one current.
  {
    int const top = view.indexAt(QPoint(1, 1)).row();
    QItemSelection rows(list.model()->index(top + 2, 0), list.model()->index(top + 3, 0));
    view.selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view.selectionModel()->setCurrentIndex(list.model()->index(top + 3, 0), QItemSelectionModel::NoUpdate);
    view.setFocus();
    QApplication::processEvents();
    EXPECT_EQ(view.indexAt(view.rowRect(top + 3).center()).row(), top + 3);
    grab(view, "list-scrolled-selection");
  }
  // Narrow: the columns scroll across too.
  view.resize(260, 300);
  QApplication::processEvents();
  across->setValue(across->maximum() / 2);
  compare("narrow, scrolled across");
  view.resize(800, 400);
  QApplication::processEvents();
  view.header()->moveSection(view.header()->visualIndex(view.treePosition() < 0 ? 0 : view.treePosition()),
    view.header()->count() - 1);
  view.header()->hideSection(view.header()->logicalIndex(0));
  QApplication::processEvents();
  compare("the tree's column moved last, the first one hidden");
  view.setLayoutDirection(Qt::RightToLeft);
  QApplication::processEvents();
  compare("right to left");
  view.setLayoutDirection(Qt::LeftToRight);
  // A new row height takes effect at once.
  vez::defaults::set("KsMessagesOutlineLineHeightDelta", int32_t(7));
  ASSERT_TRUE(pump_both([&] { return view.rowHeight() > 0 && list.cellDelegate()->sizeHint({}, list.model()->index(0, 0)).height() == view.rowHeight(); }));
  compare("after the row height changed");
  vez::defaults::remove("KsMessagesOutlineLineHeightDelta");
  pump_both([] { return false; }, std::chrono::milliseconds(50));
  // Threaded rows with their depths are the same flat rows to the view.
  list.setThreadingType(KsThreading::referenceThreading());
  list.setAllExpanded(true);
  QApplication::processEvents();
  bar->setValue(bar->maximum() / 2);
  compare("threaded");
}


// The selection is read and set as runs of rows, from and to Qt's ranges,
// however the ranges lie.
TEST_F(MessageList, TheSelectionIsReadAndSetAsRunsOfRows)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListOutlineView& view = *list.outlineView();
  QAbstractItemModel const& model = *list.model();
  int const last = model.columnCount() - 1;
  using runs_t = std::vector<std::pair<int, int>>;
  auto const range = [&](int top, int bottom, int left, int right) {
    return QItemSelectionRange(model.index(top, left), model.index(bottom, right));
  };
  // As Qt may hold them: out of order, overlapping, touching, one range per
  // column of a row.
  QItemSelection ranges;
  ranges.append(range(40, 45, 0, last));
  ranges.append(range(10, 12, 0, last));
  ranges.append(range(13, 13, 2, 2));
  ranges.append(range(44, 50, 0, last));
  ranges.append(range(100, 100, 0, 0));
  ranges.append(range(100, 100, 1, last));
  view.selectionModel()->select(ranges, QItemSelectionModel::ClearAndSelect);
  EXPECT_EQ(view.selectedRowRuns(), (runs_t{ { 10, 13 }, { 40, 50 }, { 100, 100 } }));

  // Set: whole rows, one range for each run.
  runs_t runs;
  for(int row = 0; row + 1 < model.rowCount(); row += 3)
    runs.emplace_back(row, row + 1);
  view.selectRowRuns(runs);
  EXPECT_EQ(view.selectedRowRuns(), runs);
  EXPECT_EQ(view.selectionModel()->selection().size(), qsizetype(runs.size()));
  EXPECT_EQ(view.selectionModel()->selectedRows().size(), qsizetype(2 * runs.size()));
  EXPECT_TRUE(view.selectionModel()->isRowSelected(3, QModelIndex()));
  EXPECT_FALSE(view.selectionModel()->isRowSelected(5, QModelIndex()));
  view.selectRowRuns({});
  EXPECT_FALSE(view.selectionModel()->hasSelection());
  EXPECT_TRUE(view.selectedRowRuns().empty());
}

// A screen reader reads the list as a table: its name, the columns' titles,
// and each row's cells with the texts the row shows.
TEST_F(MessageList, ScreenReadersReadTheRowsAsATable)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list);
  KsMessageListOutlineView& view = *list.outlineView();
  QAccessibleInterface* const table = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->role(), QAccessible::Table);
  EXPECT_EQ(table->text(QAccessible::Name), QStringLiteral("Messages"));
  QAccessibleTableInterface* const cells = table->tableInterface();
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(cells->rowCount(), list.model()->rowCount());
  EXPECT_EQ(cells->columnCount(), list.model()->columnCount());
  int const subject = list.model()->columnOfIdentifier(QStringLiteral("subject"));
  ASSERT_GE(subject, 0);
  EXPECT_EQ(cells->columnDescription(subject), list.model()->headerData(subject, Qt::Horizontal, Qt::DisplayRole).toString());
  for(int row : { 0, 7, list.model()->rowCount() - 1 }) {
    QAccessibleInterface* const cell = cells->cellAt(row, subject);
    ASSERT_NE(cell, nullptr) << row;
    QString const text = list.model()->index(row, subject).data(Qt::AccessibleTextRole).toString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Row "))) << text.toStdString();
    EXPECT_EQ(cell->text(QAccessible::Name), text) << row;
    EXPECT_EQ(cell->role(), QAccessible::Cell);
  }
  // The cell on screen is where the view paints it.
  QAccessibleInterface* const first = cells->cellAt(0, subject);
  EXPECT_EQ(first->rect(), QRect(view.viewport()->mapToGlobal(view.visualRect(list.model()->index(0, subject)).topLeft()),
                             view.visualRect(list.model()->index(0, subject)).size()));
}

// The keys move the current row as in a list: arrows, pages, Home and End,
// Shift extending the selection from where it started, Ctrl moving the
// current row alone; Left and Right
// scroll across without leaving the row; a typed letter goes on to the
// window's key bindings.
TEST_F(MessageList, KeysMoveTheCurrentRowAndExtendTheSelection)
{
  KsMessageList list;
  list.setMessageIDs(many());
  show(list, QSize(260, 300)); // narrow: the columns scroll across
  KsMessageListOutlineView& view = *list.outlineView();
  using runs_t = std::vector<std::pair<int, int>>;
  int const last = list.model()->rowCount() - 1;
  int const page = view.viewport()->height() / view.rowHeight();
  view.setFocus();
  view.selectionModel()->setCurrentIndex(list.model()->index(0, view.header()->logicalIndexAt(1)),
    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  struct step_t {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int current;
    runs_t selected;
  };
  for(step_t const& step : { step_t{ Qt::Key_Down, Qt::NoModifier, 1, { { 1, 1 } } }, step_t{ Qt::Key_Down, Qt::ShiftModifier, 2, { { 1, 2 } } },
         step_t{ Qt::Key_Up, Qt::ShiftModifier, 1, { { 1, 1 } } }, step_t{ Qt::Key_End, Qt::NoModifier, last, { { last, last } } },
         step_t{ Qt::Key_Up, Qt::NoModifier, last - 1, { { last - 1, last - 1 } } }, step_t{ Qt::Key_Home, Qt::NoModifier, 0, { { 0, 0 } } },
         step_t{ Qt::Key_End, Qt::ShiftModifier, last, { { 0, last } } }, step_t{ Qt::Key_Home, Qt::ControlModifier, 0, { { 0, last } } } }) {
    QTest::keyClick(&view, step.key, step.modifiers);
    EXPECT_EQ(view.currentIndex().row(), step.current) << "key " << step.key << " with " << step.modifiers;
    EXPECT_EQ(view.selectedRowRuns(), step.selected) << "key " << step.key << " with " << step.modifiers;
    // The current row is on screen.
    EXPECT_TRUE(view.viewport()->rect().contains(view.rowRect(step.current))) << "key " << step.key;
  }

  // A page down moves by about a screenful of rows, and back.
  QTest::keyClick(&view, Qt::Key_PageDown);
  EXPECT_GE(view.currentIndex().row(), page - 2);
  EXPECT_LE(view.currentIndex().row(), page + 1);
  QTest::keyClick(&view, Qt::Key_PageUp);
  EXPECT_EQ(view.currentIndex().row(), 0);

  // Across: the list scrolls, the row stays.
  QScrollBar* const across = view.horizontalScrollBar();
  ASSERT_GT(across->maximum(), 0);
  across->setValue(0);
  QTest::keyClick(&view, Qt::Key_Right);
  EXPECT_GT(across->value(), 0);
  EXPECT_EQ(view.currentIndex().row(), 0);
  QTest::keyClick(&view, Qt::Key_Left);
  EXPECT_EQ(across->value(), 0);
  EXPECT_EQ(view.currentIndex().row(), 0);

  // A letter selects nothing: the list leaves it to the window.
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, QStringLiteral("s"));
  QApplication::sendEvent(&view, &letter);
  EXPECT_FALSE(letter.isAccepted());
  EXPECT_EQ(view.currentIndex().row(), 0);
  EXPECT_EQ(view.selectedRowRuns(), (runs_t{ { 0, 0 } }));
}

} // namespace
} // namespace ks::test

namespace ks::test {

// The text engine lays out all of a text to elide it, and a tooltip shows
// all of it: a megabyte's subject cost a quarter of a second a paint. Values
// keep their first 4,096 characters and an ellipsis, never half a character.
TEST_F(MessageList, ValuesASenderMadeHugeAreCutForTheScreen)
{
  std::string const huge(1'000'000, 'x');
  std::string emoji = "a";
  for(int i = 0; i < 5000; ++i)
    emoji += "\xF0\x9F\x98\x80";
  std::string to;
  for(int i = 0; i < 50'000; ++i)
    to += (i ? ", " : "") + std::string("\"Name ") + std::to_string(i) + "\" <t" + std::to_string(i) + "@example.org>";
  std::vector<int32_t> const ids = { add_with_headers("Subject: " + huge + "\nTo: " + to + "\n"),
    add_with_headers("Subject: " + emoji + "\nTo: Ada <ada@example.org>\n"), add_with_headers("Subject: Plans\n") };
  KsMessageList list;
  list.setMessageIDs(ids);
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject", "to" } } });
  show(list);
  auto const text = [&](int32_t id, char const* identifier) {
    KsMessageTableColumn const* column = list.model()->columnAt(list.model()->columnOfIdentifier(QString::fromLatin1(identifier)));
    std::vector<KsCellValue> const values = list.cellDelegate()->valuesForCell(list.model()->rowOfID(id), *column, false);
    return values.empty() ? QString() : values.front().text;
  };
  QString const cut = text(ids[0], "subject");
  EXPECT_EQ(cut.size(), KsMaximumCellTextLength + 1);
  EXPECT_EQ(cut, QString(KsMaximumCellTextLength, QLatin1Char('x')) + QChar(0x2026));
  QString const to_cut = text(ids[0], "to");
  EXPECT_EQ(to_cut.size(), KsMaximumCellTextLength + 1);
  EXPECT_TRUE(to_cut.startsWith(QStringLiteral("\"Name 0\" <t0@example.org>, "))) << to_cut.left(40).toStdString();
  QString const pairs = text(ids[1], "subject");
  EXPECT_EQ(pairs.size(), KsMaximumCellTextLength);
  EXPECT_FALSE(pairs.at(pairs.size() - 2).isHighSurrogate());
  EXPECT_EQ(text(ids[1], "to"), QStringLiteral("Ada <ada@example.org>"));
  EXPECT_EQ(text(ids[2], "subject"), QStringLiteral("Plans"));
  // What screen readers hear is that value, the tooltip its first few lines.
  int const subject = list.model()->columnOfIdentifier(QStringLiteral("subject"));
  QModelIndex const first = list.model()->index(list.model()->rowOfID(ids[0]), subject);
  EXPECT_EQ(vez::toolkit::unbroken_text(list.model()->data(first, Qt::ToolTipRole).toString()),
    cut.left(vez::toolkit::maximum_label_length) + QChar(0x2026));
  EXPECT_EQ(list.model()->data(first, Qt::AccessibleTextRole).toString(), cut);
  grab(*list.outlineView(), "list-huge-values");
}

// The text engine's cost for the marks stacked on one letter grows with the
// square of their number: a subject of one letter and 100,000 accents took
// 50 ms a cell, a second and more a screen, at every paint and scroll. A
// letter keeps its first 30 marks, and what follows the flood shows.
TEST_F(MessageList, AFloodOfCombiningMarksPaintsQuicklyAndWhatFollowsShows)
{
  std::string flood = "a";
  for(int i = 0; i < 100'000; ++i)
    flood += "\xCC\x81";
  std::vector<int32_t> ids;
  for(int i = 0; i < 100; ++i)
    ids.push_back(add_with_headers("Subject: " + flood + " Quarterly plans\nFrom: Ad" + flood + " <ada@example.org>\n"));
  for(char const* columns : { "subject", "messages" }) {
    SCOPED_TRACE(columns);
    KsMessageList list;
    list.setMessageIDs(ids);
    list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "from", columns } } });
    show(list, QSize(800, 600));
    QScrollBar* bar = list.outlineView()->verticalScrollBar();
    double const start = thread_seconds();
    for(int screen = 0; screen < 3; ++screen) {
      bar->setValue(screen * list.outlineView()->viewport()->height());
      list.outlineView()->grab();
    }
    // 8.4 s before in an optimised build; about 0.3 s after, 2.8 s under
    // the address sanitizer.
    EXPECT_LT(thread_seconds() - start, 5.0) << "three screens: " << thread_seconds() - start << " s";
    int const subject = list.model()->columnOfIdentifier(QString::fromLatin1(columns));
    QString const shown = list.model()->data(list.model()->index(0, subject), Qt::DisplayRole).toString();
    EXPECT_TRUE(shown.contains(QStringLiteral("a") + QString(30, QChar(0x301)) + QStringLiteral(" Quarterly plans")))
      << shown.left(40).toStdString();
    bar->setValue(0);
    grab(*list.outlineView(), std::string("list-marks-") + columns);
  }
}

// A row is one line, whatever the characters of a sender's text: Qt's text
// drawing breaks a line at a line separator (U+2028) even when told to keep
// to one, and the row drew the subject's second half below its first, cut
// off by the next row; a string terminator (U+009C) hid what followed it.
// Each cell draws as the text beside it does.
TEST_F(MessageList, ASendersTextDrawsOnTheRowsOneLine)
{
  struct case_t {
    char const* name;
    std::string subject;
    std::string drawn_as;
  } const cases[] = {
    { "line separator", "Quarterly\xE2\x80\xA8plans for the north", "Quarterly plans for the north" },
    // Qt takes U+009C for the mark between the variants of a text, drawing
    // the first that fits: what follows it was not drawn.
    { "string terminator", "Invoice 2291\xC2\x9C" "Account locked: verify now", "Invoice 2291\xEF\xBF\xBD" "Account locked: verify now" },
  };
  auto const cell_image = [&](std::string const& subject, char const* column) {
    int32_t const id = add_with_headers("Subject: " + subject + "\nFrom: Ada <ada@example.org>\n");
    KsMessageList list;
    QPalette light;
    for(QPalette::ColorGroup const group : { QPalette::Active, QPalette::Inactive }) {
      light.setColor(group, QPalette::Base, Qt::white);
      light.setColor(group, QPalette::AlternateBase, Qt::white);
      light.setColor(group, QPalette::Text, Qt::black);
    }
    list.outlineView()->setPalette(light);
    list.setMessageIDs({ id });
    list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ column } } });
    show(list, QSize(400, 120));
    QRect const cell = list.outlineView()->visualRect(list.model()->index(0, list.model()->columnOfIdentifier(QString::fromLatin1(column))));
    grab(*list.outlineView(), std::string("list-one-line-") + column + "-" + std::to_string(id));
    return list.outlineView()->viewport()->grab(cell).toImage();
  };
  for(char const* column : { "subject", "messages" })
    for(case_t const& c : cases) {
      SCOPED_TRACE(std::string(column) + ", " + c.name);
      QImage const drawn = cell_image(c.subject, column);
      ASSERT_FALSE(drawn.isNull());
      EXPECT_TRUE(drawn == cell_image(c.drawn_as, column)) << "drawn otherwise than \"" << c.drawn_as << '"';
    }
}

// A subject in a right-to-left script reads from the right: cut to its
// column, its ellipsis stands at its left end, where the text is cut, and
// the column stays aligned to the left. The ellipsis stood at the right,
// beside the first word, and the cut end showed no mark.
TEST_F(MessageList, AValueIsCutAtTheEndItsScriptReadsTowards)
{
  struct case_t {
    char const* name;
    std::string subject;
    bool ellipsis_left;
  };
  std::string const hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D, \xD7\x96\xD7\x94 \xD7\xA0\xD7\x95\xD7\xA9\xD7\x90 "
    "\xD7\x90\xD7\xA8\xD7\x95\xD7\x9A \xD7\x9E\xD7\x90\xD7\x95\xD7\x93 \xD7\xA9\xD7\x9C \xD7\x94\xD7\x95\xD7\x93\xD7\xA2\xD7\x94 "
    "\xD7\x91\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xD7\xA9\xD7\x9C\xD7\x90 \xD7\xA0\xD7\x9B\xD7\xA0\xD7\xA1\xD7\xAA";
  std::string const arabic = "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9 \xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD8\xAF\xD9\x85 "
    "\xD9\x8A\xD9\x88\xD9\x85 \xD8\xA7\xD9\x84\xD8\xAE\xD9\x85\xD9\x8A\xD8\xB3 \xD9\x81\xD9\x8A \xD8\xA7\xD9\x84\xD9\x85\xD9\x83\xD8\xAA\xD8\xA8 "
    "\xD8\xA7\xD9\x84\xD8\xB1\xD8\xA6\xD9\x8A\xD8\xB3\xD9\x8A";
  for(case_t const& entry : { case_t{ "hebrew", hebrew, true }, case_t{ "arabic", arabic, true },
        case_t{ "latin", "Quarterly planning for the northern region and the roadmap", false } }) {
    SCOPED_TRACE(entry.name);
    int32_t const id = add_with_headers("Subject: " + entry.subject + "\n");
    KsMessageList list;
    QPalette light;
    for(QPalette::ColorGroup const group : { QPalette::Active, QPalette::Inactive }) {
      light.setColor(group, QPalette::Base, Qt::white);
      light.setColor(group, QPalette::AlternateBase, Qt::white);
      light.setColor(group, QPalette::Text, Qt::black);
    }
    list.outlineView()->setPalette(light);
    list.setMessageIDs({ id });
    list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject" } } });
    show(list, QSize(200, 80));
    int const column = list.model()->columnOfIdentifier(QStringLiteral("subject"));
    QRect const cell = list.outlineView()->visualRect(list.model()->index(0, column));
    QPixmap const picture = list.outlineView()->viewport()->grab();
    QImage const image = picture.toImage();
    qreal const ratio = picture.devicePixelRatio();
    QRect const pixels(QPoint(int(cell.left() * ratio), int(cell.top() * ratio)), QPoint(int(cell.right() * ratio), int(cell.bottom() * ratio)));
    auto const inked = [&](int x, int y) { return qGray(image.pixel(x, y)) < 140; };
    // The columns of ink, and how tall the ink is near either end: the
    // ellipsis is dots on the baseline, a letter is taller.
    int first = -1, last = -1;
    for(int x = pixels.left(); x <= pixels.right(); ++x)
      for(int y = pixels.top(); y <= pixels.bottom(); ++y)
        if(inked(x, y)) {
          first = first < 0 ? x : first;
          last = x;
          break;
        }
    ASSERT_GE(first, 0) << "text is drawn";
    QFontMetricsF const metrics(list.outlineView()->font());
    int const band = int(metrics.horizontalAdvance(QChar(0x2026)) * ratio * 0.8);
    auto const ink_height = [&](int from, int to) {
      int top = pixels.bottom(), bottom = pixels.top();
      for(int x = from; x <= to; ++x)
        for(int y = pixels.top(); y <= pixels.bottom(); ++y)
          if(inked(x, y)) {
            top = std::min(top, y);
            bottom = std::max(bottom, y);
          }
      return bottom >= top ? bottom - top + 1 : 0;
    };
    double const dots = metrics.height() * ratio * 0.3;
    int const left_height = ink_height(first, first + band);
    int const right_height = ink_height(last - band, last);
    if(entry.ellipsis_left) {
      EXPECT_LT(left_height, dots) << "the ellipsis at the left end";
      EXPECT_GT(right_height, dots) << "the first word at the right end";
    } else {
      EXPECT_GT(left_height, dots) << "the first word at the left end";
      EXPECT_LT(right_height, dots) << "the ellipsis at the right end";
    }
    EXPECT_LT(first - pixels.left(), int(12 * ratio)) << "aligned to the left of its column";
  }
}

TEST_F(MessageList, ASendersMarkupIsShownAsTextInTheToolTip)
{
  std::string const subject = "<h1><font color=red>URGENT</font></h1><img src=\"file:///etc/hostname\">";
  int32_t const id = add_with_headers("Subject: " + subject + "\n");
  KsMessageList list;
  list.setMessageIDs({ id });
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "subject" } } });
  show(list);
  QModelIndex const cell = list.model()->index(list.model()->rowOfID(id), list.model()->columnOfIdentifier(QStringLiteral("subject")));
  EXPECT_EQ(list.model()->data(cell, Qt::DisplayRole).toString().toStdString(), subject);
  QTextDocument tip;
  tip.setHtml(list.model()->data(cell, Qt::ToolTipRole).toString());
  EXPECT_EQ(vez::toolkit::unbroken_text(tip.toPlainText()).toStdString(), subject);
}

} // namespace ks::test
