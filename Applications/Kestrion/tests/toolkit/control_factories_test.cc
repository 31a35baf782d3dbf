// The control factories and the two fonts.
#include "../qt_harness.h"

#include <toolkit/control_factories.h>
#include <toolkit/pop_up_button.h>
#include <toolkit/rollover_button.h>

#include <foundation/user_defaults.h>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace {

// Calls the factories and fonts with plain arguments and checks what comes back: fonts, texts,
// size hints, accessible names, images and the answer to clicks. The tests own the widgets they
// are given, by unique_ptr or, for the close button, by a parent window. The status bar font
// depends on a stored setting, so its test writes the setting, asks for the font anew and removes
// the setting at the end.
TEST(ControlFactories, StatusBarFontSizeComesFromTheSetting)
{
  // An empty value means the key is removed, which is a different case from a stored zero.
  struct case_t { char const* what; std::optional<plist::any_t> value; int pixels; };
  // What gives no positive number ends at 11 pixels: no value, 0, -4 and "large". A number kept as
  // text counts, so "12" gives 12.
  std::vector<case_t> const cases = {
    {"unset", std::nullopt, 11},
    {"zero", plist::any_t(int32_t(0)), 11},
    {"thirteen", plist::any_t(int32_t(13)), 13},
    {"text", plist::any_t("12"), 12},
    {"negative", plist::any_t(int32_t(-4)), 11},
    {"no number", plist::any_t("large"), 11},
  };
  for(case_t const& c : cases) {
    // Each row stores or removes the key itself, so no row sees the value of the one before.
    if(c.value)
      ASSERT_TRUE(vez::defaults::set("statusBarFontSize", *c.value));
    else
      vez::defaults::remove("statusBarFontSize");
    // Asked for inside the loop: a changed setting has to show in the next call.
    QFont const font = VezStatusBarFont();
    EXPECT_EQ(font.pixelSize(), c.pixels) << c.what;
    // The setting decides the size alone; the family stays the application's.
    EXPECT_EQ(font.family(), QApplication::font().family()) << c.what;
  }
  vez::defaults::remove("statusBarFontSize");
  EXPECT_EQ(VezControlFont(), QApplication::font());
}

