// The list shown threaded, offscreen: navigation over fixed thread shapes
// (one table: flat and threaded, collapsed and expanded, unread messages at
// both ends), the disclosure and the depth of rows, expanding by click and
// keys, and unread rows in bold as their read state changes.
#include "list_fixture.h"
#include "../qt_harness.h"

#include <message_list/message_list_navigation.h>
#include <model/message.h>
#include <model/query_text.h>
#include <model/threading.h>
#include <model/viewer_queries.h>

#include <query/complete_threading.h>
#include <store/database.h>

#include <foundation/plist.h>
#include <foundation/user_defaults.h>

#include <QtTest/QSignalSpy>
#include <QtWidgets/QHeaderView>
#include <QtTest/QTest>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>

namespace ks::test {
namespace {

using testing::ElementsAre;

// A burst over the sorted ids `present`: up to six of the others arrive and
// up to four of them leave, each list sorted.
void random_burst(std::vector<int32_t> const& everything, std::vector<int32_t> const& present, std::mt19937& random,
  std::vector<int32_t>& arriving, std::vector<int32_t>& leaving)
{
  arriving.clear();
  std::set_difference(everything.begin(), everything.end(), present.begin(), present.end(), std::back_inserter(arriving));
  leaving = present;
  std::shuffle(arriving.begin(), arriving.end(), random);
  std::shuffle(leaving.begin(), leaving.end(), random);
  arriving.resize(std::min(arriving.size(), size_t(random() % 7)));
  leaving.resize(std::min(leaving.size(), size_t(random() % 5)));
  std::sort(arriving.begin(), arriving.end());
  std::sort(leaving.begin(), leaving.end());
}

class ThreadedList : public list_test_t {
protected:
  void SetUp() override { ++run(); }
  static int& run()
  {
    static int n = 0;
    return n;
  }
  // A message answering `parent` (a name given before, or none), sorted by
  // `order`.
  int32_t add(std::string const& name, std::string const& parent, int order, bool unread)
  {
    auto const mid = [](std::string const& n) { return "<" + n + "." + std::to_string(run()) + "@threaded.example>"; };
    std::string text = "From: anna@example.com\nSubject: Thread " + name + "\nMessage-ID: " + mid(name) + "\nX-Order: " +
      std::to_string(order) + "\nDate: Mon, 1 Jun 2026 10:" + std::to_string(10 + order) + ":00 +0000\n";
    if(!parent.empty())
      text += "In-Reply-To: " + mid(parent) + "\nReferences: " + mid(parent) + "\n";
    int32_t const id = add_message(text + "\nHello.\n", unread ? "\\Answered" : "\\Seen");
    ids[name] = id;
    names[id] = name;
    return id;
  }
  // a (unread) with replies a1 and a2, a2 answered by a2x (unread); b
  // alone; c with its reply c1 (unread). Display order a, a1, a2, a2x, b,
  // c, c1: unread messages first, in the middle and last.
  void shapes()
  {
    add("a", "", 1, true);
    add("a1", "a", 2, false);
    add("a2", "a", 3, false);
    add("a2x", "a2", 4, true);
    add("b", "", 5, false);
    add("c", "", 7, false);
    add("c1", "c", 8, true);
  }
  void show(KsMessageList& list, QString const& type)
  {
    list.setThreadingType(type);
    list.model()->setSortDescriptors({ { QStringLiteral("x-order"), true, KsSortComparison::integers } });
    std::vector<int32_t> all;
    for(auto const& [name, id] : ids)
      all.push_back(id);
    list.setMessageIDs(all);
    list.outlineView()->resize(640, 260);
    list.outlineView()->show();
    QApplication::processEvents();
  }
  std::vector<std::string> rows(KsMessageList& list)
  {
    std::vector<std::string> shown;
    for(int32_t const id : list.model()->messageIDs())
      shown.push_back(names[id]);
    return shown;
  }
  // The rows with their depths.
  std::vector<std::pair<std::string, int>> outline(KsMessageList& list)
  {
    std::vector<std::pair<std::string, int>> shown;
    for(int row = 0; row < list.model()->rowCount(); ++row)
      shown.emplace_back(names[list.model()->idAtRow(row)], list.model()->depthAtRow(row));
    return shown;
  }
  // The rows as the threading answers them one call at a time (each row's
  // children counted and read, each parent asked whether it is open),
  // named, with their depths.
  std::vector<std::pair<std::string, int>> answered(KsThreading& threading)
  {
    std::vector<std::pair<std::string, int>> shown;
    std::function<void(int32_t, int)> const below = [&](int32_t parent, int depth) {
      for(size_t index = 0; index < threading.numberOfChildren(parent); ++index) {
        int32_t const id = threading.childAtIndex(index, parent);
        shown.emplace_back(names[id], depth);
        if(threading.isExpanded(id))
          below(id, depth + 1);
      }
    };
    below(0, 0);
    return shown;
  }
  void set_read(int32_t id, bool read)
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(id, "#flags", read ? "\\Seen" : "\\Answered");
  }

