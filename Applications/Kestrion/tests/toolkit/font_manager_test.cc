// User fonts: the target follows focus up through parents, the dialog writes
// the focused target's key and the target redraws, reset and the line-height
// delta, and stored values that are no font.
#include "../qt_harness.h"

#include <toolkit/command_router.h>
#include <toolkit/font_manager.h>
#include <toolkit/font_panel.h>

#include <foundation/user_defaults.h>

#include <QtGui/QAccessible>
#include <QtGui/QFontDatabase>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFontDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// A focusable widget that is also a font target: it takes its font from the key it was given when
// constructed, and reads it again whenever the watcher calls back. Tests therefore see a stored
// change by looking at font() and redraws, without asking the manager.
class font_target_view_t : public QWidget, public VezFontManagerTarget {
public:
  // font_for_target() calls the virtual getters below while the constructor is still running. That
  // works because the call is in this class's own constructor body, after the members they return
  // have been initialized.
  font_target_view_t(std::string key, std::string line_height_key = {}, std::optional<QFont> fallback = {})
    : _key(std::move(key)), _line_height_key(std::move(line_height_key)), _fallback(std::move(fallback))
  {
    setAccessibleName(QString::fromStdString(_key));
    setFocusPolicy(Qt::StrongFocus);
    setFont(VezFontManager::font_for_target(*this));
    // The callback is handed no font, so it looks the font up again. One path thus covers both a
    // newly chosen font and a reset, where the lookup ends at the default.
    new VezFontTargetWatcher(*this, this, [this] {
      setFont(VezFontManager::font_for_target(*this));
      ++redraws;
    });
  }
  std::string font_defaults_identifier() const override { return _key; }
  std::string font_line_height_defaults_identifier() const override { return _line_height_key; }
  std::optional<QFont> default_font() const override { return _fallback; }

  // Counts watcher callbacks only. The setFont() in the constructor leaves it at 0, so a nonzero
  // count means a change was delivered.
  int redraws = 0;

private:
  std::string _key;
  std::string _line_height_key;
  // Without a value the lookup falls through to the application font.
  std::optional<QFont> _fallback;
};

