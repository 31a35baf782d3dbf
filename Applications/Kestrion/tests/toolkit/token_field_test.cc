// The token field by keyboard: typed words become tokens at a space, a
// comma, Return or Tab; completion offers names and turns the chosen one
// into its token; Left, Backspace and Delete select and remove tokens;
// Escape cancels; the string value joins it all with single spaces.
#include "../qt_harness.h"

#include <toolkit/token_field.h>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

struct token_window_t {
  QWidget window;
  VezTokenField* field = new VezTokenField;
  QLineEdit* next = new QLineEdit;
  int returns = 0;
  int cancels = 0;
  int changes = 0;

  token_window_t()
  {
    auto* column = new QVBoxLayout(&window);
    column->addWidget(field);
    column->addWidget(next);
    field->setAccessibleName(QStringLiteral("Tags"));
    next->setAccessibleName(QStringLiteral("Next"));
    // Names stand for lower-case keywords, as the tags editor's do.
    field->set_completions({ QStringLiteral("Work"), QStringLiteral("Weekend"), QStringLiteral("Home") });
    field->set_completion_skips(QStringLiteral("-"));
    field->token_for_text = [](QString const& typed) { return typed.toLower(); };
    field->display_for_token = [](QString const& token) { return token.toUpper(); };
    field->on_return = [this] { ++returns; };
    field->on_cancel = [this] { ++cancels; };
    field->on_change = [this] { ++changes; };
    window.resize(400, 80);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
  }
  QLineEdit* edit() const { return field->line_edit(); }
  std::vector<std::string> shown() const
  {
    std::vector<std::string> result;
    for(VezTokenChip* chip : field->chips())
      result.push_back(chip->text().toStdString());
    return result;
  }
};

TEST(TokenField, TypedWordsBecomeTokensAtSeparators)
{
  token_window_t w;
  QTest::keyClicks(w.edit(), QStringLiteral("Alpha beta,gamma"));
  EXPECT_EQ(w.field->tokens(), (QStringList{ "alpha", "beta" }));
  EXPECT_EQ(w.edit()->text(), QStringLiteral("gamma"));
  // The word being typed is part of the value already.
  EXPECT_EQ(w.field->string_value(), QStringLiteral("alpha beta gamma"));
  QTest::keyClick(w.edit(), Qt::Key_Return);
  EXPECT_EQ(w.field->tokens(), (QStringList{ "alpha", "beta", "gamma" }));
  EXPECT_EQ(w.returns, 1);
  EXPECT_EQ(w.shown(), (std::vector<std::string>{ "ALPHA", "BETA", "GAMMA" }));
  EXPECT_EQ(w.field->chips()[1]->accessibleName(), QStringLiteral("BETA"));
  EXPECT_EQ(w.edit()->accessibleDescription(), QStringLiteral("ALPHA, BETA, GAMMA"));
  // Two spaces make no empty token.
  QTest::keyClicks(w.edit(), QStringLiteral("  "));
  EXPECT_EQ(w.field->tokens().size(), 3);
  EXPECT_GT(w.changes, 0);

  // Tab turns the typed word into a token and moves on.
  QTest::keyClicks(w.edit(), QStringLiteral("delta"));
  QTest::keyClick(w.edit(), Qt::Key_Tab);
  EXPECT_EQ(w.field->tokens().back(), QStringLiteral("delta"));
  EXPECT_TRUE(w.next->hasFocus());

  w.field->set_string_value(QStringLiteral(" x  y "));
  EXPECT_EQ(w.field->tokens(), (QStringList{ "x", "y" }));
  EXPECT_EQ(w.field->string_value(), QStringLiteral("x y"));
}

