// The symbol picker: completion over the sorted names, the preview and the
// Apply button, and a symbol picked and applied to the window it serves.
#include "../qt_harness.h"

#include <toolkit/symbol_panel.h>
#include <toolkit/symbols.h>

#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace toolkit = vez::toolkit;

namespace {

// The expected answers are those of a prefix search in a sorted list: the first name at or after
// the typed text counts only if it begins with that text. "tray." gives "tray.and.arrow.down"
// ahead of "tray.full", while "dx" would land on "envelope", which does not begin with it, so
// nothing is expected.
TEST(SymbolPicker, CompletesToTheFirstNameInOrder)
{
  std::vector<std::string> const sorted{"doc", "doc.text", "envelope", "envelope.open", "tray", "tray.and.arrow.down", "tray.full"};
  // An exact name completes to itself rather than to a longer one, as "envelope" shows. Empty text
  // begins every name yet must give nothing, so it is a case of its own.
  struct case_t { std::string typed; std::optional<std::string> expected; };
  case_t const cases[] = {
    {"d", "doc"},
    {"doc.", "doc.text"},
    {"tray.", "tray.and.arrow.down"},
    {"tray.f", "tray.full"},
    {"envelope", "envelope"},
    {"a", std::nullopt},      // before every name
    {"zz", std::nullopt},     // after every name
    {"dx", std::nullopt},     // between names
    {"", std::nullopt},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::completed_symbol(sorted, c.typed), c.expected) << c.typed;

  // Completion relies on this order. Sorting alone would not reveal a missing name, hence the size
  // check as well.
  std::vector<std::string> const& all = VezSymbolViewController::all_symbols();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.size(), toolkit::symbol_names().size()) << "the toolkit's symbol table, every name";
}

// The window the panel serves: it answers the symbol change from a child
// that holds the focus.
class owner_t final : public QWidget, public VezSymbolChanging {
public:
  // The layout makes the field a child of this window, so Qt deletes both with it and the raw
  // pointers need no delete.
  owner_t()
  {
    auto* layout = new QVBoxLayout(this);
    field = new QLineEdit;
    layout->addWidget(field);
  }
  // The symbol is read from the sender at the moment of the call and kept as text, so later typing
  // in the panel cannot alter what was recorded. Both lists grow by one entry per call.
  void change_symbol(VezSymbolPanel& sender) override
  {
    applied << sender.symbol();
    senders.push_back(&sender);
  }
  QLineEdit* field;
  QStringList applied;
  std::vector<VezSymbolPanel*> senders;
};

class SymbolPanel : public testing::Test {
protected:
  void SetUp() override { vez::defaults::reset(); }
  void TearDown() override { vez::defaults::reset(); }
  // As a fixture member this is built before SetUp and destroyed after TearDown, so both resets
  // run while the temporary home is in place.
  ks::test::temp_home_t home;
};

TEST_F(SymbolPanel, TypingPreviewsAndReturnAppliesToTheWindowItServes)
{
  owner_t owner;
  owner.show();
  owner.activateWindow();
  // Activation is granted by the window system some time later, and the steps below depend on it,
  // so the test stops here if it never comes.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
  // Nothing hands the owner to the panel in this test. Being the active window with a focused
  // child when the panel opens is all that links the two.
  owner.field->setFocus();

  VezSymbolPanel panel;
  panel.set_placeholder_symbol(QStringLiteral("folder"));
  panel.set_symbol(QString());
  panel.show_window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window()));
  VezSymbolViewController* controller = panel.symbol_view_controller();
  EXPECT_TRUE(panel.window()->windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(panel.window()->windowTitle(), QStringLiteral("Symbols"));
  EXPECT_TRUE(controller->image_view()->has_image()) << "an empty symbol previews the placeholder";
  // An empty symbol may be applied, unlike an unknown one: in these checks the button is enabled
  // exactly when the preview has an image, and the placeholder supplies one.
  EXPECT_TRUE(controller->apply_button()->isEnabled());
  QLineEdit* edit = controller->combo_box()->lineEdit();
  EXPECT_EQ(edit->placeholderText(), QStringLiteral("folder"));

  QTest::keyClicks(edit, QStringLiteral("zz"));
  EXPECT_EQ(panel.symbol(), QStringLiteral("zz")) << "letters that begin no name complete nothing";
  EXPECT_FALSE(controller->image_view()->has_image());
  EXPECT_FALSE(controller->apply_button()->isEnabled());
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_TRUE(panel.symbol().isEmpty());
  EXPECT_TRUE(controller->image_view()->has_image()) << "cleared: the placeholder again";
  EXPECT_TRUE(controller->apply_button()->isEnabled());

  // Keys arrive one at a time, so each letter replaces whatever completion the previous one left
  // selected. After "pa" the typed part stays unselected and "perclip" is selected.
  QTest::keyClicks(edit, QStringLiteral("pa"));
  EXPECT_EQ(edit->text(), QStringLiteral("paperclip")) << "completed to the first name in order";
  EXPECT_EQ(edit->selectedText(), QStringLiteral("perclip")) << "the completion is selected, so typing goes on";
  // The first "p" overwrites the selected "perclip", giving "pap". By "paperp" the name
  // "paperclip" no longer fits, so the completion moves on to "paperplane" with "lane" selected.
  QTest::keyClicks(edit, QStringLiteral("perp"));
  EXPECT_EQ(edit->text(), QStringLiteral("paperplane"));
  EXPECT_EQ(panel.symbol(), QStringLiteral("paperplane"));
  // Backspace removes only the selected "lane". If deleting completed again, the text would spring
  // back to "paperplane" and could not be shortened.
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(edit->text(), QStringLiteral("paperp")) << "deleting does not complete";
  EXPECT_FALSE(controller->apply_button()->isEnabled());
  QTest::keyClicks(edit, QStringLiteral("l"));
  ASSERT_EQ(panel.symbol(), QStringLiteral("paperplane"));
  ASSERT_TRUE(controller->apply_button()->isEnabled());

  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(owner.applied, QStringList{QStringLiteral("paperplane")});
  // This must stop the test on failure, because front() on an empty vector is undefined.
  ASSERT_EQ(owner.senders.size(), 1u);
  EXPECT_EQ(owner.senders.front(), &panel);

  QTest::keyClicks(edit, QStringLiteral("zz"));
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(owner.applied.size(), 1) << "nothing to apply without an image";
}