// Keyboard focus is given only within an active window, so tests call this before setFocus(). It
// returns void because ASSERT_TRUE needs that, and a failure leaves this helper only, not the
// calling test.
void font_test_show_active(QWidget& window)
{
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Differs in both family and size from the 9-point monospaced fallback, so a test can tell a
// stored font from a default one.
QFont serif_font()
{
  QFont font(QStringLiteral("DejaVu Serif"));
  font.setPointSize(17);
  return font;
}

// Stores each bad value under two keys, one whose target has its own default font and one whose
// target has none, so both ends of the fallback are checked with the same input.
TEST(FontManager, StoredValuesThatAreNoFontGiveTheDefaultFont)
{
  QFont fallback(QStringLiteral("DejaVu Sans Mono"));
  fallback.setPointSize(9);
  font_target_view_t with_default("KsTestFontFallback", {}, fallback);
  font_target_view_t without_default("KsTestFontFallbackSystem");
  // The value is a plist::any_t rather than a string because two of the cases are not text at all:
  // a number and raw data.
  struct case_t { char const* what; plist::any_t value; };
  std::vector<case_t> const cases = {
    {"a lone word", plist::any_t("garbage")},
    {"empty text", plist::any_t("")},
    {"no family", plist::any_t(",12")},
    {"a size that is no number", plist::any_t("Sans,big")},
    {"a zero size", plist::any_t("Sans,0,0")},
    {"too many fields", plist::any_t("Sans,10,-1,5,50,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")},
    {"a number", plist::any_t(int32_t(12))},
    {"archived data", plist::any_t(plist::data_t{0x62, 0x70, 0x6c, 0x69, 0x73, 0x74})},
  };
  for(case_t const& c : cases) {
    // A failed write has to stop the test, since the lookups below would otherwise judge the value
    // left by the previous case.
    ASSERT_TRUE(vez::defaults::set("KsTestFontFallback", c.value));
    ASSERT_TRUE(vez::defaults::set("KsTestFontFallbackSystem", c.value));
    QFont const font = VezFontManager::font_for_target(with_default);
    EXPECT_TRUE(VezEqualFonts(font, fallback)) << c.what << ": " << font.toString().toStdString();
    QFont const system = VezFontManager::font_for_target(without_default);
    EXPECT_TRUE(VezEqualFonts(system, QApplication::font())) << c.what;
    // Equality with the application font would also hold if both were empty, so the family and
    // size are checked on their own.
    EXPECT_FALSE(system.family().isEmpty()) << c.what;
    EXPECT_GT(system.pointSizeF(), 0) << c.what;
  }
  // The same key now gets valid text from QFont::toString(), which must win over the target's
  // default of 9 points and give 17 points back.
  ASSERT_TRUE(vez::defaults::set("KsTestFontFallback", plist::any_t(serif_font().toString().toStdString())));
  EXPECT_TRUE(VezEqualFonts(VezFontManager::font_for_target(with_default), serif_font())) << "a stored font is read back";
  ASSERT_TRUE(vez::defaults::remove("KsTestFontFallback"));
  EXPECT_TRUE(VezEqualFonts(VezFontManager::font_for_target(with_default), fallback)) << "nothing stored";
}

TEST(FontManager, TargetIsTheNearestTargetAboveTheFocusedView)
{
  VezFontManager& manager = VezFontManager::shared();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* list = new font_target_view_t("KsTestMessagesOutlineFont");
  // The line edit is a child of the target and no target itself, so the manager has to climb one
  // parent to reach the list. The search field further down has only the window above it, which is
  // no target.
  auto* inner = new QLineEdit(list);
  inner->setAccessibleName(QStringLiteral("Cell editor"));
  auto* plain = new QLineEdit;
  plain->setAccessibleName(QStringLiteral("Search"));
  auto* other = new font_target_view_t("KsTestMailboxesOutlineFont");
  layout->addWidget(list);
  layout->addWidget(plain);
  layout->addWidget(other);
  font_test_show_active(window);
  QSignalSpy changes(&manager, &VezFontManager::target_changed);

  inner->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return manager.target() == list; }));
  EXPECT_TRUE(manager.has_target());
  plain->setFocus();
  // That nothing happens can't be awaited with a condition, so the loops turn for a fixed time
  // before the check.
  ks::test::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(manager.target(), list) << "a view without a target above it keeps the target";
  // The shared manager may have changed target several times while the window was activated and
  // focused, so later counts are compared with this number and not with zero.
  qsizetype const seen = changes.count();
  manager.set_target(list);
  // Resolves upward to the list, which is already the target, so no signal is due even though the
  // argument differs.
  manager.set_target(inner);
  EXPECT_EQ(changes.count(), seen) << "the same target again changes nothing";
  other->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return manager.target() == other; }));
  EXPECT_EQ(changes.count(), seen + 1);

  // Deleting the widget while it is the target must clear the target. Qt also takes a deleted
  // child out of its parent, so the window does not delete it again.
  delete other;
  EXPECT_FALSE(manager.has_target()) << "the target is held weakly";
}

// Follows one font choice from the dialog to the store and on to the widget, then back through the
// reset command. A second target stands by to show that its key and its widget stay untouched.
TEST(FontManager, DialogWritesTheTargetsKeyAndTheTargetRedraws)
{
  VezFontManager& manager = VezFontManager::shared();
  // Both keys are cleared before the widgets exist, because the constructor already reads the
  // font.
  vez::defaults::remove("KsTestPlainTextFont");
  vez::defaults::remove("KsTestOtherFont");
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* editor = new font_target_view_t("KsTestPlainTextFont");
  auto* other = new font_target_view_t("KsTestOtherFont");
  layout->addWidget(editor);
  layout->addWidget(other);
  font_test_show_active(window);
  editor->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return manager.target() == editor; }));

  VezFontPanel* panel = manager.font_panel(true);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(manager.default_font_selected());
  EXPECT_FALSE(panel->accessory()->reset_button()->isEnabled());
  // A match of the family alone is enough here, so the dialog may differ from the widget's font in
  // size or other attributes.
  EXPECT_TRUE(VezEqualFonts(panel->dialog()->currentFont(), editor->font()) || panel->dialog()->currentFont().family() == editor->font().family())
    << "the dialog shows the target's font";
  // A write at this point would turn the default into a stored choice, and the reset button would
  // have something to reset before the user did anything.
  EXPECT_FALSE(vez::defaults::get("KsTestPlainTextFont")) << "showing the font stores nothing";

  // Stands in for the user picking a font. The store is read right after with no loop turning, so
  // the write has to happen within this call, while the redraw may come later and is waited for.
  panel->dialog()->setCurrentFont(serif_font());
  std::optional<std::string> const stored = vez::defaults::get_string("KsTestPlainTextFont");
  ASSERT_TRUE(stored);
  std::optional<QFont> const font = VezFontManager::font_from_string(*stored);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->family(), QStringLiteral("DejaVu Serif"));
  EXPECT_EQ(font->pointSize(), 17);
  ASSERT_TRUE(ks::test::pump_both([&] { return editor->redraws > 0; }));
  EXPECT_EQ(editor->font().family(), QStringLiteral("DejaVu Serif"));
  // Checked after the editor's redraw has arrived.
  EXPECT_EQ(other->redraws, 0) << "only the focused target's key changes";
  EXPECT_FALSE(vez::defaults::get("KsTestOtherFont"));
  EXPECT_FALSE(manager.default_font_selected());
  EXPECT_TRUE(panel->accessory()->reset_button()->isEnabled());

  // Reset, through the window's command as the menu runs it.
  VezCommandTarget commands;
  VezFontManager::register_commands(commands);
  // The router asks this function for its command targets, and the function refers to commands by
  // reference, so commands is declared first and outlives the router.
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{&commands}; });
  ASSERT_TRUE(router.perform("resetFont:"));
  EXPECT_FALSE(vez::defaults::get("KsTestPlainTextFont"));
  EXPECT_TRUE(manager.default_font_selected());
  EXPECT_FALSE(panel->accessory()->reset_button()->isEnabled());
  // The first reset removed the key, so the command has nothing to act on and perform() reports
  // false.
  EXPECT_FALSE(router.perform("resetFont:")) << "nothing to reset";
  // The font choice already accounts for one redraw, so this waits for a count of at least two
  // before looking at the font.
  ASSERT_TRUE(ks::test::pump_both([&] { return editor->redraws > 1; }));
  EXPECT_TRUE(VezEqualFonts(editor->font(), QApplication::font()));
}