  std::map<std::string, int32_t> ids;
  std::map<int32_t, std::string> names;
};

TEST_F(ThreadedList, NavigationOverThreadShapes)
{
  shapes();
  enum class mode_t { flat, collapsed, expanded };
  struct case_t {
    mode_t mode;
    char const* from; // "" for nothing selected
    KsListMove move;
    char const* to;   // "" for no move
  };
  using M = KsListMove;
  case_t const cases[] = {
    // Nothing selected: the first row forward, the last top-level row back,
    // whatever they are.
    { mode_t::collapsed, "", M::nextMessage, "a" },
    { mode_t::collapsed, "", M::previousMessage, "c" },
    { mode_t::collapsed, "", M::nextUnread, "a" },
    { mode_t::flat, "", M::previousMessage, "c1" },
    // Message moves go into collapsed threads, row moves over visible rows.
    { mode_t::collapsed, "a", M::nextMessage, "a1" },
    { mode_t::collapsed, "a", M::nextRow, "b" },
    { mode_t::collapsed, "b", M::previousMessage, "a" },
    { mode_t::collapsed, "b", M::previousRow, "a" },
    { mode_t::expanded, "a", M::nextRow, "a1" },
    { mode_t::expanded, "a2x", M::nextRow, "b" },
    { mode_t::expanded, "b", M::previousMessage, "a2x" },
    { mode_t::expanded, "c1", M::previousRow, "c" },
    { mode_t::flat, "a", M::nextMessage, "a1" },
    { mode_t::flat, "c", M::previousMessage, "b" },
    // The ends: no wrap-around.
    { mode_t::collapsed, "c1", M::nextMessage, "" },
    { mode_t::expanded, "a", M::previousMessage, "" },
    { mode_t::flat, "c1", M::nextMessage, "" },
    // Thread roots; none in a flat list.
    { mode_t::collapsed, "a", M::nextThread, "b" },
    { mode_t::expanded, "a2", M::nextThread, "b" },
    { mode_t::collapsed, "c", M::nextThread, "" },
    { mode_t::collapsed, "c", M::previousThread, "b" },
    { mode_t::expanded, "c1", M::previousThread, "c" },
    { mode_t::flat, "a", M::nextThread, "" },
    { mode_t::flat, "c", M::previousThread, "" },
    // Unread: the first and the last message, hidden or not.
    { mode_t::collapsed, "b", M::nextUnread, "c1" },
    { mode_t::collapsed, "c1", M::nextUnread, "" },
    { mode_t::collapsed, "a1", M::previousUnread, "a" },
    { mode_t::collapsed, "a", M::previousUnread, "" },
    { mode_t::collapsed, "b", M::previousUnread, "a2x" },
    { mode_t::expanded, "a", M::nextUnread, "a2x" },
    { mode_t::flat, "a2x", M::nextUnread, "c1" },
    { mode_t::flat, "c1", M::previousUnread, "a2x" },
    // Ends of the list and of a thread.
    { mode_t::collapsed, "b", M::firstRow, "a" },
    { mode_t::collapsed, "b", M::lastRow, "c" },
    { mode_t::collapsed, "b", M::lastMessage, "c1" },
    { mode_t::flat, "a", M::lastRow, "c1" },
    { mode_t::collapsed, "a2x", M::rootOfThread, "a" },
    { mode_t::collapsed, "a", M::rootOfThread, "" },
    { mode_t::collapsed, "a", M::lastOfThread, "a2x" },
    { mode_t::collapsed, "b", M::lastOfThread, "" },
  };
  for(case_t const& c : cases) {
    std::string const what = std::string(c.mode == mode_t::flat ? "flat" : c.mode == mode_t::collapsed ? "collapsed" : "expanded") +
      " from '" + c.from + "' move " + std::to_string(int(c.move));
    KsMessageList list;
    show(list, c.mode == mode_t::flat ? KsThreading::flatThreading() : KsThreading::referenceThreading());
    if(c.mode == mode_t::expanded)
      list.setAllExpanded(true);
    id_set_t selected;
    if(*c.from)
      selected = { ids[c.from] };
    KsMessageListNavigation::selection_t selection;
    selection.selected = [&] { return selected; };
    selection.select = [&](id_set_t const& chosen) {
      list.expandParentsOf(chosen);
      selected = chosen;
    };
    KsMessageListNavigation navigation(list, selection);
    bool const moved = navigation.move(c.move);
    if(!*c.to) {
      EXPECT_FALSE(moved) << what;
      EXPECT_EQ(selected, *c.from ? id_set_t{ ids[c.from] } : id_set_t()) << what << ": the selection stays";
      continue;
    }
    ASSERT_TRUE(moved) << what;
    EXPECT_EQ(selected, id_set_t{ ids[c.to] }) << what << " selected " << (selected.empty() ? 0 : selected.front());
    // What is selected is shown: the threads above it opened.
    EXPECT_GE(list.model()->rowOfID(ids[c.to]), 0) << what;
  }
  // Towards newer mail whatever the sort direction, and back to the
  // nearest unread thread. Descending, the rows read c, c1, b, a, a2, a2x,
  // a1 with every thread open.
  struct newer_case_t {
    mode_t mode;
    bool descending;
    char const* from;
    KsListMove move;
    char const* to;
  };
  newer_case_t const newer[] = {
    { mode_t::collapsed, false, "a", M::newerMessage, "a1" },
    { mode_t::collapsed, false, "c1", M::newerMessage, "" },
    { mode_t::flat, false, "b", M::newerMessage, "c" },
    // The last reply of an open thread: the root of the thread above.
    { mode_t::expanded, true, "a1", M::newerMessage, "b" },
    // A reply followed by a reply: into it.
    { mode_t::expanded, true, "a2", M::newerMessage, "a2x" },
    // A closed thread's root opens, and its first reply is next.
    { mode_t::collapsed, true, "c", M::newerMessage, "c1" },
    // A root without replies: the thread above.
    { mode_t::collapsed, true, "b", M::newerMessage, "c" },
    { mode_t::collapsed, true, "c1", M::newerMessage, "" },
    { mode_t::collapsed, true, "", M::newerMessage, "a" },
    { mode_t::collapsed, false, "a2", M::newerUnread, "a2x" },
    { mode_t::expanded, true, "a2", M::newerUnread, "a" },
    { mode_t::expanded, true, "c", M::newerUnread, "" },
    // An unread reply's thread is entered at its unread root.
    { mode_t::collapsed, false, "b", M::previousUnreadThread, "a" },
    { mode_t::collapsed, false, "c1", M::previousUnreadThread, "a" },
    { mode_t::collapsed, false, "a", M::previousUnreadThread, "" },
    { mode_t::collapsed, false, "", M::previousUnreadThread, "" },
    { mode_t::flat, false, "c", M::previousUnreadThread, "a2x" },
  };
  for(newer_case_t const& c : newer) {
    std::string const what = std::string(c.mode == mode_t::flat ? "flat" : c.mode == mode_t::collapsed ? "collapsed" : "expanded") +
      (c.descending ? " descending" : " ascending") + " from '" + c.from + "' move " + std::to_string(int(c.move));
    KsMessageList list;
    show(list, c.mode == mode_t::flat ? KsThreading::flatThreading() : KsThreading::referenceThreading());
    if(c.descending)
      list.model()->setSortDescriptors({ { QStringLiteral("x-order"), false, KsSortComparison::integers } });
    if(c.mode == mode_t::expanded)
      list.setAllExpanded(true);
    if(c.descending && c.mode == mode_t::expanded)
      ASSERT_THAT(rows(list), ElementsAre("c", "c1", "b", "a", "a2", "a2x", "a1"));
    id_set_t selected;
    if(*c.from)
      selected = { ids[c.from] };
    KsMessageListNavigation navigation(list, { [&] { return selected; }, [&](id_set_t const& chosen) {
      list.expandParentsOf(chosen);
      selected = chosen;
    } });
    EXPECT_TRUE(navigation.canMove(c.move)) << what << ": always offered";
    bool const moved = navigation.move(c.move);
    if(!*c.to) {
      EXPECT_FALSE(moved) << what;
      EXPECT_EQ(selected, *c.from ? id_set_t{ ids[c.from] } : id_set_t()) << what;
      continue;
    }
    ASSERT_TRUE(moved) << what;
    EXPECT_EQ(selected, id_set_t{ ids[c.to] }) << what << " selected " << (selected.empty() ? 0 : selected.front());
    EXPECT_GE(list.model()->rowOfID(ids[c.to]), 0) << what;
  }
  // A read root: its thread is entered at its first unread message.
  {
    set_read(ids["a"], true);
    KsMessageList list;
    show(list, KsThreading::referenceThreading());
    id_set_t selected{ ids["b"] };
    KsMessageListNavigation navigation(list, { [&] { return selected; }, [&](id_set_t const& chosen) { selected = chosen; } });
    EXPECT_TRUE(navigation.move(KsListMove::previousUnreadThread));
    EXPECT_EQ(selected, id_set_t{ ids["a2x"] });
    set_read(ids["a"], false);
  }

  // Thread moves are not offered in a flat list; row moves always are.
  KsMessageList flat;
  show(flat, KsThreading::flatThreading());
  id_set_t none;
  KsMessageListNavigation navigation(flat, { [&] { return id_set_t{ ids["a"] }; }, [&](id_set_t const& chosen) { none = chosen; } });
  EXPECT_FALSE(navigation.canMove(KsListMove::nextThread));
  EXPECT_TRUE(navigation.canMove(KsListMove::nextRow));
  EXPECT_TRUE(navigation.canMove(KsListMove::nextMessage));
  EXPECT_EQ(navigation.threadOfSelection(), (id_set_t{ ids["a"], ids["a1"], ids["a2"], ids["a2x"] }));
}

TEST_F(ThreadedList, DisclosureDepthAndKeysOpenAndCloseThreads)
{
  shapes();
  KsMessageList list;
  show(list, KsThreading::referenceThreading());
  KsMessageListModel* const model = list.model();
  EXPECT_THAT(rows(list), ElementsAre("a", "b", "c"));
  // The thread count column counts the thread in this list.
  KsMessageTableColumn const* const count = model->columnAt(model->columnOfIdentifier(QStringLiteral("threadCount")));
  ASSERT_TRUE(count);
  std::vector<KsCellValue> const values = list.cellDelegate()->valuesForCell(0, *count, false);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front().text, "4");
  EXPECT_FALSE(list.disclosureRect(0).isEmpty());
  EXPECT_EQ(model->index(0, 0).data(Qt::AccessibleDescriptionRole).toString(), "Collapsed thread of 4 messages");
  EXPECT_FALSE(model->index(1, 0).data(Qt::AccessibleDescriptionRole).isValid());
  EXPECT_TRUE(list.disclosureRect(1).isEmpty()) << "a message without replies has no disclosure";

