// The list as a drop target: the whole list is outlined while a drop would
// be taken, and only then; what it carries decides, as the list's owner
// answers. KS_LIST_GRAB also writes the outlined list ("list-drop").
#include "list_fixture.h"

#include <message_list/message_drag.h>

#include <model/pasteboard.h>

#include <QtGui/QDragEnterEvent>

#include <gtest/gtest.h>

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

} // namespace
} // namespace ks::test
