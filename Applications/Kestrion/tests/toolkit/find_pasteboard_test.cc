/*
 * Writes to the shared find and replace stores and checks who hears of it: two copies and one
 * quiet set produce a single did_change_find, carrying the window given to the copy. Each store
 * keeps its own last text.
 */
#include <toolkit/find_pasteboard.h>

#include <QtWidgets/QApplication>
#include <QtGui/QClipboard>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

using vez::toolkit::pasteboard_t;

TEST(find_pasteboard, is_a_store_of_the_program_and_only_copies_signal)
{
  auto& find = pasteboard_t::shared(pasteboard_t::kind_t::find);
  auto& replace = pasteboard_t::shared(pasteboard_t::kind_t::replace);
  ASSERT_NE(&find, &replace);
  QApplication::clipboard()->setText(QStringLiteral("general"));
  QWidget window;
  QList<QWidget*> signalled;
  // Both stores feed one list, so the comparison below also counts a signal from the wrong one.
  auto c1 = QObject::connect(&find, &pasteboard_t::did_change_find, [&](QWidget* w) { signalled << w; });
  auto c2 = QObject::connect(&replace, &pasteboard_t::did_change_find, [&](QWidget* w) { signalled << w; });
  find.copy_selection(QStringLiteral("needle"), &window);
  replace.copy_selection(QStringLiteral("thread"), &window);
  find.set_find_text_quietly(QStringLiteral("typed"));
  EXPECT_EQ(signalled, QList<QWidget*>({ &window }));
  EXPECT_EQ(find.text(), QStringLiteral("typed"));
  EXPECT_EQ(replace.text(), QStringLiteral("thread"));
  // The desktop's clipboard is not where these live.
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("general"));
  // The stores outlive this test, while the lambdas hold a reference to the local list.
  QObject::disconnect(c1);
  QObject::disconnect(c2);
}