  // A click on the disclosure opens the thread one level, another closes it.
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QTest::mouseClick(list.outlineView()->viewport(), Qt::LeftButton, {}, list.disclosureRect(0).center());
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "b", "c"));
  EXPECT_EQ(resets.count(), 0) << "rows are inserted, nothing else moves";
  EXPECT_EQ(model->depthAtRow(2), 1);
  EXPECT_EQ(model->indentAtRow(0), KsMessageListModel::disclosureWidth);
  EXPECT_EQ(model->indentAtRow(2), KsMessageListModel::disclosureWidth + KsMessageListModel::indentPerLevel);
  // The reply's own disclosure sits one level in.
  EXPECT_EQ(list.disclosureRect(2).left() - list.disclosureRect(0).left(), KsMessageListModel::indentPerLevel);
  QTest::mouseClick(list.outlineView()->viewport(), Qt::LeftButton, {}, list.disclosureRect(2).center());
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "c"));
  QTest::mouseClick(list.outlineView()->viewport(), Qt::LeftButton, {}, list.disclosureRect(0).center());
  EXPECT_THAT(rows(list), ElementsAre("a", "b", "c"));
  // A click beside the disclosure selects and opens nothing.
  QTest::mouseClick(list.outlineView()->viewport(), Qt::LeftButton, {}, list.outlineView()->visualRect(model->index(2, 1)).center());
  EXPECT_THAT(rows(list), ElementsAre("a", "b", "c"));
  EXPECT_EQ(list.outlineView()->currentIndex().row(), 2);

  // Right opens the current row, Left closes it; Left on a reply goes to
  // the message it answers. Alt opens and closes every thread.
  list.outlineView()->setFocus();
  list.outlineView()->setCurrentIndex(model->index(0, 0));
  QTest::keyClick(list.outlineView(), Qt::Key_Right);
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "c")) << "a2 stayed open from before";
  list.outlineView()->setCurrentIndex(model->index(1, 0));
  QTest::keyClick(list.outlineView(), Qt::Key_Left);
  EXPECT_EQ(list.outlineView()->currentIndex().row(), 0);
  QTest::keyClick(list.outlineView(), Qt::Key_Left);
  EXPECT_THAT(rows(list), ElementsAre("a", "b", "c"));
  QTest::keyClick(list.outlineView(), Qt::Key_Right, Qt::AltModifier);
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "c", "c1"));
  // The rows opened by Right are still fading in: the picture waits for them.
  EXPECT_TRUE(pump_both([&] { return !list.outlineView()->isAnimatingRows(); }));
  grab(*list.outlineView(), "list-threaded");
  QTest::keyClick(list.outlineView(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_THAT(rows(list), ElementsAre("a", "b", "c"));

  // A reload keeps the threads the user opened; a new arrival in a
  // collapsed thread leaves it closed.
  model->setRowExpanded(0, true);
  int32_t const late = add("a3", "a", 6, false);
  std::vector<int32_t> all;
  for(auto const& [name, id] : ids)
    all.push_back(id);
  list.setMessageIDs(all);
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a3", "b", "c"));
  EXPECT_GE(model->rowOfID(late), 0);

  // Flat: every message a top-level row, no indentation, no disclosure.
  list.setThreadingType(KsThreading::flatThreading());
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "a3", "c", "c1"));
  for(int row = 0; row < model->rowCount(); ++row) {
    EXPECT_EQ(model->indentAtRow(row), 0);
    EXPECT_TRUE(list.disclosureRect(row).isEmpty());
  }
  grab(*list.outlineView(), "list-flat");
}

// A selected thread's disclosure arrow is drawn in the selected text's
// colour, as the row's text is: it kept the plain text colour, dark grey on
// the light palette's blue highlight, where it could hardly be seen.
TEST_F(ThreadedList, ASelectedRowsDisclosureTakesTheSelectedTextColour)
{
  shapes();
  KsMessageList list;
  QPalette light;
  for(QPalette::ColorGroup const group : { QPalette::Active, QPalette::Inactive }) {
    light.setColor(group, QPalette::Base, Qt::white);
    light.setColor(group, QPalette::Window, QColor(239, 239, 239));
    for(QPalette::ColorRole const role : { QPalette::Text, QPalette::WindowText, QPalette::ButtonText })
      light.setColor(group, role, Qt::black);
    light.setColor(group, QPalette::Highlight, QColor(48, 140, 198));
    light.setColor(group, QPalette::HighlightedText, Qt::white);
  }
  list.outlineView()->setPalette(light);
  show(list, KsThreading::referenceThreading());
  list.setAllExpanded(false);
  ASSERT_THAT(rows(list), ElementsAre("a", "b", "c"));
  ASSERT_TRUE(list.model()->rowHasChildren(0));
  list.outlineView()->selectionModel()->select(list.model()->index(0, 0),
    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QApplication::processEvents();
  QPixmap const picture = list.outlineView()->viewport()->grab();
  QImage const image = picture.toImage();
  QRect const arrow = list.disclosureRect(0);
  ASSERT_TRUE(arrow.isValid());
  // The pixel of the arrow that stands out most from the highlight.
  int const highlight = qGray(light.color(QPalette::Highlight).rgb());
  int farthest = highlight;
  qreal const ratio = picture.devicePixelRatio();
  for(int y = int(arrow.top() * ratio); y <= int(arrow.bottom() * ratio); ++y)
    for(int x = int(arrow.left() * ratio); x <= int(arrow.right() * ratio); ++x)
      if(image.rect().contains(x, y) && std::abs(qGray(image.pixel(x, y)) - highlight) > std::abs(farthest - highlight))
        farthest = qGray(image.pixel(x, y));
  EXPECT_NE(farthest, highlight) << "an arrow is drawn";
  EXPECT_GT(farthest, highlight) << "lighter than the highlight, as the white text is";
}

TEST_F(ThreadedList, ADeepReplyKeepsHalfItsColumnForItsText)
{
  // A reply chain 60 deep, as a long argument on a mailing list gets: each
  // level is indented, but never so far that the subject leaves its cell.
  add("d0", "", 1, false);
  for(int level = 1; level < 60; ++level)
    add("d" + std::to_string(level), "d" + std::to_string(level - 1), level + 1, false);
  KsMessageList list;
  show(list, KsThreading::referenceThreading());
  KsMessageListModel* const model = list.model();
  list.setRowExpanded(0, true, true);
  ASSERT_EQ(model->rowCount(), 60);
  int const column = std::max(0, list.outlineView()->treePosition());
  int const width = list.outlineView()->visualRect(model->index(0, column)).width();
  ASSERT_GT(width, 100);
  // Shallow rows are indented level by level as before.
  EXPECT_EQ(model->indentAtRow(1, width), KsMessageListModel::disclosureWidth + KsMessageListModel::indentPerLevel);
  EXPECT_EQ(list.disclosureRect(2).left() - list.disclosureRect(1).left(), KsMessageListModel::indentPerLevel);
  for(int row = 0; row < model->rowCount(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_LE(model->indentAtRow(row, width), width / 2);
    EXPECT_GE(model->indentAtRow(row, width), model->indentAtRow(std::max(0, row - 1), width));
    QRect const cell = list.outlineView()->visualRect(model->index(row, column));
    if(row + 1 < model->rowCount()) {
      QRect const arrow = list.disclosureRect(row);
      EXPECT_TRUE(cell.contains(arrow)) << "the arrow stays in its cell, where a click reaches it";
    }
  }
  list.outlineView()->scrollToBottom();
  EXPECT_TRUE(pump_both([&] { return !list.outlineView()->isAnimatingRows(); }));
  grab(*list.outlineView(), "list-deep-chain");
  // The deepest row's arrow still closes its part of the thread.
  QTest::mouseClick(list.outlineView()->viewport(), Qt::LeftButton, {}, list.disclosureRect(58).center());
  EXPECT_EQ(model->rowCount(), 59);
}

TEST_F(ThreadedList, AThreadOpensByItselfWhenAsked)
{
  shapes();
  vez::defaults::set("KsAutomaticallyExpandThreadsEnabled", true);
  KsMessageList list;
  list.setAutomaticallyExpandThreads(true);
  QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
  show(list, KsThreading::referenceThreading());
  // A fresh list: every thread open, built in one go.
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "c", "c1"));
  list.setAllExpanded(false);
  // A message arriving in a closed thread opens it down to the message.
  add("a2y", "a2", 9, true);
  std::vector<int32_t> all;
  for(auto const& [name, id] : ids)
    all.push_back(id);
  resets.clear();
  list.setMessageIDs(all);
  EXPECT_EQ(resets.count(), 1);
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "a2y", "b", "c"));
  vez::defaults::remove("KsAutomaticallyExpandThreadsEnabled");
}

