// The hovered-link overlay: its frame for a text, truncation, showing and
// hiding, and the text drawn as text.
#include "../qt_harness.h"

#include <toolkit/minimal_status_bar.h>

#include <QtTest/QTest>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

TEST(MinimalStatusBar, FrameIsWholeEvenAndAtTheBottom)
{
  struct row_t { double text_width, text_height, parent_width; QRect frame; } const rows[] = {
    { 100.2, 16, 600, QRect(10, 400 - 10 - 26, 112, 26) }, // 110.2 → 111 → 112
    { 101.3, 16, 600, QRect(10, 400 - 10 - 26, 112, 26) }, // 111.3 → 112, already even
    { 100, 15.5, 600, QRect(10, 400 - 10 - 26, 110, 26) }, // 25.5 → 26
    { 900, 16, 600, QRect(10, 400 - 10 - 26, 580, 26) },   // wider than the room: parent less both offsets
  };
  for(auto const& row : rows)
    EXPECT_EQ(VezMinimalStatusBar::frame_for(QSizeF(row.text_width, row.text_height), QSizeF(row.parent_width, 400), QPointF(10, 10)), row.frame) << row.text_width;
}

TEST(MinimalStatusBar, ShowsHidesAndIgnoresTheSameText)
{
  QWidget viewer;
  viewer.resize(500, 300);
  viewer.show();
  VezMinimalStatusBar bar(&viewer);
  EXPECT_FALSE(bar.isVisible());
  EXPECT_TRUE(bar.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(bar.accessibleName().isEmpty());

  bar.set_string_value(QStringLiteral("https://example.com/<b>report</b>"));
  EXPECT_TRUE(bar.isVisible());
  EXPECT_EQ(bar.geometry().left(), 10);
  EXPECT_EQ(bar.geometry().bottom() + 1, 300 - 10);
  EXPECT_EQ(bar.width() % 2, 0);
  EXPECT_EQ(bar.height() % 2, 0);
  QRect const first = bar.geometry();

  // The same text again changes nothing, even after the viewer moved on.
  viewer.resize(700, 500);
  bar.set_string_value(QStringLiteral("https://example.com/<b>report</b>"));
  EXPECT_EQ(bar.geometry(), first);

  // A long address is cut to the room between the offsets.
  bar.set_string_value(QStringLiteral("https://example.com/") + QString(400, QLatin1Char('x')));
  EXPECT_EQ(bar.width(), 700 - 20);
  EXPECT_EQ(bar.geometry().bottom() + 1, 500 - 10);

  bar.set_string_value(QString());
  EXPECT_FALSE(bar.isVisible());
  bar.set_string_value(QStringLiteral("mailto:ada@example.com"));
  EXPECT_TRUE(bar.isVisible());
  EXPECT_LT(bar.width(), 680);
}
