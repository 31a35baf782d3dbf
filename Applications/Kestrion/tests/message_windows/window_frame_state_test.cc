// What a messages window keeps of itself between runs in the user defaults,
// read back from stored values that are damaged or hostile: the dividers
// of its splits.
#include "window_fixture.h"

#include <viewers/containers.h>

#include <QtCore/QDataStream>
#include <QtWidgets/QSplitter>

namespace ks::test {
namespace {

class window_frame_state_test_t : public window_test_t {
protected:
  void TearDown() override
  {
    vez::defaults::remove(list_key);
    window_test_t::TearDown();
  }

  // The inner split of the standard layout: the list above the message,
  // with a one-point divider.
  static QSplitter* list_split(KsMessagesWindowController* window)
  {
    for(KsViewController* viewer : window->sorted_viewers())
      if(auto* split = dynamic_cast<KsSplitViewController*>(viewer); split && split->autosave_name() == "Mailboxes:SplitH2SplitV")
        return split->splitter();
    return nullptr;
  }

  static constexpr char const* list_key = "KsSplitView Subview Frames Mailboxes:SplitH2SplitV";
};

// What a split saves: a marker, a version, the pane sizes, and then the
// splitter's own settings (collapsible, handle width, opaque resize, the
// orientation).
QByteArray split_state(QList<int> const& sizes, qint32 handle, qint32 orientation)
{
  QByteArray bytes;
  QDataStream stream(&bytes, QIODevice::WriteOnly);
  stream.setVersion(QDataStream::Qt_5_0);
  stream << qint32(0xff) << qint32(1) << sizes << false << handle << true << orientation << true;
  return bytes;
}

TEST_F(window_frame_state_test_t, damaged_divider_state_keeps_the_layouts_split)
{
  QByteArray const whole = split_state({ 200, 400 }, 1, Qt::Vertical);
  QByteArray huge_count;
  {
    QDataStream stream(&huge_count, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_0);
    stream << qint32(0xff) << qint32(1) << quint32(0x0fffffff);
  }
  struct case_t {
    char const* name;
    QByteArray stored;
  };
  case_t const cases[] = {
    { "cut after the version", whole.left(8) },
    { "cut inside the sizes", whole.left(16) },
    { "cut after the sizes", whole.left(20) },
    { "the other orientation and a huge divider", split_state({ 200, 400 }, 100000, Qt::Horizontal) },
    { "no orientation at all", split_state({ 200, 400 }, 1, 0) },
    { "negative and huge sizes", split_state({ -500, 2000000000 }, 1, Qt::Vertical) },
    { "a count of sizes beyond the data", huge_count },
  };
  for(case_t const& one : cases) {
    SCOPED_TRACE(one.name);
    vez::defaults::set(list_key, plist::data_t(one.stored.begin(), one.stored.end()));
    testing::internal::CaptureStderr();
    KsMessagesWindowController* const window = open();
    settle();
    std::string const said = testing::internal::GetCapturedStderr();
    QSplitter* const split = list_split(window);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->orientation(), Qt::Vertical);
    EXPECT_EQ(split->handleWidth(), 1);
    QList<int> const sizes = split->sizes();
    ASSERT_EQ(sizes.size(), 2);
    // Both panes stay in sight, within the window.
    EXPECT_GT(sizes[0], 0);
    EXPECT_GT(sizes[1], 0);
    EXPECT_LE(sizes[0] + sizes[1] + split->handleWidth(), split->height());
    EXPECT_NE(said.find("Warning: "), std::string::npos) << said;
    EXPECT_NE(said.find(list_key), std::string::npos) << said;
    delete window;
    settle();
  }
}

TEST_F(window_frame_state_test_t, saved_dividers_come_back)
{
  KsMessagesWindowController* const window = open();
  settle();
  QSplitter* const split = list_split(window);
  ASSERT_NE(split, nullptr);
  int const total = split->sizes()[0] + split->sizes()[1];
  split->setSizes({ 230, total - 230 });
  // The user's drag is what saves them.
  split->splitterMoved(230, 1);
  delete window;
  settle();
  testing::internal::CaptureStderr();
  KsMessagesWindowController* const again = open();
  settle();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Warning: "), std::string::npos);
  EXPECT_EQ(list_split(again)->sizes()[0], 230);
  EXPECT_EQ(list_split(again)->orientation(), Qt::Vertical);
}

} // namespace
} // namespace ks::test