TEST_F(ThreadedList, UnreadRowsAreBoldAndFollowTheReadStateLive)
{
  shapes();
  KsMessageList list;
  show(list, KsThreading::referenceThreading());
  EXPECT_FALSE(list.rowStyle(*message(ids["a"])).bold) << "off by default";
  list.setShowUnreadMessagesInBold(true);
  // a is unread; b is read; c is read but its collapsed thread holds an
  // unread reply.
  EXPECT_TRUE(list.rowStyle(*message(ids["a"])).bold);
  EXPECT_FALSE(list.rowStyle(*message(ids["b"])).bold);
  EXPECT_TRUE(list.rowStyle(*message(ids["c"])).bold);
  list.outlineView()->grab();

  // The reply is read elsewhere: the row of its collapsed thread is redrawn
  // plain, without a reload.
  QSignalSpy redraws(list.model(), &QAbstractItemModel::dataChanged);
  QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
  set_read(ids["c1"], true);
  pump_both([&] { return redraws.count() > 0; }, std::chrono::seconds(2));
  std::set<int> redrawn;
  for(QList<QVariant> const& signal : redraws)
    redrawn.insert(signal.at(0).toModelIndex().row());
  EXPECT_TRUE(redrawn.count(list.model()->rowOfID(ids["c"]))) << "the thread's row";
  EXPECT_EQ(resets.count(), 0);
  EXPECT_FALSE(list.rowStyle(*message(ids["c"])).bold);

  // Back and forth on an open thread's row: bold, plain, bold.
  list.setAllExpanded(true);
  for(bool const read : { true, false }) {
    redraws.clear();
    set_read(ids["a"], read);
    pump_both([&] { return redraws.count() > 0; }, std::chrono::seconds(2));
    ASSERT_GE(redraws.count(), 1) << "read " << read;
    EXPECT_EQ(redraws.front().at(0).toModelIndex().row(), list.model()->rowOfID(ids["a"]));
    // The row painted last is painted again from the new state.
    EXPECT_EQ(list.rowStyle(*message(ids["a"])).bold, !read);
  }
  grab(*list.outlineView(), "list-threaded-bold");
  // Off again: nothing bold, and read changes are no longer followed.
  list.setShowUnreadMessagesInBold(false);
  EXPECT_FALSE(list.rowStyle(*message(ids["a"])).bold);
  // The user's setting switches it on and off.
  vez::defaults::set("KsMessagesOutlineShowUnreadMessagesInBold", true);
  EXPECT_TRUE(pump_both([&] { return list.showUnreadMessagesInBold(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(list.rowStyle(*message(ids["a"])).bold);
  vez::defaults::remove("KsMessagesOutlineShowUnreadMessagesInBold");
  EXPECT_TRUE(pump_both([&] { return !list.showUnreadMessagesInBold(); }, std::chrono::seconds(2)));
}

TEST_F(ThreadedList, ExpandingGivenMessagesOpensTheirParentsAndLeavesTheRest)
{
  shapes();
  KsMessageList list;
  show(list, KsThreading::referenceThreading());
  list.expandMessages({ ids["a2"], ids["b"] });
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "c"));
  EXPECT_THAT(list.threading()->expandedMsgIDs(), ElementsAre(ids["a"], ids["a2"]));
}

// A selection of replies hidden in many closed threads (Select All over
// closed threads, an undone deletion) shows them as the threads opened one
// by one would, in one rebuild of the rows: opening each thread on its own
// looked its row up, moved every row below it and told the viewer, which
// went over the whole selection again each time (half a second at 5,000
// messages, minutes at 100,000).
TEST_F(ThreadedList, RepliesHiddenInManyClosedThreadsShowInOneRebuild)
{
  // Thread t<i>: its root, a reply, and for every third a reply to that.
  int const threads = 60;
  for(int i = 0; i < threads; ++i) {
    std::string const root = "t" + std::to_string(i);
    add(root, "", 3 * i, false);
    add(root + "r", root, 3 * i + 1, false);
    if(i % 3 == 0)
      add(root + "rr", root + "r", 3 * i + 2, false);
  }
  struct case_t {
    char const* what;
    std::function<bool(int)> chosen;
  } const cases[] = {
    { "the deepest reply of every other thread", [](int i) { return i % 2 == 0; } },
    { "the deepest reply of every thread", [](int) { return true; } },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    KsMessageList list;
    show(list, KsThreading::referenceThreading());
    list.setAllExpanded(false);
    id_set_t hidden;
    std::vector<std::pair<std::string, int>> expected;
    for(int i = 0; i < threads; ++i) {
      std::string const root = "t" + std::to_string(i);
      expected.emplace_back(root, 0);
      if(!c.chosen(i))
        continue;
      expected.emplace_back(root + "r", 1);
      if(i % 3 == 0)
        expected.emplace_back(root + "rr", 2);
      hidden.insert(ids[i % 3 == 0 ? root + "rr" : root + "r"]);
    }
    QSignalSpy expansions(list.model(), &KsMessageListModel::expansionChanged);
    QSignalSpy inserts(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    list.expandParentsOf(hidden);
    EXPECT_EQ(outline(list), expected);
    EXPECT_EQ(answered(*list.threading()), expected) << "the threading agrees with the rows";
    for(int32_t const id : hidden)
      EXPECT_GE(list.model()->rowOfID(id), 0);
    EXPECT_EQ(expansions.count(), 1) << "the viewer hears of the opened threads once";
    EXPECT_EQ(inserts.count() + resets.count(), 1) << "the rows are rebuilt once";
    // Nothing left to open: nothing changes.
    list.expandParentsOf(hidden);
    EXPECT_EQ(expansions.count(), 1);
    EXPECT_EQ(outline(list), expected);
  }
}

TEST_F(ThreadedList, AMatchAskedOfAThreadLooksAtItsHiddenReplies)
{
  shapes();
  // One column asks whether the message or any reply below it is unread,
  // one whether the message itself is.
  std::string const user = support() + "Resources/KsMessageListView/threadmatch.plist";
  auto const column = [](char const* title, bool recursively) {
    return plist::dictionary_t{ { "title", title }, { "matchQueries", plist::dictionary_t{ { "unseen", "#flags.flag !=[x] '\\Seen'" } } },
      { "formatting", plist::dictionary_t{ { "matchQuery", "unseen" }, { "recursively", recursively }, { "formatString", "unread" } } } };
  };
  std::filesystem::create_directories(support() + "Resources/KsMessageListView");
  plist::save(user, plist::dictionary_t{ { "columns", plist::dictionary_t{ { "thread", column("Thread", true) }, { "own", column("Own", false) } } },
    { "defaultColumns", plist::array_t{ "thread", "own" } } }, plist::plist_format_xml);
  KsMessageList list(QStringLiteral("threadmatch"), QStringLiteral("threadmatch"));
  show(list, KsThreading::referenceThreading());
  KsMessageListModel* const model = list.model();
  auto const text = [&](char const* name, char const* identifier) {
    KsMessageTableColumn const* c = model->columnAt(model->columnOfIdentifier(QString::fromLatin1(identifier)));
    std::vector<KsCellValue> const values = list.cellDelegate()->valuesForCell(model->rowOfID(ids[name]), *c, false);
    return values.empty() ? std::string() : values.front().text.toStdString();
  };
  // c is read; its collapsed thread hides the unread c1, which no list has
  // shown: asking about the thread brings c1 into the evaluation.
  ASSERT_TRUE(pump_both([&] {
    list.outlineView()->viewport()->repaint();
    return text("c", "thread") == "unread";
  }, std::chrono::seconds(3)));
  EXPECT_EQ(text("c", "own"), "");
  EXPECT_EQ(text("b", "thread"), "");
  EXPECT_EQ(text("a", "own"), "unread");
  // The reply read elsewhere: the thread's row no longer matches.
  set_read(ids["c1"], true);
  EXPECT_TRUE(pump_both([&] { return text("c", "thread").empty(); }, std::chrono::seconds(3)));
  set_read(ids["c1"], false);
  std::filesystem::remove(user);
}

// Rows opened below a thread fade in, unless the viewer says no or more
// than 20 rows come at once.
TEST_F(ThreadedList, OpenedRowsAnimateOnlyWhenAllowedAndFew)
{
  shapes();
  // d0 with 21 replies.
  for(int i = 0; i < 22; ++i)
    add("d" + std::to_string(i), i ? "d0" : "", 20 + i, false);
  KsMessageList list;
  show(list, KsThreading::referenceThreading());
  bool disabled = false;
  list.outlineView()->setAnimationDisabledHandler([&] { return disabled; });
  struct case_t {
    char const* root;
    bool disabled;
    bool animates;
  };
  for(case_t const& c : { case_t{ "a", false, true }, case_t{ "a", true, false }, case_t{ "d0", false, false } }) {
    SCOPED_TRACE(std::string(c.root) + (c.disabled ? " disabled" : ""));
    disabled = c.disabled;
    int const row = list.model()->rowOfID(ids[c.root]);
    list.setRowExpanded(row, true);
    EXPECT_EQ(list.outlineView()->isAnimatingRows(), c.animates);
    // The fade ends by itself.
    EXPECT_TRUE(pump_both([&] { return !list.outlineView()->isAnimatingRows(); }, std::chrono::seconds(2)));
    list.setRowExpanded(row, false);
  }
}

// Mail without a Message-ID, with empty or repeated ones, and replies to
// such mail: the list threads and walks them like any other.
TEST_F(ThreadedList, MessagesWithoutOrWithRepeatedMessageIDsAreThreaded)
{
  std::string const date = "Date: Mon, 1 Jun 2026 11:00:00 +0000\n";
  std::string const tag = std::to_string(run());
  std::vector<int32_t> all;
  auto const keep = [&](std::string const& headers) {
    int32_t const id = add_message("From: anna@example.com\n" + headers + date + "\nHello.\n", "\\Seen");
    all.push_back(id);
    return id;
  };
  keep("Subject: no id\n");
  keep("Subject: no id either\nIn-Reply-To: <missing." + tag + "@nowhere.example>\n");
  keep("Subject: empty id\nMessage-ID:\n");
  keep("Subject: empty brackets\nMessage-ID: <>\n");
  keep("Subject: twice\nMessage-ID: <twice." + tag + "@example.com>\n");
  keep("Subject: twice again\nMessage-ID: <twice." + tag + "@example.com>\n");
  keep("Subject: reply to twice\nIn-Reply-To: <twice." + tag + "@example.com>\nReferences: <twice." + tag + "@example.com>\n");
  keep("Subject: reply without id\nReferences: <twice." + tag + "@example.com>\n");
  keep("Subject: its own parent\nMessage-ID: <self." + tag + "@example.com>\nIn-Reply-To: <self." + tag + "@example.com>\n");
  KsMessageList list;
  list.setThreadingType(KsThreading::referenceThreading());
  list.setMessageIDs(all);
  list.outlineView()->resize(640, 260);
  list.outlineView()->show();
  QApplication::processEvents();
  list.setAllExpanded(true);
  EXPECT_EQ(list.model()->rowCount(), int(all.size()));
  // Every message is reachable by walking forward.
  KsThreading& threading = *list.threading();
  std::set<int32_t> walked;
  for(int32_t id = threading.msgIDAfter(0, true, [](int32_t) { return true; }); id && walked.size() <= all.size();
      id = threading.msgIDAfter(id, true, [](int32_t) { return true; }))
    walked.insert(id);
  EXPECT_EQ(walked, std::set<int32_t>(all.begin(), all.end()));
  // Leaving and coming back, in pieces, keeps every row.
  list.setMessageIDs(std::vector<int32_t>(all.begin(), all.begin() + 4));
  list.setMessageIDs(all);
  list.setAllExpanded(true);
  EXPECT_EQ(list.model()->rowCount(), int(all.size()));
  list.setThreadingType(KsThreading::flatThreading());
  list.setThreadingType(KsThreading::referenceThreading());
  EXPECT_EQ(threading.numberOfMessages(), all.size());
}

// Bursts of arrivals and departures, fed as changes (as a live collection
// reports them) or now and then as the whole collection, with threads
// opened and closed between them, threads opening by themselves or not:
// the rows are always those of a list loaded afresh with the same messages
// and the same threads open, read in one pass they are what the threading
// answers row by row, and each burst costs one reload.
TEST_F(ThreadedList, AfterBurstsTheRowsAreThoseOfAFreshLoad)
{
  std::mt19937 random(20261218);
  std::vector<std::string> made;
  for(int i = 0; i < 40; ++i) {
    std::string parent;
    if(i > 0 && random() % 10 < 7)
      parent = made[random() % made.size()];
    made.push_back("m" + std::to_string(i));
    add(made.back(), parent, int(random() % 50), random() % 3 == 0);
  }
  std::vector<int32_t> everything;
  for(auto const& [name, id] : ids)
    everything.push_back(id);
  std::sort(everything.begin(), everything.end());
  KsSortDescriptor const byOrder{ QStringLiteral("x-order"), true, KsSortComparison::integers };

  for(bool const automatic : { false, true }) {
    KsMessageList list;
    list.setAutomaticallyExpandThreads(automatic);
    list.setThreadingType(KsThreading::referenceThreading());
    list.model()->setSortDescriptors({ byOrder });
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    std::vector<int32_t> present;
    int threaded = 0;
    for(int round = 0; round < 30; ++round) {
      std::vector<int32_t> arriving, leaving;
      random_burst(everything, present, random, arriving, leaving);
      std::vector<int32_t> next;
      std::set_difference(present.begin(), present.end(), leaving.begin(), leaving.end(), std::back_inserter(next));
      next.insert(next.end(), arriving.begin(), arriving.end());
      std::sort(next.begin(), next.end());
      resets.clear();
      if(round % 4 == 3) {
        std::vector<int32_t> whole = next;
        std::shuffle(whole.begin(), whole.end(), random);
        list.setMessageIDs(whole);
      } else {
        ASSERT_TRUE(list.changeMessageIDs(id_set_t(arriving.begin(), arriving.end()), id_set_t(leaving.begin(), leaving.end()), next.size()))
          << "round " << round;
      }
      EXPECT_EQ(resets.count(), 1) << "round " << round;
      ASSERT_EQ(outline(list), answered(*list.threading())) << "round " << round;
      present = next;
      if(automatic)
        for(int32_t const id : arriving)
          EXPECT_TRUE(list.threading()->isSelectable(id)) << "a thread opens down to its new message, round " << round;
      // The user opens or closes a thread now and then.
      if(list.model()->rowCount() > 0 && random() % 2 == 0) {
        int const row = int(random() % unsigned(list.model()->rowCount()));
        list.setRowExpanded(row, !list.model()->rowIsExpanded(row));
      }

      KsMessageList fresh;
      fresh.setThreadingType(KsThreading::referenceThreading());
      fresh.model()->setSortDescriptors({ byOrder });
      fresh.setMessageIDs(present);
      fresh.setExpandedMessages(list.threading()->expandedMsgIDs());
      ASSERT_EQ(outline(fresh), answered(*fresh.threading())) << "round " << round;
      ASSERT_EQ(outline(list), outline(fresh)) << "round " << round << (automatic ? ", threads opening by themselves" : "");
      ASSERT_EQ(list.threading()->expandedMsgIDs(), fresh.threading()->expandedMsgIDs()) << "only threads with replies stay open";
      std::vector<std::pair<std::string, int>> const rows = outline(list);
      threaded += std::any_of(rows.begin(), rows.end(), [](auto const& row) { return row.second > 0; });
    }
    EXPECT_GT(threaded, 10) << "the rows compared held open threads";
  }
}

// A change that does not fit the messages the list holds (a report missed
// or heard twice) is refused and leaves the rows as they were; a live
// collection's report is taken as a change, one reload.
TEST_F(ThreadedList, AChangeThatDoesNotFitIsRefusedAndALiveCollectionIsFollowed)
{
  shapes();
  std::vector<int32_t> shown;
  for(std::string const name : { "a", "a1", "a2", "a2x", "b", "c" })
    shown.push_back(ids[name]);
  KsMessageList list;
  list.setThreadingType(KsThreading::referenceThreading());
  list.model()->setSortDescriptors({ { QStringLiteral("x-order"), true, KsSortComparison::integers } });
  list.setMessageIDs(shown);
  list.setAllExpanded(true);
  std::vector<std::string> const before = rows(list);
  struct {
    char const* what;
    id_set_t added, removed;
    size_t count;
  } const cases[] = {
    { "an arrival held already", { ids["b"] }, {}, 7 },
    { "a departure not held", {}, { ids["c1"] }, 5 },
    { "a count that does not add up", { ids["c1"] }, {}, 8 },
    { "one message both ways", { ids["c1"] }, { ids["c1"] }, 6 },
  };
  for(auto const& c : cases) {
    EXPECT_FALSE(list.changeMessageIDs(c.added, c.removed, c.count)) << c.what;
    EXPECT_EQ(rows(list), before) << c.what;
  }
  ASSERT_TRUE(list.changeMessageIDs({ ids["c1"] }, { ids["b"] }, 6));
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "c"));

  // A set the program fills, as a live collection.
  KsQuery::Ref const collection = KsQuery::queryWithNameAndQueryString(QStringLiteral("BurstCollection"),
    KsQueryText::setReference(QStringLiteral("burst-collection-") + QString::number(run())));
  list.setCollection(collection);
  KsViewerQueries::setSetIDs(*collection, id_set_t(shown.begin(), shown.end()));
  ASSERT_TRUE(pump_both([&] { return list.threading()->numberOfMessages() == shown.size(); }));
  list.setAllExpanded(true);
  EXPECT_THAT(rows(list), ElementsAre("a", "a1", "a2", "a2x", "b", "c"));
  QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
  id_set_t changed(shown.begin(), shown.end());
  changed.erase(ids["a1"]);
  changed.insert(ids["c1"]);
  KsViewerQueries::setSetIDs(*collection, changed);
  ASSERT_TRUE(pump_both([&] { return list.threading()->numberOfMessages() == changed.size() && !list.threading()->contains(ids["a1"]); }));
  EXPECT_EQ(resets.count(), 1);
  EXPECT_THAT(rows(list), ElementsAre("a", "a2", "a2x", "b", "c"));
  EXPECT_TRUE(list.threading()->contains(ids["c1"]));
}

// While the store's threading loads in the background (a store just
// opened), a threaded list waits flat and no message has replies: the
// threads asked open meanwhile (by the setting, a command, a restored
// state, a selection) open when the threads come in, in the one reload
// that shows them.
TEST_F(ThreadedList, ThreadsAskedOpenWhileTheThreadsLoadOpenWhenTheyCome)
{
  shapes();
  size_t const threshold = complete_threading_t::background_threshold();
  complete_threading_t::set_background_threshold_for_testing(1);
  struct {
    char const* what;
    bool automatic;
    std::function<void(KsMessageList&)> ask;
    std::vector<std::string> rows;
  } const cases[] = {
    { "threads that open by themselves", true, nullptr, { "a", "a1", "a2", "a2x", "b", "c", "c1" } },
    { "every thread", false, [&](KsMessageList& list) { list.setAllExpanded(true); }, { "a", "a1", "a2", "a2x", "b", "c", "c1" } },
    { "every thread, then none", true, [&](KsMessageList& list) { list.setAllExpanded(false); }, { "a", "b", "c" } },
    { "restored open threads", false, [&](KsMessageList& list) { list.setExpandedMessages({ ids["c"] }); }, { "a", "b", "c", "c1" } },
    { "a thread below a closed one", false, [&](KsMessageList& list) { list.expandMessages({ ids["a2"] }); },
      { "a", "a1", "a2", "a2x", "b", "c" } },
    { "a selected reply", false, [&](KsMessageList& list) { list.expandParentsOf({ ids["a2x"] }); }, { "a", "a1", "a2", "a2x", "b", "c" } },
  };
  for(auto const& c : cases) {
    unload_store_threading();
    KsMessageList list;
    list.setAutomaticallyExpandThreads(c.automatic);
    list.setThreadingType(KsThreading::referenceThreading());
    list.model()->setSortDescriptors({ { QStringLiteral("x-order"), true, KsSortComparison::integers } });
    std::vector<int32_t> all;
    for(auto const& [name, id] : ids)
      all.push_back(id);
    list.setMessageIDs(all);
    ASSERT_TRUE(list.threading()->awaitsStoreThreading()) << c.what;
    EXPECT_EQ(list.model()->rowCount(), 7) << "flat while waiting: " << c.what;
    if(c.ask)
      c.ask(list);
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    list.outlineView()->resize(640, 260);
    list.outlineView()->show();
    ASSERT_TRUE(pump_both([&] { return !list.model()->isSorting(); }, std::chrono::seconds(10))) << c.what;
    EXPECT_EQ(rows(list), c.rows) << c.what;
    EXPECT_EQ(resets.count(), 1) << c.what;
  }
  complete_threading_t::set_background_threshold_for_testing(threshold);
}

// A flat list follows bursts of arrivals and departures, and changes of
// the sort key's values that move rows, by inserting and removing only the
// rows concerned: after each the rows are those of a list loaded afresh
// (each order both ways), the selected messages that stay in place stay
// selected, the threading's rows are never read again whole, and a burst
// costs at most one reset (none when its rows lie in a few runs).
TEST_F(ThreadedList, FlatRowsFollowBurstsAndMovesAsAFreshLoadShowsThem)
{
  std::mt19937 random(20261218);
  auto const subject = [&] { return "Topic " + std::to_string(random() % 9); };
  auto const sender = [&] { return "Sender " + std::to_string(random() % 5) + " <s@example.com>"; };
  std::vector<int32_t> everything;
  for(int i = 0; i < 70; ++i)
    everything.push_back(add_with_headers("From: " + sender() + "\nSubject: " + subject() + "\nDate: Mon, 1 Jun 2026 " +
      std::to_string(10 + random() % 9) + ":" + std::to_string(10 + random() % 50) + ":00 +0000"));
  std::sort(everything.begin(), everything.end());

  struct {
    char const* column;
    bool ascending;
    std::string moved; // the field whose changes move rows, if any
  } const orders[] = {
    { "subject", true, "subject" },
    { "subject", false, "subject" },
    { "from", true, "from" },
    { "from", false, "from" },
    { "date", true, "" },
    { "date", false, "" },
  };
  for(auto const& order : orders) {
    SCOPED_TRACE(std::string(order.column) + (order.ascending ? " ascending" : " descending"));
    KsMessageList list;
    list.setThreadingType(KsThreading::flatThreading());
    int const column = list.model()->columnOfIdentifier(QString::fromLatin1(order.column));
    ASSERT_GE(column, 0);
    std::optional<KsSortDescriptor> descriptor = list.model()->sortDescriptorForColumn(column);
    ASSERT_TRUE(descriptor);
    descriptor->ascending = order.ascending;
    list.model()->setSortDescriptors({ *descriptor });
    std::vector<int32_t> present;
    for(int32_t const id : everything)
      if(random() % 2)
        present.push_back(id);
    list.setMessageIDs(present);
    list.outlineView()->resize(640, 400);
    list.outlineView()->show();
    QApplication::processEvents();
    auto const fresh_rows = [&] {
      KsMessageList fresh;
      fresh.setThreadingType(KsThreading::flatThreading());
      fresh.model()->setSortDescriptors({ *descriptor });
      fresh.setMessageIDs(present);
      return fresh.model()->messageIDs();
    };
    ASSERT_EQ(list.model()->messageIDs(), fresh_rows());
    // The rows read in one pass are the threading's answers one by one.
    KsThreading& threading = *list.threading();
    std::vector<int32_t> answered;
    for(size_t index = 0; index < threading.numberOfChildren(0); ++index)
      answered.push_back(threading.childAtIndex(index, 0));
    ASSERT_EQ(list.model()->messageIDs(), answered);

    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(list.model(), &QAbstractItemModel::rowsRemoved);
    size_t const read = list.model()->rowsReadFromThreading();
    for(int round = 0; round < 24; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<int32_t> arriving, leaving, changing;
      bool const move = !order.moved.empty() && round % 3 == 2;
      if(move) {
        changing = present;
        std::shuffle(changing.begin(), changing.end(), random);
        changing.resize(std::min(changing.size(), size_t(1 + random() % 3)));
      } else {
        random_burst(everything, present, random, arriving, leaving);
      }
      // The user's selection: two rows whose messages neither leave nor move.
      std::set<int32_t> kept;
      for(int32_t const id : present)
        if(!std::binary_search(leaving.begin(), leaving.end(), id) && std::find(changing.begin(), changing.end(), id) == changing.end() &&
           kept.size() < 2 && random() % 8 == 0)
          kept.insert(id);
      std::vector<std::pair<int, int>> runs;
      for(int32_t const id : kept) {
        int const row = list.model()->rowOfID(id);
        runs.emplace_back(row, row);
      }
      std::sort(runs.begin(), runs.end());
      list.outlineView()->selectRowRuns(runs);

      resets.clear();
      inserted.clear();
      removed.clear();
      if(move) {
        {
          database::coalesce_t const scope(store(), "test");
          for(int32_t const id : changing)
            store().set_column_value(id, order.moved, order.moved == "from" ? sender() : subject() + " moved");
        }
        ASSERT_TRUE(pump_both([&] { return list.model()->messageIDs() == fresh_rows(); }))
          << "the changed rows move where a fresh load puts them";
      } else {
        std::vector<int32_t> next;
        std::set_difference(present.begin(), present.end(), leaving.begin(), leaving.end(), std::back_inserter(next));
        next.insert(next.end(), arriving.begin(), arriving.end());
        std::sort(next.begin(), next.end());
        ASSERT_TRUE(list.changeMessageIDs(id_set_t(arriving.begin(), arriving.end()), id_set_t(leaving.begin(), leaving.end()), next.size()));
        present = next;
        ASSERT_EQ(list.model()->messageIDs(), fresh_rows());
      }
      EXPECT_LE(resets.count(), 1);
      if(resets.count() == 0 && !move) {
        // Only the burst's rows were inserted and removed.
        int rowsIn = 0, rowsOut = 0;
        for(QList<QVariant> const& call : inserted)
          rowsIn += call.at(2).toInt() - call.at(1).toInt() + 1;
        for(QList<QVariant> const& call : removed)
          rowsOut += call.at(2).toInt() - call.at(1).toInt() + 1;
        EXPECT_EQ(rowsIn, int(arriving.size()));
        EXPECT_EQ(rowsOut, int(leaving.size()));
      }
      EXPECT_EQ(list.model()->rowsReadFromThreading(), read) << "no change reads every row again";
      if(resets.count() == 0) {
        std::set<int32_t> selected;
        for(auto const& [first, last] : list.outlineView()->selectedRowRuns())
          for(int row = first; row <= last; ++row)
            selected.insert(list.model()->idAtRow(row));
        EXPECT_EQ(selected, kept) << "the selected messages stay selected";
      }
      list.outlineView()->selectRowRuns({});
    }
  }
}

// A list opens with its threads ordered by their newest message. Clicking
// the date header reverses that order, and coming back to the date column
// from another one orders by the newest message again, not by the date of
// each thread's first message.
TEST_F(ThreadedList, TheDateHeaderOrdersThreadsByTheirNewestMessageBothWays)
{
  add("old", "", 1, false);   // 10:11, answered at 10:19
  add("mid", "", 5, false);   // 10:15
  add("late", "old", 9, false);
  KsMessageList list;
  list.setThreadingType(KsThreading::referenceThreading());
  // What a new list state holds: the column set's default key.
  list.model()->setSortDescriptors({ { QStringLiteral("#date-sent"), true, KsSortComparison::maximumValue } });
  list.setMessageIDs({ ids["old"], ids["mid"], ids["late"] });
  list.outlineView()->resize(640, 260);
  list.outlineView()->show();
  QApplication::processEvents();
  auto const threads = [&] {
    std::vector<std::string> shown;
    for(size_t index = 0; index < list.threading()->numberOfChildren(0); ++index)
      shown.push_back(names[list.threading()->childAtIndex(index, 0)]);
    return shown;
  };
  QHeaderView* header = list.outlineView()->header();
  auto const click = [&](char const* identifier) {
    int const column = list.model()->columnOfIdentifier(QString::fromLatin1(identifier));
    ASSERT_GE(column, 0);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(column) + 10, 5));
    QApplication::processEvents();
  };
  ASSERT_THAT(threads(), ElementsAre("mid", "old"));
  click("date");
  EXPECT_FALSE(list.model()->sortDescriptors().front().ascending);
  EXPECT_THAT(threads(), ElementsAre("old", "mid"));
  click("date");
  EXPECT_THAT(threads(), ElementsAre("mid", "old"));
  click("subject");
  EXPECT_THAT(threads(), ElementsAre("mid", "old"));
  click("date");
  EXPECT_TRUE(list.model()->sortDescriptors().front().ascending);
  EXPECT_THAT(threads(), ElementsAre("mid", "old"));
  click("date");
  EXPECT_THAT(threads(), ElementsAre("old", "mid"));
}