TEST(TokenField, CompletionOffersNamesAndChoosingOneMakesItsToken)
{
  token_window_t w;
  QTest::keyClicks(w.edit(), QStringLiteral("we"));
  QAbstractItemView* const popup = w.field->completer()->popup();
  ASSERT_TRUE(ks::test::pump_both([&] { return popup->isVisible(); }, std::chrono::seconds(2)));
  EXPECT_EQ(w.field->completer()->completionCount(), 1) << "only names starting with the word, ignoring case";
  QTest::keyClick(popup, Qt::Key_Down);
  QTest::keyClick(popup, Qt::Key_Return);
  EXPECT_EQ(w.field->tokens(), QStringList{ "weekend" });
  EXPECT_TRUE(w.edit()->text().isEmpty());
  EXPECT_EQ(w.returns, 0) << "Return chose a completion; it does not commit the field";
  EXPECT_FALSE(popup->isVisible());

  // A leading "-" is kept and not matched.
  QTest::keyClicks(w.edit(), QStringLiteral("-h"));
  ASSERT_TRUE(ks::test::pump_both([&] { return popup->isVisible(); }, std::chrono::seconds(2)));
  QTest::keyClick(popup, Qt::Key_Down);
  QTest::keyClick(popup, Qt::Key_Return);
  EXPECT_EQ(w.field->tokens(), (QStringList{ "weekend", "-home" }));

  // Escape closes the list first, and only then cancels.
  QTest::keyClicks(w.edit(), QStringLiteral("wo"));
  ASSERT_TRUE(ks::test::pump_both([&] { return popup->isVisible(); }, std::chrono::seconds(2)));
  QTest::keyClick(popup, Qt::Key_Escape);
  EXPECT_FALSE(popup->isVisible());
  EXPECT_EQ(w.cancels, 0);
  QTest::keyClick(w.edit(), Qt::Key_Escape);
  EXPECT_EQ(w.cancels, 1);
}

TEST(TokenField, KeysSelectAndDeleteTokens)
{
  token_window_t w;
  w.field->set_tokens({ "a", "b", "c" });
  // Backspace at the start selects the last token, a second one deletes it.
  QTest::keyClick(w.edit(), Qt::Key_Backspace);
  EXPECT_EQ(w.field->selected_token(), 2);
  EXPECT_TRUE(w.field->chips()[2]->selected());
  EXPECT_EQ(w.edit()->accessibleDescription(), QStringLiteral("Selected: C"));
  QTest::keyClick(w.edit(), Qt::Key_Backspace);
  EXPECT_EQ(w.field->tokens(), (QStringList{ "a", "b" }));
  EXPECT_EQ(w.field->selected_token(), -1);

  // Left walks back over the tokens, Delete removes the selected one and
  // the selection stays on the token that took its place.
  QTest::keyClick(w.edit(), Qt::Key_Left);
  QTest::keyClick(w.edit(), Qt::Key_Left);
  EXPECT_EQ(w.field->selected_token(), 0);
  QTest::keyClick(w.edit(), Qt::Key_Delete);
  EXPECT_EQ(w.field->tokens(), QStringList{ "b" });
  EXPECT_EQ(w.field->selected_token(), 0);
  // Right past the last token goes back to typing; typing deselects.
  QTest::keyClick(w.edit(), Qt::Key_Right);
  EXPECT_EQ(w.field->selected_token(), -1);
  QTest::keyClick(w.edit(), Qt::Key_Left);
  QTest::keyClicks(w.edit(), QStringLiteral("z"));
  EXPECT_EQ(w.field->selected_token(), -1);
  EXPECT_EQ(w.edit()->text(), QStringLiteral("z"));
  // Backspace inside a typed word edits the word, not the tokens.
  QTest::keyClick(w.edit(), Qt::Key_Backspace);
  EXPECT_TRUE(w.edit()->text().isEmpty());
  EXPECT_EQ(w.field->tokens(), QStringList{ "b" });
  // A click on a chip selects it.
  QTest::mouseClick(w.field->chips()[0], Qt::LeftButton);
  EXPECT_EQ(w.field->selected_token(), 0);
  QTest::keyClick(w.edit(), Qt::Key_Escape);
  EXPECT_EQ(w.field->selected_token(), -1) << "Escape on a selected token only deselects";
  EXPECT_EQ(w.cancels, 0);
}

