// The chooser's pieces: the search field as assistive technologies read it,
// the range translation behind it, the row that shows its selection without
// focus, and the file cell whose matches stay readable when selected.
#include "../qt_harness.h"

#include <toolkit/colors.h>
#include <toolkit/file_table_cell.h>
#include <toolkit/inactive_row_view.h>
#include <toolkit/linked_search_field.h>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace toolkit = vez::toolkit;

namespace {

// Checks the search field, the table row and the file cell through their public state, the
// accessibility interfaces and rendered pixels. Offsets given to the field's text interface count
// a space on each side of the real text, and the tests compare them with the field's own unpadded
// positions. A row works out its highlight from its flags and its window's activation, then hands
// a background style to the cells inside it. The file cell answers that style by swapping colours.
// This helper brings a window to the front, which also makes the one before it inactive.
void show_and_activate(QWidget& window)
{
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(TranslateAXRange, PaddedRangesBecomeRealRanges)
{
  using toolkit::ax_range_t;
  using toolkit::ax_translation_t;
  // The expected value holds the leading spaces covered, the real range, and the trailing spaces
  // covered. For {0, 7} the spaces sit at 0 and 6 and the real text at 1 to 5, which gives 1, {0,
  // 5}, 1.
  struct case_t { ax_range_t requested; std::optional<ax_translation_t> expected; };
  // One space each side of five real characters.
  case_t const cases[] = {
    {{0, 7}, ax_translation_t{1, {0, 5}, 1}},
    {{0, 1}, ax_translation_t{1, {0, 0}, 0}},
    {{6, 1}, ax_translation_t{0, {5, 0}, 1}},
    {{3, 0}, ax_translation_t{0, {2, 0}, 0}},
    {{0, 0}, ax_translation_t{0, {0, 0}, 0}},   // an empty range at the start maps to 0
    {{7, 0}, ax_translation_t{0, {5, 0}, 0}},   // past the real text: its end
    {{2, 3}, ax_translation_t{0, {1, 3}, 0}},
    {{2, 6}, std::nullopt},                     // beyond the padded text
    {{-1, 1}, std::nullopt},
  };
  // The 5 is the real length, so the padded text has 7 places. {2, 6} would end at 8 and has no
  // translation, while {7, 0} ends just at 7 and has one.
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::TranslateAXRange(c.requested, 5), c.expected) << c.requested.location << "," << c.requested.length;
}

TEST(LinkedSearchField, ScreenReadersReadThePaddedTextAndSetRealRanges)
{
  VezLinkedSearchField field;
  field.setText(QStringLiteral("abc"));
  field.setCursorPosition(1);
  // Qt owns the returned interface, so the test must not delete it.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&field);
  ASSERT_NE(accessible, nullptr);
  QAccessibleTextInterface* text = accessible->textInterface();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral(" abc "));
  EXPECT_EQ(accessible->text(QAccessible::Help), VezLinkedSearchField::help_text());
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Filter"));
  EXPECT_EQ(text->characterCount(), 5);
  EXPECT_EQ(text->cursorPosition(), 2) << "the selection (1, 0) reads as (2, 0)";

  // The arguments are the selection's index, then start and end offsets, not a length. The range 0
  // to 5 covers both spaces, and only the three real characters become selected.
  text->setSelection(0, 0, 5);
  EXPECT_EQ(field.selectionStart(), 0);
  EXPECT_EQ(field.selectedText(), QStringLiteral("abc"));
  int start = -1, end = -1;
  text->selection(0, &start, &end);
  // Reads back as 1 to 4, not the 0 to 5 that was set: the field selects real characters only, and
  // their positions shift by one for the leading space.
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(1, 4));

  EXPECT_EQ(text->text(0, 5), QStringLiteral(" abc "));
  EXPECT_EQ(text->text(1, 4), QStringLiteral("abc"));
  EXPECT_EQ(text->text(0, 2), QStringLiteral(" a"));
  EXPECT_EQ(text->text(0, 1), QStringLiteral(" "));
  // The end, 8, lies past the 5 padded characters; the range is refused whole instead of being cut
  // to what exists.
  EXPECT_EQ(text->text(2, 8), QString()) << "a range beyond the text gets an empty answer";
  // Padded offset 2 is real offset 1, the letter b, and the boundaries come back in padded
  // positions too.
  EXPECT_EQ(text->textAtOffset(2, QAccessible::CharBoundary, &start, &end), QStringLiteral("b"));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(2, 3));

  accessible->setText(QAccessible::Value, QStringLiteral(" xyz "));
  EXPECT_EQ(field.text(), QStringLiteral("abc")) << "the value is not set through the padding";
  // Editing by range does go through: padded 1 to 2 is real 0 to 1, so only the first letter is
  // replaced.
  accessible->editableTextInterface()->replaceText(1, 2, QStringLiteral("A"));
  EXPECT_EQ(field.text(), QStringLiteral("Abc"));
}

// A cell that records the style its row gives it.
class VezStyleRecorder final : public QWidget, public VezBackgroundStyleTarget {
public:
  using QWidget::QWidget;
  // Keeps every call in order, so a test can check the latest style and also count how often the
  // row spoke to its cell.
  void set_background_style(background_style_t style) override { styles.push_back(style); }
  std::vector<background_style_t> styles;
};