// Senders as real mail writes them: a name in quotes (with quotes inside),
// a bare name, an empty name, only an address, an encoded name in another
// script. The From column reads down in the order of what it shows, both
// ways, and an empty name shows the address.
TEST_F(ThreadedList, TheFromColumnOrdersSendersAsItShowsThem)
{
  struct {
    char const* from;
    char const* shown;
  } const senders[] = {
    { "\"Zed \\\"Z\\\" Zulu\" <zed@example.com>", "Zed \"Z\" Zulu" },
    { "Bob <bob@example.com>", "Bob" },
    { "\"\" <empty@example.com>", "empty@example.com" },
    { "<only@example.com>", "only@example.com" },
    { "anna@example.com", "anna@example.com" },
    { "=?utf-8?b?0JDQvdC90LA=?= <anna.ru@example.com>", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0" },
    { "\"Carl\" <carl@example.com>", "Carl" },
    { "\"dora\" <dora@example.com>", "dora" },
  };
  std::vector<int32_t> all;
  for(auto const& sender : senders)
    all.push_back(add_with_headers(std::string("From: ") + sender.from + "\nSubject: Senders\n"));
  for(char const* type : { "flat", "threaded" }) {
    for(bool const ascending : { true, false }) {
      SCOPED_TRACE(std::string(type) + (ascending ? " ascending" : " descending"));
      KsMessageList list;
      list.setThreadingType(std::string(type) == "flat" ? KsThreading::flatThreading() : KsThreading::referenceThreading());
      int const column = list.model()->columnOfIdentifier(QStringLiteral("from"));
      ASSERT_GE(column, 0);
      std::optional<KsSortDescriptor> descriptor = list.model()->sortDescriptorForColumn(column);
      ASSERT_TRUE(descriptor);
      descriptor->ascending = ascending;
      list.model()->setSortDescriptors({ *descriptor });
      list.setMessageIDs(all);
      std::vector<std::string> shown;
      for(int row = 0; row < list.model()->rowCount(); ++row)
        shown.push_back(list.model()->data(list.model()->index(row, column), Qt::DisplayRole).toString().toStdString());
      std::vector<std::string> expected;
      for(auto const& sender : senders)
        expected.push_back(sender.shown);
      std::sort(expected.begin(), expected.end(), [&](std::string const& a, std::string const& b) {
        int const c = QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive);
        return ascending ? c < 0 : c > 0;
      });
      EXPECT_EQ(shown, expected);
    }
  }
}