TEST_F(SymbolPanel, PickingFromTheListSetsPreviewsAndSelectsTheName)
{
  owner_t owner;
  owner.show();
  owner.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
  VezSymbolPanel panel;
  panel.show_window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window()));
  VezSymbolViewController* controller = panel.symbol_view_controller();
  QComboBox* box = controller->combo_box();
  // QComboBox makes the first item added to an empty box current by default, so having no current
  // row takes deliberate handling.
  EXPECT_EQ(box->currentIndex(), -1) << "nothing is picked by itself";
  EXPECT_TRUE(box->currentText().isEmpty());

  auto const& all = VezSymbolViewController::all_symbols();
  // A missing name would give an index equal to the list size, which the next check catches. The
  // index also serves as the row in the box, so the box must list the names in this same order.
  int const trash = static_cast<int>(std::find(all.begin(), all.end(), "trash") - all.begin());
  ASSERT_LT(trash, static_cast<int>(all.size()));
  // The fixed format gives every pixel an alpha value to test. A missing icon yields an image of
  // zero size, so the loops never run and the check fails as it should.
  QImage const shown = box->itemIcon(trash).pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
  bool drawn = false;
  for(int y = 0; y < shown.height() && !drawn; ++y)
    for(int x = 0; x < shown.width() && !drawn; ++x)
      drawn = qAlpha(shown.pixel(x, y)) > 0;
  EXPECT_TRUE(drawn) << "the list shows the symbol";
  box->showPopup();
  ASSERT_TRUE(ks::test::pump_both([&] { return box->view()->isVisible(); }));
  int const current = box->view()->currentIndex().row();
  // The rectangle is in viewport coordinates and is computed anew on each call, so the answer
  // follows scrolling. A row that is only partly visible does not count.
  auto const shows_trash = [box, trash] { return box->view()->viewport()->rect().contains(box->view()->visualRect(box->model()->index(trash, 0))); };
  ASSERT_FALSE(shows_trash()) << "the open list starts at its top";
  controller->set_symbol(QStringLiteral("trash"));
  EXPECT_TRUE(shows_trash()) << "a complete name scrolls the open list to it";
  EXPECT_EQ(box->view()->currentIndex().row(), current) << "without selecting it";
  // This only moves the highlight in the list; the Return key that follows makes the choice.
  box->view()->setCurrentIndex(box->model()->index(trash, 0));
  QTest::keyClick(box->view(), Qt::Key_Return);
  ASSERT_TRUE(ks::test::pump_both([&] { return !box->view()->isVisible(); }));
  EXPECT_EQ(panel.symbol(), QStringLiteral("trash"));
  EXPECT_EQ(box->lineEdit()->selectedText(), QStringLiteral("trash"));
  EXPECT_TRUE(controller->image_view()->has_image());

  // A disabled button ignores click(), so the recorded symbol also proves that picking enabled it.
  controller->apply_button()->click();
  EXPECT_EQ(owner.applied, QStringList{QStringLiteral("trash")}) << "the window the panel came from answers";
}

// The panel goes away from the keyboard as a panel does: Escape (once the
// open list has taken its own) and the Close Window key, which no menu bar
// carries in a floating panel; neither applies the symbol typed.
TEST_F(SymbolPanel, EscapeAndCloseWindowPutThePanelAwayWithoutApplying)
{
  owner_t owner;
  owner.show();
  owner.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
  VezSymbolPanel panel;
  // One panel serves both rounds, so the second also shows that a panel put away can be opened
  // again.
  for(QKeyCombination key : { QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W) }) {
    panel.show_window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window()));
    QLineEdit* const edit = panel.symbol_view_controller()->combo_box()->lineEdit();
    edit->setFocus();
    // The second round may find "trash" still in the field; without selecting it, typing would
    // give "trashtrash".
    edit->selectAll();
    // A complete name could be applied, so the empty record below is not merely due to an unknown
    // symbol.
    QTest::keyClicks(edit, QStringLiteral("trash"));
    QTest::keyClick(edit, key.key(), key.keyboardModifiers());
    EXPECT_TRUE(ks::test::pump_both([&] { return !panel.window()->isVisible(); }, std::chrono::seconds(1)))
      << QKeySequence(key).toString().toStdString();
    EXPECT_TRUE(owner.applied.isEmpty());
  }

  panel.show_window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window()));
  QComboBox* const box = panel.symbol_view_controller()->combo_box();
  box->showPopup();
  ASSERT_TRUE(ks::test::pump_both([&] { return box->view()->isVisible(); }));
  QTest::keyClick(box->view(), Qt::Key_Escape);
  // The list has to be gone before the panel is checked, or the check could pass before Escape has
  // taken full effect.
  ASSERT_TRUE(ks::test::pump_both([&] { return !box->view()->isVisible(); }));
  EXPECT_TRUE(panel.window()->isVisible()) << "Escape in the open list closes the list only";
  panel.window()->hide();
}

} // namespace