// One accessory serves three targets in turn: one with no line-height key, one with 3 stored and
// one with nothing stored. The field has to load each target's value without writing it to
// another's key.
TEST(FontManager, LineHeightDeltaBelongsToTheTarget)
{
  VezFontManager& manager = VezFontManager::shared();
  vez::defaults::set("KsTestListLineHeightDelta", plist::any_t(int32_t(3)));
  vez::defaults::remove("KsTestOtherListLineHeightDelta");
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* list = new font_target_view_t("KsTestListFont", "KsTestListLineHeightDelta");
  auto* other_list = new font_target_view_t("KsTestOtherListFont", "KsTestOtherListLineHeightDelta");
  // Leaves the line-height key at its empty default, which is what disables the field and shows 0.
  auto* text = new font_target_view_t("KsTestTextFont");
  layout->addWidget(list);
  layout->addWidget(other_list);
  layout->addWidget(text);
  font_test_show_active(window);
  VezFontPanelAccessory* accessory = manager.font_panel(true)->accessory();

  text->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return manager.target() == text; }));
  EXPECT_FALSE(accessory->enabled_delta_setting());
  EXPECT_FALSE(accessory->line_height_field()->isEnabled());
  EXPECT_EQ(accessory->line_height_field()->value(), 0);

  list->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return manager.target() == list; }));
  EXPECT_TRUE(accessory->line_height_field()->isEnabled());
  EXPECT_EQ(accessory->line_height_field()->value(), 3);
  // The field cuts 12 down to 10, and the cut value is what reaches the store.
  accessory->line_height_field()->setValue(12);
  EXPECT_EQ(accessory->line_height_field()->value(), 10) << "the field stops at 10";
  EXPECT_EQ(VezFontManager::line_height_delta("KsTestListLineHeightDelta"), 10);
  accessory->line_height_field()->setValue(-2);
  EXPECT_EQ(VezFontManager::line_height_delta("KsTestListLineHeightDelta"), -2);

  other_list->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return manager.target() == other_list; }));
  // The field goes from -2 to 0 by loading the new target, not by user input. Storing that change
  // would create the second key or overwrite the first, and the next two checks rule out both.
  EXPECT_EQ(accessory->line_height_field()->value(), 0);
  EXPECT_FALSE(vez::defaults::get("KsTestOtherListLineHeightDelta")) << "switching targets writes nothing";
  EXPECT_EQ(VezFontManager::line_height_delta("KsTestListLineHeightDelta"), -2);
}

// Leaves the manager with a target that has been destroyed, then checks that neither a font change
// nor the panel command acts without one.
TEST(FontManager, AChangeWithoutTargetStoresNothing)
{
  VezFontManager& manager = VezFontManager::shared();
  {
    font_target_view_t gone("KsTestGoneFont");
    // The widget dies at the closing brace while it is still the target.
    manager.set_target(&gone);
  }
  ASSERT_FALSE(manager.has_target());
  manager.change_font(serif_font());
  EXPECT_FALSE(vez::defaults::get("KsTestGoneFont"));
  VezCommandTarget commands;
  VezFontManager::register_commands(commands);
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{&commands}; });
  EXPECT_FALSE(router.perform("orderFrontFontPanel:")) << "the dialog needs a focused element";
}