// Mail sent in one second, and many messages with one flag: reversing the
// sort turns the list round exactly, equal values included, flat and
// threaded, so the newest of a burst heads a newest-first list.
TEST_F(ThreadedList, TheOtherDirectionIsExactlyTheReverse)
{
  std::vector<int32_t> all;
  for(int i = 0; i < 40; ++i)
    all.push_back(add_with_headers("From: burst@example.com\nSubject: Burst " + std::to_string(i % 3) +
      "\nDate: Mon, 1 Jun 2026 " + (i % 4 ? "10:00:00" : "09:00:00") + " +0000\n", i % 5 ? "\\Seen" : "\\Seen \\Flagged"));
  for(char const* type : { "flat", "threaded" }) {
    for(char const* identifier : { "date", "flagged", "subject" }) {
      SCOPED_TRACE(std::string(type) + " " + identifier);
      std::vector<int32_t> orders[2];
      for(bool const up : { true, false }) {
        KsMessageList list;
        list.setThreadingType(std::string(type) == "flat" ? KsThreading::flatThreading() : KsThreading::referenceThreading());
        std::optional<KsSortDescriptor> descriptor = list.model()->sortDescriptorForColumn(list.model()->columnOfIdentifier(identifier));
        ASSERT_TRUE(descriptor);
        descriptor->ascending = up;
        list.model()->setSortDescriptors({ *descriptor });
        list.setMessageIDs(all);
        orders[up] = list.model()->messageIDs();
      }
      ASSERT_EQ(orders[1].size(), all.size());
      std::reverse(orders[0].begin(), orders[0].end());
      EXPECT_EQ(orders[1], orders[0]);
    }
  }
  // Newest first, the last of the burst comes first.
  KsMessageList list;
  list.setThreadingType(KsThreading::referenceThreading());
  list.model()->setSortDescriptors({ { QStringLiteral("#date-sent"), false, KsSortComparison::maximumValue } });
  list.setMessageIDs(all);
  EXPECT_EQ(list.model()->idAtRow(0), all.back());
}