TEST(ControlFactories, LabelsCheckBoxesAndButtons)
{
  std::unique_ptr<VezLabel> plain(VezCreateLabel(QStringLiteral("Account:")));
  EXPECT_EQ(plain->font(), QApplication::font()) << "no font given: the label keeps the standard font";
  EXPECT_EQ(plain->elide_mode(), Qt::ElideMiddle);
  EXPECT_EQ(plain->textInteractionFlags(), Qt::NoTextInteraction);
  // A copy of the standard font that differs in weight only, so the check for bold tells the given
  // font from the default one.
  QFont bold = QApplication::font();
  bold.setBold(true);
  std::unique_ptr<VezLabel> right(VezCreateLabel(QStringLiteral("Server:"), bold, Qt::AlignRight, Qt::ElideRight));
  EXPECT_TRUE(right->font().bold());
  // Alignment is a set of flags, so the one bit is tested; a vertical flag may stand beside it.
  EXPECT_TRUE(right->alignment() & Qt::AlignRight);
  EXPECT_LT(right->minimumSizeHint().width(), right->sizeHint().width()) << "an eliding label may be narrower than its text";

  // A name's "&" stays when the label shortens it; markup stays text.
  std::unique_ptr<VezLabel> name(VezCreateLabel(QStringLiteral("AT&T invoices of the whole year, <b>all</b> of them")));
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  // The width of the full text in the label's own font is the measure for the widths below. Were
  // it 300 pixels, 302 would show everything and 200 would force a shortening.
  int const whole = name->fontMetrics().horizontalAdvance(name->text());
  EXPECT_EQ(name->shown_text(whole + 2), name->text());
  // The label elides in the middle by default, so the beginning with its "&" survives and U+2026
  // stands for what was cut.
  QString const shortened = name->shown_text(whole * 2 / 3);
  EXPECT_TRUE(shortened.startsWith(QStringLiteral("AT&T")) && shortened.contains(QChar(0x2026))) << shortened.toStdString();
  // And it is drawn so: as a plain label draws the shortened text.
  QLabel expected(shortened);
  // QLabel guesses the format by default and could take a remaining tag for markup; the label
  // under test draws it as text.
  expected.setTextFormat(Qt::PlainText);
  // Both get the width used for the shortening above, so the label shortens to the same string
  // when it paints, and the two images have equal sizes and can be compared.
  for(QLabel* label : { static_cast<QLabel*>(name.get()), &expected })
    label->setFixedSize(whole * 2 / 3, name->sizeHint().height());
  EXPECT_EQ(name->grab().toImage(), expected.grab().toImage());
  QLineEdit field;
  std::unique_ptr<VezLabel> buddied(VezCreateLabel(QStringLiteral("&Account name of the person who reads this mail")));
  // A buddy turns the "&" into the mark of a shortcut letter. The text is far wider than 80
  // pixels, so the mark has to survive the shortening.
  buddied->setBuddy(&field);
  EXPECT_TRUE(buddied->shown_text(80).startsWith(QStringLiteral("&A"))) << "with a buddy the mark stays a mark";

  std::unique_ptr<QCheckBox> untitled(VezCreateCheckBox(QString()));
  EXPECT_TRUE(untitled->text().isEmpty());
  // A fixed vertical policy keeps the box at its own height when a layout has room to spare.
  EXPECT_EQ(untitled->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

  std::unique_ptr<QPushButton> rounded(VezCreateButton(QStringLiteral("OK")));
  // property() returns an invalid QVariant for a name that was never set, so this tells "no style"
  // from an empty one.
  EXPECT_FALSE(rounded->property("vezBezelStyle").isValid()) << "the standard look is left alone";
  EXPECT_FALSE(rounded->isFlat());
  std::unique_ptr<QPushButton> round_rect(VezCreateButton(QStringLiteral("Details"), vez::toolkit::bezel_style_t::round_rect));
  EXPECT_EQ(round_rect->property("vezBezelStyle").toString(), QStringLiteral("roundRect"));
}

// One factory makes both kinds, chosen by its first argument. A pull-down keeps its title and
// records no selection; a pop-up shows its title only until an item is selected, by program or by
// triggering the item.
TEST(ControlFactories, PullDownKeepsItsTitleAndPopUpShowsItsSelection)
{
  QLabel label(QStringLiteral("&Action:"));
  std::unique_ptr<VezPopUpButton> pull_down(VezCreatePopUpButton(true, QStringLiteral("Actions"), &label));
  pull_down->add_item(QStringLiteral("Copy"));
  pull_down->add_item(QStringLiteral("Export…"));
  EXPECT_EQ(pull_down->text(), QStringLiteral("Actions"));
  // The name is the label's text without the mark and the colon: "&Action:" becomes "Action".
  EXPECT_EQ(pull_down->accessibleName(), QStringLiteral("Action"));
  // The factory also makes the button the label's buddy, so the label's letter leads the focus to
  // it.
  EXPECT_EQ(label.buddy(), pull_down.get());
  pull_down->item_menu()->actions()[1]->trigger();
  EXPECT_EQ(pull_down->text(), QStringLiteral("Actions")) << "a pull-down shows its face whatever is chosen";
  EXPECT_EQ(pull_down->selected_item(), nullptr);

  std::unique_ptr<VezPopUpButton> pop_up(VezCreatePopUpButton(false, QStringLiteral("Choose"), nullptr));
  EXPECT_EQ(pop_up->text(), QStringLiteral("Choose"));
  QAction* inbox = pop_up->add_item(QStringLiteral("Inbox"));
  QAction* sent = pop_up->add_item(QStringLiteral("Sent"));
  pop_up->select_item(inbox);
  EXPECT_EQ(pop_up->text(), QStringLiteral("Inbox"));
  sent->trigger();
  EXPECT_EQ(pop_up->selected_item(), sent);
  // Indexes count from zero: Inbox is 0, Sent is 1.
  EXPECT_EQ(pop_up->index_of_selected_item(), 1);
  EXPECT_EQ(pop_up->text(), QStringLiteral("Sent"));
  // removeAction() takes the action out of the menu without deleting it, so the button has to drop
  // its selection on the removal itself. That is why the action is deleted by hand, after the
  // check.
  pop_up->item_menu()->removeAction(sent);
  EXPECT_EQ(pop_up->selected_item(), nullptr) << "a removed item is no longer selected";
  delete sent;

  QLabel combo_label(QStringLiteral("To:"));
  std::unique_ptr<QComboBox> combo(VezCreateComboBox(&combo_label));
  EXPECT_TRUE(combo->isEditable());
  EXPECT_EQ(combo->accessibleName(), QStringLiteral("To"));
}

TEST(ControlFactories, CloseButtonIsANamedRolloverButton)
{
  QWidget window;
  VezRolloverButton* close = VezCreateCloseButton(QStringLiteral("Remove key equivalent"));
  // The window now owns the button and deletes it, hence the raw pointer. The window is never
  // shown, which keeps it inactive for the checks below.
  close->setParent(&window);
  EXPECT_FALSE(close->image(VezRolloverButton::regular).isNull());
  EXPECT_FALSE(close->image(VezRolloverButton::pressed).isNull());
  EXPECT_FALSE(close->image(VezRolloverButton::rollover).isNull());
  EXPECT_TRUE(close->image(VezRolloverButton::inactive_regular).isNull()) << "inactive windows show the active images";
  EXPECT_EQ(close->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  // Inactive window, pointer outside: the regular image, also while pressed.
  EXPECT_FALSE(close->active());
  // Copies of an icon share their cache key, so equal keys mean the same image without comparing
  // pixels.
  EXPECT_EQ(close->shown_image().cacheKey(), close->image(VezRolloverButton::regular).cacheKey());
  EXPECT_EQ(close->shown_alternate_image().cacheKey(), close->image(VezRolloverButton::regular).cacheKey());
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(close);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Button);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Remove key equivalent"));
  // Pixel (8, 3) of the 16 by 16 image lies in the middle column near the top edge, well away from
  // the centre, so it has paint only if the shape reaches that far.
  QImage const drawn = close->image(VezRolloverButton::rollover).pixmap(QSize(16, 16)).toImage();
  EXPECT_GT(qAlpha(drawn.pixel(8, 3)), 0) << "the rollover image is a filled disc";
}

} // namespace

// A left press and release inside the label emit toggled once, with the label as argument. The
// right button, and a left press let go outside, emit nothing, so the count stays at one.
TEST(ControlFactories, ClickingALabelTogglesIt)
{
  std::unique_ptr<VezLabel> label(VezCreateLabel(QStringLiteral("any of the following are true")));
  // The fixed size makes (10, 10) a point inside and (300, 10) one outside.
  label->resize(200, 20);
  label->show();
  QList<VezLabel*> toggled;
  QObject::connect(label.get(), &VezLabel::toggled, [&](VezLabel* l) { toggled << l; });
  QTest::mouseClick(label.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  // Stops the test here if nothing arrived, as the next line reads the first entry.
  ASSERT_EQ(toggled.size(), 1);
  EXPECT_EQ(toggled[0], label.get());
  QTest::mouseClick(label.get(), Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  QTest::mousePress(label.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  QTest::mouseRelease(label.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 10)); // let go outside
  EXPECT_EQ(toggled.size(), 1);
}