TEST(InactiveRowView, DrawsItsSelectionAsActiveOnlyWhenSelectedAndItsWindowIsActive)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* row = new VezInactiveTableRowView;
  row->setMinimumSize(80, 20);
  // Being a child of the row is enough to receive its style; no layout is involved.
  auto* cell = new VezStyleRecorder(row);
  layout->addWidget(row);
  show_and_activate(window);

  row->set_draw_as_highlighted(true);
  EXPECT_FALSE(row->effective_draw_as_highlighted()) << "not selected: nothing changes";
  EXPECT_TRUE(cell->styles.empty());

  row->set_selected(true);
  EXPECT_TRUE(row->effective_draw_as_highlighted());
  ASSERT_FALSE(cell->styles.empty());
  EXPECT_EQ(cell->styles.back(), background_style_t::emphasized);
  QImage const image = row->grab().toImage();
  // The point near the top left lies inside the selection and must have the palette's Active
  // highlight; the last pixel row must not.
  EXPECT_EQ(image.pixelColor(2, 2), row->palette().color(QPalette::Active, QPalette::Highlight));
  EXPECT_NE(image.pixelColor(2, image.height() - 1), row->palette().color(QPalette::Active, QPalette::Highlight)) << "one point less at the bottom";

  std::size_t const styles = cell->styles.size();
  row->update_draw_as_highlighted();
  EXPECT_EQ(cell->styles.size(), styles) << "no change, no work";

  QWidget other;
  show_and_activate(other);
  // The highlight flag and the selection are both still set, so the window's loss of activation
  // alone ends the active look.
  ASSERT_TRUE(ks::test::pump_both([&] { return !row->effective_draw_as_highlighted(); }));
  EXPECT_EQ(cell->styles.back(), background_style_t::normal);
  // Emphasis counts apart from the highlight flag: the window is still inactive here, yet the
  // interior style turns emphasized.
  row->set_emphasized(true);
  EXPECT_EQ(row->interior_background_style(), background_style_t::emphasized) << "a selected row of a focused list";
}

TEST(FileTableCell, MatchesTurnToTheSelectedColoursWhenEmphasized)
{
  QTextCharFormat match;
  match.setBackground(toolkit::matched_text_background_color());
  match.setUnderlineStyle(QTextCharFormat::SingleUnderline);
  match.setUnderlineColor(toolkit::matched_text_underline_color());
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  // Each run is a start, a length and a format: the match covers "Inv" and the bold run "ices",
  // leaving the "o" between them plain.
  attributed_text_t const name{QStringLiteral("Invoices 2026.pdf"), {{0, 3, match}, {4, 4, bold}}};

  auto* close = new QToolButton;
  close->setAccessibleName(QStringLiteral("Remove"));
  VezFileTableCellView cell(close);
  cell.set_object_value({QIcon(), name, {QStringLiteral("~/Documents/Bills"), {}}});
  EXPECT_EQ(cell.text_field()->text().formats.front().format.background().color(), toolkit::matched_text_background_color());

  cell.set_background_style(background_style_t::emphasized);
  auto const& shown = cell.text_field()->text().formats;
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[0].format.background().color(), toolkit::matched_text_selected_background_color());
  EXPECT_EQ(shown[0].format.underlineColor(), toolkit::matched_text_selected_underline_color());
  // The bold run never had a background, so the swap must not give it one.
  EXPECT_FALSE(shown[1].format.hasProperty(QTextFormat::BackgroundBrush)) << "runs without a match stay as they are";
  EXPECT_EQ(cell.folder_text_field()->color(), QColor::fromRgbF(0.9, 0.9, 0.9));

  // Returning to normal must bring the first colours back, so emphasis may not lose which runs are
  // matches.
  cell.set_background_style(background_style_t::normal);
  EXPECT_EQ(cell.text_field()->text().formats.front().format.background().color(), toolkit::matched_text_background_color());
  EXPECT_EQ(cell.folder_text_field()->color(), QColor::fromRgbF(0.5, 0.5, 0.5));

  // Screen readers meet the name, the folder, the close button and the icon.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&cell);
  ASSERT_EQ(accessible->childCount(), 4);
  // Both sides are cast to QObject pointers so that the same type is compared. The child order is
  // checked as well as the count.
  EXPECT_EQ(accessible->child(0)->object(), static_cast<QObject*>(cell.text_field()));
  EXPECT_EQ(accessible->child(1)->object(), static_cast<QObject*>(cell.folder_text_field()));
  EXPECT_EQ(accessible->child(2)->object(), static_cast<QObject*>(close));
  EXPECT_EQ(accessible->child(3)->object(), static_cast<QObject*>(cell.image_view()));
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Invoices 2026.pdf, ~/Documents/Bills"));
  EXPECT_EQ(accessible->child(0)->role(), QAccessible::StaticText);
  EXPECT_EQ(accessible->child(0)->text(QAccessible::Name), QStringLiteral("Invoices 2026.pdf"));
}

TEST(FileTableCell, ARowPassesItsStyleToItsCells)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* row = new VezInactiveTableRowView;
  auto* row_layout = new QVBoxLayout(row);
  auto* cell = new VezFileTableCellView(new QToolButton, row);
  row_layout->addWidget(cell);
  layout->addWidget(row);
  show_and_activate(window);
  row->set_draw_as_highlighted(true);
  row->set_selected(true);
  EXPECT_EQ(cell->background_style(), background_style_t::emphasized);
  // The highlight flag stays on and the window stays active; deselecting is enough to send the
  // cell back to normal.
  row->set_selected(false);
  EXPECT_EQ(cell->background_style(), background_style_t::normal);
}

} // namespace
