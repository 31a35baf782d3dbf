// The message scroll view's bar copied from cached pictures must look exactly
// as the style paints it, at every position and after the palette changes,
// while the style draws its pictures only when the size or look changes.
#include "../qt_harness.h"

#include <toolkit/cached_scroll_bar.h>
#include <toolkit/scroll_view.h>

#include <QtGui/QImage>
#include <QtGui/QPalette>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

QImage painted(QWidget& widget)
{
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

TEST(cached_scroll_bar, looks_as_the_style_paints_it_at_every_position_and_in_either_palette)
{
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  ASSERT_TRUE(fusion);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::Button, QColor(0x38, 0x38, 0x38));
  dark.setColor(QPalette::WindowText, Qt::white);
  for(Qt::Orientation orientation : { Qt::Vertical, Qt::Horizontal }) {
    VezCachedScrollBar cached(orientation);
    QScrollBar plain(orientation);
    for(QScrollBar* bar : { static_cast<QScrollBar*>(&cached), &plain }) {
      bar->setStyle(fusion.get());
      bar->setRange(0, 20000);
      bar->setPageStep(700);
      bar->resize(orientation == Qt::Vertical ? QSize(14, 700) : QSize(700, 14));
    }
    // At a fractional scale the style paints it (and the comparison below
    // holds all the same); run the binary at QT_SCALE_FACTOR=2 for the copies
    // of a HiDPI screen.
    qreal const ratio = cached.devicePixelRatioF();
    ASSERT_EQ(cached.paints_from_cache(), ratio == std::floor(ratio));
    for(QPalette const& palette : { QPalette(), dark }) {
      cached.setPalette(palette);
      plain.setPalette(palette);
      int const drawn_before = cached.pictures_drawn();
      // Both ends, just inside them, and between.
      for(int value : { 0, 1, 37, 9999, 19299, 19300 }) {
        cached.setValue(value);
        plain.setValue(value);
        EXPECT_TRUE(painted(cached) == painted(plain)) << "orientation " << orientation << ", value " << value;
      }
      // The groove, the buttons and the handle once per look (the handle
      // once more where an end clips the room around it); a step draws none.
      EXPECT_LE(cached.pictures_drawn() - drawn_before, 3 + 2) << orientation;
    }
    // A handle of another size (a longer document) is drawn anew and right.
    cached.setRange(0, 900);
    plain.setRange(0, 900);
    cached.setValue(450);
    plain.setValue(450);
    EXPECT_TRUE(painted(cached) == painted(plain)) << orientation;
  }
}

TEST(cached_scroll_bar, is_the_message_scroll_views_vertical_bar)
{
  VezScrollView view;
  EXPECT_NE(qobject_cast<VezCachedScrollBar*>(view.verticalScrollBar()), nullptr);
  EXPECT_EQ(view.verticalScrollBar()->singleStep(), VezScrollView::line_scroll);
}

} // namespace