// Subjects as replies and forwards write them, in several languages, with
// a list's tag, counted, repeated, blank. The Subject column orders by the
// subject without them, so a conversation stands together; equal subjects
// keep the order of their messages, turned round with the direction.
TEST_F(ThreadedList, TheSubjectColumnOrdersBySubjectsWithoutTheirPrefixes)
{
  struct {
    char const* subject;
    char const* body;
  } const subjects[] = {
    { "Re: Budget", "budget" },
    { "RE: apples", "apples" },
    { "Fwd: Zebra", "zebra" },
    { "AW: Cherry", "cherry" },
    { "SV: Dates", "dates" },
    { "Re[2]: Eggs", "eggs" },
    { "Re: Re: Fwd: Figs", "figs" },
    { "[list] Re: Grapes", "grapes" },
    { "Budget", "budget" },
    { "Apples", "apples" },
    { "   ", "" },
    { "", "" },
    { "=?utf-8?b?5Zue5aSNOiDkvaDlpb0=?=", "\xE4\xBD\xA0\xE5\xA5\xBD" },
    { "Haus", "haus" },
  };
  std::vector<int32_t> all;
  for(auto const& subject : subjects)
    all.push_back(add_with_headers(std::string("From: s@example.com\nSubject: ") + subject.subject + "\n"));
  std::vector<size_t> ascending(std::size(subjects));
  std::iota(ascending.begin(), ascending.end(), size_t(0));
  std::stable_sort(ascending.begin(), ascending.end(), [&](size_t a, size_t b) { return std::strcmp(subjects[a].body, subjects[b].body) < 0; });
  for(char const* type : { "flat", "threaded" }) {
    for(bool const up : { true, false }) {
      SCOPED_TRACE(std::string(type) + (up ? " ascending" : " descending"));
      KsMessageList list;
      list.setThreadingType(std::string(type) == "flat" ? KsThreading::flatThreading() : KsThreading::referenceThreading());
      int const column = list.model()->columnOfIdentifier(QStringLiteral("subject"));
      ASSERT_GE(column, 0);
      std::optional<KsSortDescriptor> descriptor = list.model()->sortDescriptorForColumn(column);
      ASSERT_TRUE(descriptor);
      descriptor->ascending = up;
      list.model()->setSortDescriptors({ *descriptor });
      list.setMessageIDs(all);
      std::vector<int32_t> expected;
      for(size_t k : ascending)
        expected.push_back(all[k]);
      if(!up)
        std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(list.model()->messageIDs(), expected);
    }
  }
}

