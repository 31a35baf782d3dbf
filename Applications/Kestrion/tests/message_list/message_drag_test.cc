// The list as a drop target: the whole list is outlined while a drop would
// be taken, and only then; what it carries decides, as the list's owner
// answers. KS_LIST_GRAB also writes the outlined list ("list-drop").
#include "list_fixture.h"

#include <message_list/message_drag.h>

#include <model/pasteboard.h>

#include <QtGui/QDragEnterEvent>

#include <gtest/gtest.h>

#include <set>

namespace ks::test {
namespace {

class drop_owner_t final : public KsMessageDragDelegate {
public:
  std::unique_ptr<QMimeData> mimeDataForDrag() override { return nullptr; }
  bool listShowsMailbox() const override { return shows_mailbox; }
  bool acceptDrop(QMimeData const&, KsDropKind kind, bool copy) override
  {
    taken.emplace_back(kind, copy);
    return true;
  }
  bool shows_mailbox = true;
  std::vector<std::pair<KsDropKind, bool>> taken;
};

class MessageListDrop : public list_test_t { };

TEST_F(MessageListDrop, TheListIsOutlinedOnlyWhileADropWouldBeTaken)
{
  std::vector<int32_t> ids;
  for(int i = 0; i < 12; ++i)
    ids.push_back(add_with_headers("Subject: Drop target " + std::to_string(i) + "\nFrom: Sender <s@example.org>\nDate: Mon, 1 Jun 2026 10:0" +
      std::to_string(i % 10) + ":00 +0000\n"));
  KsMessageList list;
  list.setMessageIDs(ids);
  drop_owner_t owner;
  KsMessageListOutlineView* const view = list.outlineView();
  view->setDragDelegate(&owner);
  view->resize(760, 320);
  view->show();
  QApplication::processEvents();
  EXPECT_TRUE(view->viewport()->acceptDrops());

  QMimeData messages;
  messages.setData(KsPasteboard::messageIDsType, QByteArray::number(ids[0]));
  QMimeData text;
  text.setText(QStringLiteral("just text"));
  QPoint const at = view->viewport()->rect().center();
  auto enter = [&](QMimeData const& data) {
    QDragEnterEvent event(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &event);
    return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
  };
  auto leave = [&] {
    QDragLeaveEvent event;
    QApplication::sendEvent(view->viewport(), &event);
  };

  EXPECT_EQ(enter(messages), Qt::MoveAction);
  EXPECT_TRUE(view->dropHighlighted());
  grab(*view, "list-drop");

  leave();
  EXPECT_FALSE(view->dropHighlighted());

  // What the pointer carries: the row, and a badge once it is more than one.
  QPixmap const one = view->dragImage(2, 1);
  QPixmap const twelve = view->dragImage(2, 12);
  ASSERT_FALSE(one.isNull());
  EXPECT_EQ(one.size(), twelve.size());
  EXPECT_NE(one.toImage(), twelve.toImage());
  EXPECT_TRUE(view->dragImage(-1, 3).isNull());
  if(char const* folder = std::getenv("KS_LIST_GRAB")) {
    char const* style = std::getenv("KS_LIST_GRAB_STYLE");
    twelve.save(QString::fromStdString(std::string(folder) + "/list-drag-image" + (style && *style ? std::string("-") + style : "") + ".png"));
  }

  EXPECT_EQ(enter(text), Qt::IgnoreAction);
  EXPECT_FALSE(view->dropHighlighted());
  leave();

  // A list of no single mailbox takes nothing.
  owner.shows_mailbox = false;
  EXPECT_EQ(enter(messages), Qt::IgnoreAction);
  EXPECT_FALSE(view->dropHighlighted());
  leave();

  // Dropped: the owner is told what came and whether it copies.
  owner.shows_mailbox = true;
  ASSERT_EQ(enter(messages), Qt::MoveAction);
  QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &messages, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_FALSE(view->dropHighlighted());
  ASSERT_EQ(owner.taken.size(), 1u);
  EXPECT_EQ(owner.taken[0], std::make_pair(KsDropKind::messages, false));
  view->setDragDelegate(nullptr);
}

// A click in the two-line look falls on one of the cell's values: the one
// painted there, on its own line.
TEST_F(MessageListDrop, APointInAMultiValueCellFindsTheValuePaintedThere)
{
  std::vector<int32_t> const ids{ add_with_headers("Subject: Two lines\nFrom: Hanna Sender <hanna@example.org>\nDate: Mon, 1 Jun 2026 10:00:00 +0000\n") };
  KsMessageList list;
  list.setMessageIDs(ids);
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "messages" } } });
  KsMessageListOutlineView* const view = list.outlineView();
  view->resize(520, 200);
  view->show();
  QApplication::processEvents();
  int const column = list.model()->columnOfIdentifier(QStringLiteral("messages"));
  ASSERT_GE(column, 0);
  KsMessageTableColumn const& messages = *list.model()->columnAt(column);
  ASSERT_TRUE(messages.isMultiValue());
  ASSERT_EQ(messages.rowCount(), 2);
  QModelIndex const cell = list.model()->index(0, column);
  QStyleOptionViewItem option;
  option.initFrom(view);
  option.widget = view;
  option.rect = view->visualRect(cell);
  ASSERT_FALSE(option.rect.isEmpty());

  // Every point that hits a value hits one of the line it lies on: the
  // first line's values lie above the second's. Both lines have values, and
  // points outside the cell hit none.
  std::set<size_t> found;
  int lowest_first = option.rect.top() - 1;
  int highest_second = option.rect.bottom() + 1;
  int const middle = option.rect.center().y();
  for(int y = option.rect.top(); y <= option.rect.bottom(); y += 2) {
    for(int x = option.rect.left(); x <= option.rect.right(); x += 4) {
      std::optional<size_t> const value = list.cellDelegate()->valueIndexAt(option, cell, QPointF(x, y));
      if(!value)
        continue;
      ASSERT_LT(*value, messages.allValueSettings().size());
      if(messages.allValueSettings()[*value].row == 0)
        lowest_first = std::max(lowest_first, y);
      else
        highest_second = std::min(highest_second, y);
      found.insert(*value);
    }
  }
  EXPECT_LT(lowest_first, highest_second);
  EXPECT_GE(found.size(), 3u);
  std::set<int> lines;
  for(size_t value : found)
    lines.insert(messages.allValueSettings()[value].row);
  EXPECT_EQ(lines, (std::set<int>{ 0, 1 }));
  EXPECT_FALSE(list.cellDelegate()->valueIndexAt(option, cell, QPointF(option.rect.right() + 5, middle)));
  // A column of one value has nothing to pick between.
  int const subject = list.model()->columnOfIdentifier(QStringLiteral("subject"));
  option.rect = QRect(0, option.rect.top(), 200, option.rect.height());
  EXPECT_FALSE(list.cellDelegate()->valueIndexAt(option, list.model()->index(0, subject), QPointF(10, middle)));
}

} // namespace
} // namespace ks::test