TEST(FontManager, MessageFontsGiveFamilyAndPixelSize)
{
  QFont font(QStringLiteral("DejaVu Serif"));
  font.setPointSize(12);
  auto const [family, pixels] = font_family_and_pixel_size(font);
  EXPECT_EQ(family, "DejaVu Serif");
  // 12 points at 96 pixels per 72 points give 12 × 96 / 72 = 16 pixels. The 9-point font further
  // down gives 12 in the same way.
  EXPECT_FLOAT_EQ(pixels, 16.0f);

  // With both keys gone the default depends on the key: the fixed-width one gives the system's
  // fixed font, the other the application font.
  vez::defaults::remove("KsMessageViewFixedFont");
  vez::defaults::remove("KsMessageViewFont");
  EXPECT_EQ(message_view_font("KsMessageViewFixedFont"), QFontDatabase::systemFont(QFontDatabase::FixedFont));
  EXPECT_EQ(message_view_font("KsMessageViewFont"), QApplication::font());
  // Text that can't be read as a font must act like a missing value and still lead to the
  // fixed-width default, not the application font.
  vez::defaults::set("KsMessageViewFixedFont", plist::any_t("not a font"));
  EXPECT_EQ(message_view_font("KsMessageViewFixedFont"), QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QFont mono(QStringLiteral("DejaVu Sans Mono"));
  mono.setPointSize(9);
  vez::defaults::set("KsMessageViewFixedFont", plist::any_t(mono.toString().toStdString()));
  auto const [mono_family, mono_pixels] = font_family_and_pixel_size(message_view_font("KsMessageViewFixedFont"));
  EXPECT_EQ(mono_family, "DejaVu Sans Mono");
  EXPECT_FLOAT_EQ(mono_pixels, 12.0f);
  vez::defaults::remove("KsMessageViewFixedFont");
}

// Asks Qt's accessibility layer rather than the widgets, so it checks what a screen reader is
// given. Qt keeps the interfaces it returns, so they are not deleted here.
TEST(FontManager, PanelControlsHaveNamesAndRoles)
{
  VezFontPanel* panel = VezFontManager::shared().font_panel(true);
  QAccessibleInterface* reset = QAccessible::queryAccessibleInterface(panel->accessory()->reset_button());
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->role(), QAccessible::Button);
  EXPECT_EQ(reset->text(QAccessible::Name), QStringLiteral("Reset to Default Font"));
  QAccessibleInterface* delta = QAccessible::queryAccessibleInterface(panel->accessory()->line_height_field());
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->text(QAccessible::Name), QStringLiteral("Line height delta"));
}

// The panel goes away from the keyboard whole: Escape and the Close Window
// key, which no menu bar carries in the panel, close it, and it opens again
// with its font fields in it.
TEST(FontManager, EscapeAndCloseWindowCloseThePanelWhole)
{
  QWidget target;
  target.show();
  VezFontManager::shared().set_target(&target);
  VezFontPanel* const panel = VezFontManager::shared().font_panel(true);
  QFontDialog* const dialog = panel->findChild<QFontDialog*>();
  ASSERT_NE(dialog, nullptr);
  // Each key gets a full round of show, close and show again, and the hide() at the end gives the
  // next key a closed panel to start from.
  for(QKeyCombination key : { QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W) }) {
    panel->show();
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    QLineEdit* const family = dialog->findChild<QLineEdit*>();
    ASSERT_NE(family, nullptr);
    // The key is sent to a field inside the embedded dialog, so the dialog gets its chance at it
    // before the panel does.
    family->setFocus();
    QTest::keyClick(family, key.key(), key.keyboardModifiers());
    EXPECT_TRUE(ks::test::pump_both([&] { return !panel->isVisible(); }, std::chrono::seconds(1)))
      << QKeySequence(key).toString().toStdString();
    panel->show();
    // A QDialog hides itself on Escape. If only the dialog went away, or went away along with the
    // panel, the panel would come back empty.
    EXPECT_TRUE(dialog->isVisible()) << "the font fields are still in the panel after " << QKeySequence(key).toString().toStdString();
    panel->hide();
  }
  VezFontManager::shared().set_target(nullptr);
}

} // namespace