// The Flagged and Unread columns bring the flagged and the unread messages
// together, whatever other flags and keywords a message has and in
// whatever order its flags were set, both ways and flat or threaded.
TEST_F(ThreadedList, TheFlagColumnsGroupTheirMessages)
{
  char const* const flags[] = { "\\Seen", "\\Seen \\Flagged", "\\Answered", "\\Answered \\Flagged", "\\Flagged", "\\Flagged \\Seen",
    "$Label1 \\Seen", "$Label1 \\Flagged", "", "\\Deleted \\Seen", "\\Draft \\Flagged \\Seen", "Junk" };
  std::vector<int32_t> all;
  std::map<int32_t, std::string> flags_of;
  for(int round = 0; round < 2; ++round)
    for(char const* f : flags) {
      all.push_back(add_with_headers("From: flags@example.com\nSubject: Flags\n", f));
      flags_of[all.back()] = f;
    }
  auto const has = [&](int32_t id, std::string const& flag) {
    std::string const text = " " + flags_of[id] + " ";
    return text.find(" " + flag + " ") != std::string::npos;
  };
  struct {
    char const* column;
    std::function<bool(int32_t)> in_group;
  } const columns[] = {
    { "flagged", [&](int32_t id) { return has(id, "\\Flagged"); } },
    { "unread", [&](int32_t id) { return !has(id, "\\Seen"); } },
  };
  for(auto const& c : columns) {
    for(char const* type : { "flat", "threaded" }) {
      for(bool const up : { true, false }) {
        SCOPED_TRACE(std::string(c.column) + " " + type + (up ? " ascending" : " descending"));
        KsMessageList list;
        list.setThreadingType(std::string(type) == "flat" ? KsThreading::flatThreading() : KsThreading::referenceThreading());
        std::optional<KsSortDescriptor> descriptor = list.model()->sortDescriptorForColumn(list.model()->columnOfIdentifier(c.column));
        ASSERT_TRUE(descriptor);
        descriptor->ascending = up;
        list.model()->setSortDescriptors({ *descriptor });
        list.setMessageIDs(all);
        auto const groups = [&] {
          std::string runs;
          for(int32_t const id : list.model()->messageIDs())
            if(runs.empty() || runs.back() != (c.in_group(id) ? 'x' : '-'))
              runs += c.in_group(id) ? 'x' : '-';
          return runs;
        };
        EXPECT_EQ(groups().size(), 2u) << groups();
        // A message flagged or read while listed moves to its group.
        int32_t const moved = all[up ? 2 : 3];
        std::string const before = flags_of[moved];
        flags_of[moved] = c.in_group(moved) ? (std::string(c.column) == "flagged" ? "\\Seen" : "\\Seen \\Flagged") : "\\Flagged";
        {
          database::coalesce_t const scope(store(), "test");
          store().set_column_value(moved, "#flags", flags_of[moved]);
        }
        QApplication::processEvents();
        EXPECT_EQ(groups().size(), 2u) << groups();
        flags_of[moved] = before;
        {
          database::coalesce_t const scope(store(), "test");
          store().set_column_value(moved, "#flags", before);
        }
        QApplication::processEvents();
      }
    }
  }
}

} // namespace
} // namespace ks::test
