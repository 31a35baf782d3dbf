// The intrinsic scroll view offscreen: as tall as its content while there is
// room, scrolling once its layout gives it less, and following the content
// as rows come.
#include <viewers/intrinsic_scroll_view.h>

#include "../qt_harness.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace ks::test {
namespace {

struct rows_t {
  QWidget* content = new QWidget;
  QVBoxLayout* layout = new QVBoxLayout(content);

  void add(int count)
  {
    for(int i = 0; i < count; ++i) {
      auto* row = new QLabel(QStringLiteral("Row"));
      row->setFixedHeight(20);
      layout->addWidget(row);
    }
  }
};

TEST(intrinsic_scroll_view, takes_its_contents_height_until_the_layout_gives_less_then_scrolls)
{
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  rows_t rows;
  rows.layout->setContentsMargins(0, 0, 0, 0);
  rows.layout->setSpacing(0);
  rows.add(3);
  VezIntrinsicScrollView* scroll = VezCreateIntrinsicScrollView(rows.content);
  column->addWidget(scroll);
  column->addWidget(new QWidget, 1); // takes what is left
  window.resize(300, 400);
  window.show();
  pump_both([&] { return scroll->height() == 60; }, std::chrono::seconds(1));
  EXPECT_EQ(scroll->height(), 60);
  EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);

  // More rows: the view grows with them.
  rows.add(5);
  pump_both([&] { return scroll->height() == 160; }, std::chrono::seconds(1));
  EXPECT_EQ(scroll->height(), 160);
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);

  // A short window: the view gives way and its content scrolls.
  window.resize(300, 100);
  pump_both([&] { return scroll->height() < 100; }, std::chrono::seconds(1));
  EXPECT_LT(scroll->height(), 100);
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(rows.content->width(), scroll->viewport()->width());
}

} // namespace
} // namespace ks::test
