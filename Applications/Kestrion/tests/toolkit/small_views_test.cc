// Status-bar pop-ups filled by their delegate, the file-name cell that
// selects the base name, the buttons view, the divider and centring.
#include "../qt_harness.h"

#include <toolkit/small_views.h>

#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Tests small widgets one by one: status-bar buttons whose menu and title come from a delegate, a
// table cell whose name is edited in place, a row of buttons with one shared handler, and helpers
// for centring and dividing. Menu filling and titles are driven directly, by emitting the menu's
// signal or calling the update, so no menu has to open. Editing and layout need a shown window,
// and their results are pumped for because focus and geometry settle through the event loop.
void small_views_activate(QWidget& window)
{
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(SmallViews, StatusBarPullDownIsFilledAnewEachTime)
{
  VezStatusBarPopUpButton button(QStringLiteral("Signature"), true);
  int fills = 0;
  // The delegate is a pair: the first function fills the menu, the second gives the title. Either
  // may be left empty.
  button.set_menu_delegate({[&](VezStatusBarPopUpButton*, QMenu* menu) {
    ++fills;
    menu->addAction(QStringLiteral("None"));
    menu->addAction(QStringLiteral("Work"));
  }, {}});
  // The items of the first fill must be gone before the second: 1 face item and 2 choices make 3,
  // where mere appending would give 5.
  for(int i = 0; i < 2; ++i)
    Q_EMIT button.item_menu()->aboutToShow();
  EXPECT_EQ(fills, 2);
  QList<QAction*> const items = button.items();
  ASSERT_EQ(items.size(), 3) << "one face item and the delegate's items, no duplicates";
  EXPECT_EQ(items[0]->text(), QStringLiteral("Signature"));
  EXPECT_FALSE(items[0]->isVisible()) << "the face item is not a choice";
  EXPECT_EQ(button.text(), QStringLiteral("Signature"));
  EXPECT_EQ(button.font().pixelSize(), 11);

  VezStatusBarPopUpButton image_button(QIcon(QPixmap(8, 8)));
  // A button with only an image has no text to be announced by, so it brings a default accessible
  // name.
  EXPECT_EQ(image_button.accessibleName(), QStringLiteral("Actions"));
  EXPECT_EQ(image_button.items().size(), 1);
  Q_EMIT image_button.item_menu()->aboutToShow();
  EXPECT_EQ(image_button.items().size(), 1) << "no delegate: the menu stays";
}

TEST(SmallViews, StatusBarImagesFollowThePaletteTextColour)
{
  // A dark-blue glyph, as a fixed-colour image would be: on a dark bar it
  // must come out in the bar's light text colour, and dark again on a light one.
  QPixmap glyph(16, 16);
  glyph.fill(Qt::transparent);
  {
    QPainter painter(&glyph);
    // The square covers pixels 3 to 12 in both directions, so (8, 8) lies within the glyph and (1,
    // 1) in the transparent border. Those are the two points sampled below.
    painter.fillRect(QRect(3, 3, 10, 10), QColor(0x1c, 0x3d, 0x6e));
  }
  QColor const light_text(0xee, 0xee, 0xee), dark_text(0x1d, 0x1d, 0x1f);
  auto const centre = [](QAbstractButton const& button) {
    // A device pixel ratio of 1.0 keeps the image at 16 by 16, so that the coordinates hold on any
    // screen.
    return button.icon().pixmap(QSize(16, 16), 1.0).toImage().pixelColor(8, 8);
  };
  auto const set_text = [](QWidget& widget, QColor const& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
  };
  QWidget bar;
  set_text(bar, light_text);
  auto* toggle = VezCreateStatusBarImageButton(QIcon(glyph));
  auto* actions = new VezStatusBarPopUpButton(QIcon(glyph));
  auto* row = new QHBoxLayout(&bar);
  row->addWidget(toggle);
  row->addWidget(actions);
  for(QColor const& text : { light_text, dark_text }) {
    // Only the bar's palette is changed. The buttons get the colour by inheritance and must
    // recolour their icons on the change, not just once when they are made.
    set_text(bar, text);
    EXPECT_EQ(centre(*toggle).rgb(), text.rgb()) << "toggle, text " << text.name().toStdString();
    EXPECT_EQ(centre(*actions).rgb(), text.rgb()) << "pull-down, text " << text.name().toStdString();
    // The pull-down's face item carries an icon of its own, which has to follow the colour as
    // well.
    EXPECT_EQ(actions->items().front()->icon().pixmap(QSize(16, 16), 1.0).toImage().pixelColor(8, 8).rgb(), text.rgb());
    EXPECT_EQ(centre(*toggle).alpha(), 255);
    EXPECT_EQ(toggle->icon().pixmap(QSize(16, 16), 1.0).toImage().pixelColor(1, 1).alpha(), 0) << "the shape is kept";
  }
}

TEST(SmallViews, StatusBarPopUpTitleComesFromTheDelegate)
{
  VezStatusBarPopUpButton button(false);
  QString wanted = QStringLiteral("Plain Text");
  // The title is appended to, not assigned, so the test also shows that the delegate gets an empty
  // string each time; otherwise the second title would read "Plain TextMarkdown".
  button.set_menu_delegate({{}, [&](VezStatusBarPopUpButton*, QString& title) { title += wanted; }});
  button.update_title();
  ASSERT_EQ(button.items().size(), 1) << "an empty menu gets one item carrying the title";
  EXPECT_EQ(button.text(), QStringLiteral("Plain Text"));
  wanted = QStringLiteral("Markdown");
  button.update_title();
  EXPECT_EQ(button.items().size(), 1) << "with items, the title is set and nothing added";
  EXPECT_EQ(button.text(), QStringLiteral("Markdown"));

  QMenu empty;
  vez::toolkit::remove_all_items_but_one(&empty);
  EXPECT_TRUE(empty.actions().isEmpty());
}

TEST(SmallViews, BaseNameOfFileNames)
{
  struct case_t { char const* name; qsizetype length; };
  // The base name ends before the last dot: "archive.tar.gz" gives 11, the length of
  // "archive.tar". A dot at the very start or the very end does not split off an extension, so
  // ".profile" and "name." count in full, 8 and 5.
  std::vector<case_t> const cases = {
    {"report.pdf", 6}, {"archive.tar.gz", 11}, {"notes", 5}, {".profile", 8},
    {"name.", 5}, {"", 0}, {"photo.holiday.jpeg", 13},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(vez::toolkit::base_name_length(QString::fromUtf8(c.name)), c.length) << c.name;
}

TEST(SmallViews, RenamingAFileSelectsItsBaseName)
{
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* file = new VezFontTableCellView(true);
  file->image_view()->setPixmap(QPixmap(16, 16));
  file->text_field()->setText(QStringLiteral("archive.tar.gz"));
  file->text_field()->setAccessibleName(QStringLiteral("File name"));
  auto* plain = new VezFontTableCellView(false);
  plain->text_field()->setText(QStringLiteral("imap.example.org"));
  column->addWidget(file);
  column->addWidget(plain);
  small_views_activate(window);
  QSignalSpy renamed(file, &VezFontTableCellView::renamed);

  file->begin_editing();
  ASSERT_TRUE(ks::test::pump_both([&] { return file->text_field()->hasFocus(); }));
  EXPECT_EQ(file->text_field()->selectedText(), QStringLiteral("archive.tar"));
  // Typing replaces the selected "archive.tar" and leaves ".gz" standing, which is how the new
  // name becomes "backup.gz".
  QTest::keyClicks(file->text_field(), QStringLiteral("backup"));
  QTest::keyClick(file->text_field(), Qt::Key_Return);
  ASSERT_EQ(renamed.count(), 1);
  EXPECT_EQ(renamed.front().front().toString(), QStringLiteral("backup.gz"));
  EXPECT_TRUE(file->text_field()->isReadOnly());

  file->begin_editing();
  // Focus alone would not prove that the second edit has begun, as the field may still hold it
  // from the first; it must have become writable too.
  ASSERT_TRUE(ks::test::pump_both([&] { return !file->text_field()->isReadOnly() && file->text_field()->hasFocus(); }));
  QTest::keyClicks(file->text_field(), QStringLiteral("x"));
  QTest::keyClick(file->text_field(), Qt::Key_Escape);
  EXPECT_EQ(file->text_field()->text(), QStringLiteral("backup.gz")) << "Escape gives the old name back";
  // The count is still the one from Return: a cancelled edit sends no signal.
  EXPECT_EQ(renamed.count(), 1);

  plain->begin_editing();
  ASSERT_TRUE(ks::test::pump_both([&] { return plain->text_field()->hasFocus(); }));
  EXPECT_NE(plain->text_field()->selectedText(), QStringLiteral("imap.example")) << "a cell without an image keeps the standard selection";
}

TEST(SmallViews, ButtonsViewCentredViewAndDivider)
{
  VezButtonsView buttons;
  auto* yes = new QPushButton(QStringLiteral("Reply All"), &buttons);
  auto* no = new QPushButton(QStringLiteral("Reply"), &buttons);
  buttons.add_buttons({yes, no});
  // The later count of 1 also shows that this early click is not kept and delivered once a handler
  // is set.
  yes->click(); // no handler yet: ignored
  QAbstractButton* clicked = nullptr;
  int calls = 0;
  buttons.set_completion_handler([&](QAbstractButton* button) { clicked = button; ++calls; });
  no->click();
  EXPECT_EQ(clicked, no);
  EXPECT_EQ(calls, 1);

  auto* view = new QLabel(QStringLiteral("Export options"));
  view->setMinimumSize(120, 30);
  std::unique_ptr<QWidget> centred(VezCreateCenteredView(view, 20));
  centred->resize(300, 100);
  centred->show();
  ASSERT_TRUE(ks::test::pump_both([&] { return view->isVisible(); }));
  EXPECT_EQ(view->geometry().top(), 20);
  // QRect's bottom is the last row inside the rectangle, hence the extra 1: with a height of 100
  // and margins of 20 the view covers rows 20 to 79, and 100 - 79 - 1 is 20.
  EXPECT_EQ(centred->height() - view->geometry().bottom() - 1, 20);
  // One pixel of tolerance, because the centre of an even width is rounded to a whole pixel.
  EXPECT_NEAR(view->geometry().center().x(), 150, 1);
  // 80 is less than the view's minimum width of 120, so the view has to give way to stay within
  // columns 0 to 79.
  centred->resize(80, 100);
  ks::test::pump_for(std::chrono::milliseconds(20));
  EXPECT_LE(view->geometry().right(), centred->width() - 1) << "never wider than the container";
  EXPECT_GE(view->geometry().left(), 0);

  QWidget bar;
  auto* divider = VezCreateDividerImageView();
  // The bar takes ownership through the parent link and deletes the divider with itself.
  divider->setParent(&bar);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(divider);
  ASSERT_NE(accessible, nullptr);
  // The divider is mere decoration, so it is reported as invisible to assistive technology.
  EXPECT_TRUE(accessible->state().invisible);
}

} // namespace