// Escape the field takes is the field's, not the window's: a button that
// answers Escape elsewhere in the window (a search bar's Cancel) is not
// clicked while the field closes its owner or drops a token's selection;
// a field with nothing to do with Escape leaves it to the window.
TEST(TokenField, EscapeTheFieldTakesIsNotTheWindowsShortcut)
{
  struct case_t { char const* what; bool owner_cancels; bool token_selected; int cancels; int clicks; };
  case_t const cases[] = {
    { "the owner cancels", true, false, 1, 0 },
    { "a token is selected", true, true, 0, 0 },
    { "nothing to do", false, false, 0, 1 },
  };
  for(case_t const& c : cases) {
    token_window_t w;
    auto* close = new QPushButton(QStringLiteral("Cancel"));
    close->setShortcut(QKeySequence(Qt::Key_Escape));
    int clicks = 0;
    QObject::connect(close, &QPushButton::clicked, [&] { ++clicks; });
    w.window.layout()->addWidget(close);
    close->show();
    if(!c.owner_cancels)
      w.field->on_cancel = nullptr;
    w.field->set_tokens({ "a" });
    if(c.token_selected)
      w.field->select_token(0);
    QTest::keyClick(w.edit(), Qt::Key_Escape);
    ks::test::pump_for(std::chrono::milliseconds(300)); // a shortcut's click follows its flash
    EXPECT_EQ(w.cancels, c.cancels) << c.what;
    EXPECT_EQ(clicks, c.clicks) << c.what;
    EXPECT_EQ(w.field->selected_token(), -1) << c.what;
  }
}

} // namespace

namespace {

// Where `widget` shows inside the field's frame, in the field's
// coordinates: empty when it is wholly outside.
QRect shown_part(VezTokenField* field, QWidget* widget)
{
  QRect const at(widget->mapTo(field, QPoint(0, 0)), widget->size());
  return at & field->contentsRect();
}

} // namespace

// More tokens than the field is wide: each keeps its whole text, and the
// row of tokens scrolls to keep in view what the keyboard is on, the word
// being typed or the selected token. The tokens were squeezed to fit,
// shown as "Fin…" and "Fa…" or as empty rings, and the word being typed
// had 40 pixels.
TEST(TokenField, TokensThatDoNotFitKeepTheirTextAndTheRowScrollsToTheKeyboard)
{
  token_window_t w;
  w.window.resize(300, 80);
  QStringList tokens;
  for(char const* name : { "finance", "family", "finland-trip", "work", "travel", "receipts-2026", "important", "later" })
    tokens.push_back(QString::fromLatin1(name));
  w.field->set_tokens(tokens);
  ks::test::pump_for(std::chrono::milliseconds(20));
  ASSERT_EQ(w.field->chips().size(), 8u);
  for(VezTokenChip* chip : w.field->chips())
    EXPECT_EQ(chip->width(), chip->sizeHint().width()) << chip->text().toStdString();
  EXPECT_LT(w.field->width(), 300) << "the field stays inside its window";

  // Typing: the word being typed shows whole.
  QTest::keyClicks(w.edit(), QStringLiteral("weekend-plans"));
  ks::test::pump_for(std::chrono::milliseconds(20));
  QRect const typed = shown_part(w.field, w.edit());
  EXPECT_GE(typed.width(), w.edit()->fontMetrics().horizontalAdvance(QStringLiteral("weekend-plans")));
  w.edit()->clear();

  // Left walks back to the first token: each selected token comes into view.
  for(int index = 7; index >= 0; --index) {
    QTest::keyClick(w.edit(), Qt::Key_Left);
    ks::test::pump_for(std::chrono::milliseconds(5));
    ASSERT_EQ(w.field->selected_token(), index);
    VezTokenChip* const chip = w.field->chips()[static_cast<size_t>(index)];
    EXPECT_EQ(shown_part(w.field, chip).width(), chip->width()) << index;
  }
  // Right past the last one: the typing place is in view again.
  for(int index = 0; index < 8; ++index)
    QTest::keyClick(w.edit(), Qt::Key_Right);
  ks::test::pump_for(std::chrono::milliseconds(5));
  ASSERT_EQ(w.field->selected_token(), -1);
  EXPECT_GE(shown_part(w.field, w.edit()).width(), 40);

  // Few tokens in a wide field start at its left edge, as before.
  w.field->set_tokens({ "a", "b" });
  w.window.resize(400, 80);
  ks::test::pump_for(std::chrono::milliseconds(20));
  EXPECT_LE(w.field->chips()[0]->mapTo(w.field, QPoint(0, 0)).x(), w.field->contentsRect().left() + 4);
}
