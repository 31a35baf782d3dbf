// The toolkit's shared extensions: URL character sets, key-view loops,
// adding views, separators, pop-up sizing, alert focus, tinted symbols,
// sound names, string-list transformers, spell-checker tags, shortcuts on
// non-Latin keyboards, file icons, part images and dynamic menu titles.
#include "../qt_harness.h"

#include <toolkit/alert_focus.h>
#include <toolkit/bundle_image.h>
#include <toolkit/control_key_maps.h>
#include <toolkit/file_icon.h>
#include <toolkit/icon_theme.h>
#include <toolkit/key_mapping.h>
#include <toolkit/key_view_loop.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>
#include <toolkit/popup_size.h>
#include <toolkit/separator_box.h>
#include <toolkit/sound_names.h>
#include <toolkit/spelling_tag.h>
#include <toolkit/string_list_transformer.h>
#include <toolkit/subviews.h>
#include <toolkit/symbol_tint.h>
#include <toolkit/text_cut.h>
#include <toolkit/url_character_sets.h>

#include <test_support/temp_home.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace toolkit = vez::toolkit;

namespace {

// ASSERT_TRUE returns only from this helper, which must therefore be void; the calling test
// carries on after a failure. The wait is needed because QApplication::focusWidget() names a
// widget only while its window is the active one.
void show_active(QWidget& window)
{
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Each row encodes one text under one set and compares the bytes. Characters outside the set are
// escaped byte by byte in UTF-8, so "ü" becomes the two escapes %C3%BC. The "@" rows show why the
// sets are kept apart: it stays in message_id_value and becomes %40 in contacts_path.
TEST(UrlCharacterSets, OnlyTheSetsCharactersStayAsTheyAre)
{
  using toolkit::url_character_set_t;
  struct case_t { url_character_set_t set; char const* text; char const* expected; };
  case_t const cases[] = {
    {url_character_set_t::message_id_value, "<a.b+c_1~@x-y.org>", "%3Ca.b%2Bc_1~@x-y.org%3E"},
    {url_character_set_t::message_id_value, "a/b?c#d%", "a%2Fb%3Fc%23d%25"},
    {url_character_set_t::parameter_value, "Re: a b&c=d", "Re%3A%20a%20b%26c%3Dd"},
    {url_character_set_t::parameter_value, "Grüße", "Gr%C3%BC%C3%9Fe"},
    {url_character_set_t::contacts_path, "jo@x.org/a b;c", "jo%40x.org%2Fa%20b%3Bc"},
    {url_character_set_t::contacts_path, "!*'()$,[]", "%21%2A%27%28%29%24%2C%5B%5D"},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::url_encoded(QString::fromUtf8(c.text), c.set), QByteArray(c.expected)) << c.text;
  // url_allows gives the same answers for single code points that the table shows for whole texts.
  // A letter such as é is refused because it lies outside ASCII.
  EXPECT_TRUE(toolkit::url_allows(url_character_set_t::message_id_value, U'@'));
  EXPECT_FALSE(toolkit::url_allows(url_character_set_t::contacts_path, U'@'));
  EXPECT_FALSE(toolkit::url_allows(url_character_set_t::parameter_value, U'é'));
}

TEST(KeyViewLoop, TabAndShiftTabFollowTheHandMadeLoop)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  QLineEdit* fields[4];
  for(int i = 0; i < 4; ++i) {
    // The fields are made without a parent; adding them to the layout hands them to the window,
    // which deletes them when it goes out of scope.
    fields[i] = new QLineEdit;
    fields[i]->setAccessibleName(QStringLiteral("Field %1").arg(i));
    layout->addWidget(fields[i]);
  }
  // The window's own order is 0 1 2 3; the loop is 2 0 1 and leaves 3 out.
  VezSetupKeyViewLoop({fields[2], fields[0], fields[1]});
  // The list closes into a ring: 2 to 0, 0 to 1, and 1 back to 2. A field that was not given gets
  // no next view at all, rather than its neighbour in the layout.
  EXPECT_EQ(toolkit::next_key_view(fields[2]), fields[0]);
  EXPECT_EQ(toolkit::next_key_view(fields[0]), fields[1]);
  EXPECT_EQ(toolkit::next_key_view(fields[1]), fields[2]);
  EXPECT_EQ(toolkit::next_key_view(fields[3]), nullptr);

  show_active(window);
  fields[1]->setFocus();
  // Tab from field 1 tells the two orders apart: Qt's own order would go on to field 3, while the
  // loop returns to field 2. Focus is set first because the key must start from a known view.
  QTest::keyClick(fields[1], Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), fields[2]) << "the last view's next is the first";
  // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set, so both
  // are sent.
  QTest::keyClick(fields[2], Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), fields[1]) << "the loop decides which view precedes";
  // A view that cannot take focus now is passed over.
  fields[2]->setEnabled(false);
  // Field 2 is next but disabled, so the search goes on along the loop to field 0. Falling back to
  // the window's order would give field 3 instead.
  QTest::keyClick(fields[1], Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), fields[0]);

  // A text editor in a loop types its Tab.
  auto* body = new QTextEdit;
  layout->addWidget(body);
  // A child added to a window that is already on screen is not visible at once, and only a visible
  // widget can take focus, so show() comes before setFocus().
  body->show();
  // This is a second loop, apart from the first. If it took the Tab key, focus would move to field
  // 3; unchanged focus and a tab in the text together show that the editor got the key.
  VezSetupKeyViewLoop({fields[3], body});
  body->setFocus();
  QTest::keyClick(body, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), body);
  EXPECT_EQ(body->toPlainText(), QStringLiteral("\t"));
}

// key_view_order expands a given view into itself followed by the views inside it, in tab order.
// The walk below the group ends at "after", which lies outside the group, so "after" appears once,
// from its own place in the list.
TEST(KeyViewLoop, InnerViewsJoinUntilTheChainLeavesOrComesBack)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* group = new QWidget;
  auto* inner_layout = new QVBoxLayout(group);
  auto* inner_a = new QLineEdit;
  auto* inner_b = new QLineEdit;
  inner_layout->addWidget(inner_a);
  inner_layout->addWidget(inner_b);
  auto* after = new QLineEdit;
  layout->addWidget(group);
  layout->addWidget(after);
  EXPECT_EQ(toolkit::key_view_order({group, after}), (std::vector<QWidget*>{group, inner_a, inner_b, after}));
  // inner_b is given itself, so the walk below the group stops before it.
  EXPECT_EQ(toolkit::key_view_order({group, inner_b}), (std::vector<QWidget*>{group, inner_a, inner_b}));

  // With one view the ring would lead from the view to itself, so no link is made and
  // next_key_view returns null.
  QLineEdit alone;
  VezSetupKeyViewLoop({&alone});
  EXPECT_EQ(toolkit::next_key_view(&alone), nullptr) << "a single view gets no next view";
}

TEST(Subviews, AddedInOrderSkippingNullsAndKeepingAHide)
{
  QWidget superview;
  auto* layout = new QVBoxLayout(&superview);
  auto* first = new QLineEdit;
  auto* hidden = new QLineEdit;
  // An explicit hide is remembered by Qt, so showing the parent later does not show this child.
  // The call under test must not undo that by showing what it adds.
  hidden->hide();
  auto* last = new QPushButton(QStringLiteral("OK"));
  VezAddAutoLayoutViewsToSuperview({first, nullptr, hidden, last}, &superview);
  // A count of 3 from four entries proves that the null was dropped and left no gap. It is an
  // ASSERT because itemAt(2) would return null in a shorter layout and the lines below dereference
  // it.
  ASSERT_EQ(layout->count(), 3);
  EXPECT_EQ(layout->itemAt(0)->widget(), first);
  EXPECT_EQ(layout->itemAt(2)->widget(), last);
  superview.show();
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_EQ(last->parentWidget(), &superview);
}

TEST(SeparatorBox, AnEmptyLineThatTakesNoFocus)
{
  // The separator comes back without a parent, so the caller has to own it; here the unique_ptr
  // does. In a window, a layout or parent would take that over.
  std::unique_ptr<QFrame> separator(VezCreateNSBoxSeparator());
  EXPECT_EQ(separator->frameShape(), QFrame::HLine);
  EXPECT_EQ(separator->geometry(), QRect(0, 0, 0, 0));
  EXPECT_EQ(separator->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(separator->accessibleName().isEmpty());
}

TEST(PopupSize, FitsItsLongestTitleAndKeepsItsMinimum)
{
  QWidget window;
  auto* popup = new QComboBox(&window);
  popup->addItems({QStringLiteral("Short"), QStringLiteral("A much longer title than the rest")});
  popup->setGeometry(10, 20, 50, 27);
  // The expected width is measured on a second combo box with the same titles, so it follows the
  // font and style of the machine. The titles here and in the popup must be changed together.
  int const fitted = [&] { QComboBox probe; probe.addItems({QStringLiteral("Short"), QStringLiteral("A much longer title than the rest")}); probe.setSizeAdjustPolicy(QComboBox::AdjustToContents); return probe.sizeHint().width(); }();

  // The popup starts at width 50 with a minimum of 40, so the contents decide and the width
  // becomes "fitted". In the second call the minimum is 100 above that and wins. Position (10, 20)
  // and height 27 stay as set in both.
  toolkit::size_to_fit_with_minimum_width(popup, 40);
  EXPECT_EQ(popup->geometry(), QRect(10, 20, fitted, 27)) << "the origin and height never change";
  toolkit::size_to_fit_with_minimum_width(popup, fitted + 100);
  EXPECT_EQ(popup->geometry(), QRect(10, 20, fitted + 100, 27));
}

TEST(AlertFocus, TheButtonGetsFocusOnceTheDialogIsUpUnlessItIsGone)
{
  QMessageBox alert(QMessageBox::Warning, QStringLiteral("Delete the mailbox?"), QStringLiteral("It holds 3 messages."));
  QPushButton* remove = alert.addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
  QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // The default button would normally take focus when the dialog opens. Making it the other button
  // means that focus on "Cancel" can only come from the call below.
  alert.setDefaultButton(remove);
  // The request is made before the dialog is shown, when the button cannot hold focus yet, so it
  // has to be carried out later. That is why the test waits for the focus with pump_both instead
  // of reading it at once.
  VezMakeNSAlertButtonFirstResponder(&alert, cancel);
  show_active(alert);
  ASSERT_TRUE(ks::test::pump_both([&] { return QApplication::focusWidget() == cancel; }));

  QMessageBox other(QMessageBox::Question, QStringLiteral("Quit?"), QString());
  auto* gone = other.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  VezMakeNSAlertButtonFirstResponder(&other, gone);
  // removeButton takes the button out of the box without deleting it, so the caller deletes it.
  // The request made above is still pending at that point and must notice that its button no
  // longer exists.
  other.removeButton(gone);
  delete gone;
  ks::test::pump_for(50ms); // nothing to do, and no crash
}

TEST(OutsideText, ToolTipsShowTheTextAsItIs)
{
  for(char const* text : { "Plans for Monday", "a < b and c > d", "<b>Bank</b> & co", "<h1><font color=red>URGENT</font></h1><img src=\"file:///etc/hostname\">",
        "Line one\n<i>line two</i>" }) {
    QString const raw = QString::fromUtf8(text);
    QString const tip = toolkit::tool_tip_text(raw);
    // Qt's own guess decides which check applies. Text that Qt would show as plain must come back
    // unchanged; text it would take for markup must come back as HTML that displays the original
    // characters.
    if(!Qt::mightBeRichText(raw)) {
      EXPECT_EQ(tip, raw) << text; // Qt shows it as plain text already
      continue;
    }
    // Rendering the tip gives the characters a reader would see. unbroken_text then removes the
    // break marks that tool_tip_text may have put into long words, so the result can be compared
    // with the raw text.
    QTextDocument shown;
    shown.setHtml(tip);
    EXPECT_EQ(toolkit::unbroken_text(shown.toPlainText()), raw) << text; // taken as markup, the tags would be gone
  }
  // Qt's own tool tips take a text that looks like markup for markup.
  EXPECT_TRUE(Qt::mightBeRichText(QStringLiteral("<b>Bank</b> & co")));

  QMessageBox box(QMessageBox::Warning, QStringLiteral("<b>Open</b> it?"), QString());
  // Qt creates the informative label only when such text is set, so this call has to come before
  // keep_text_plain, or there would be no label to change.
  box.setInformativeText(QStringLiteral("<i>invoice.pdf</i><span style=\"font-size:0\">.sh</span>"));
  toolkit::keep_text_plain(box);
  EXPECT_EQ(box.textFormat(), Qt::PlainText);
  // The label is found by the object name Qt gives it internally. The ASSERT makes a changed name
  // fail here instead of at a null pointer.
  auto* const informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_TRUE(informative);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);
}

// A break mark goes in once a word has 30 characters and more follow: 30 letters stay as they are,
// and the 31st gets a zero-width space before it.
TEST(OutsideText, ALongWordStillWrapsInALabelAndATip)
{
  QString const zwsp(QChar(0x200B));
  QString const thirty(30, QLatin1Char('x'));
  struct case_t {
    QString text;
    QString breakable;
  } const cases[] = {
    { QStringLiteral("Plans for Monday"), QStringLiteral("Plans for Monday") },
    { thirty, thirty },
    { thirty + QStringLiteral("y"), thirty + zwsp + QStringLiteral("y") },
    { thirty + QStringLiteral(" ") + thirty, thirty + QStringLiteral(" ") + thirty }, // a blank starts the count again
    // Never inside a surrogate pair, before a combining mark or beside a joiner.
    { QString(29, QLatin1Char('x')) + QString::fromUtf16(u"\U0001F600y"), QString(29, QLatin1Char('x')) + QString::fromUtf16(u"\U0001F600") + zwsp + QStringLiteral("y") },
    { thirty + QString::fromUtf16(u"\u0301y"), thirty + QString::fromUtf16(u"\u0301") + zwsp + QStringLiteral("y") },
    { thirty + QString::fromUtf16(u"\u200D\u2640z"), thirty + QString::fromUtf16(u"\u200D\u2640") + zwsp + QStringLiteral("z") },
  };
  // The last three rows move the break. After 29 letters, a break at 30 UTF-16 units would split
  // the emoji's surrogate pair, so it comes after the pair. An accent stays with its letter, and a
  // joiner with the signs on both sides, so the break waits until those are complete.
  for(case_t const& c : cases) {
    EXPECT_EQ(toolkit::breakable_text(c.text), c.breakable) << c.text.toStdString();
    // Taking the marks out must restore the exact text, so that text shown with breaks can still
    // be compared or copied in its original form.
    EXPECT_EQ(toolkit::unbroken_text(toolkit::breakable_text(c.text)), c.text);
  }

  // A sender's address of 3,000 letters in a wrapping label of 300 pixels, and as a tip.
  QString const address = QString(3000, QLatin1Char('x')) + QStringLiteral("@example.com");
  QLabel label(toolkit::breakable_text(address));
  label.setWordWrap(true);
  // The minimum width of a wrapping label is set by its longest piece that cannot be broken.
  // Without break marks, that would be the whole address. The height check then proves that the
  // text really spreads over more than ten lines.
  EXPECT_LE(label.minimumSizeHint().width(), 300);
  EXPECT_GT(label.heightForWidth(300), 10 * label.fontMetrics().height());
  QLabel tip(toolkit::tool_tip_text(address));
  tip.setWordWrap(true); // as Qt does for a tip wider than the screen
  EXPECT_LE(tip.minimumSizeHint().width(), 300);
}

// Openers are tracked like a stack, and what is still open at the end is closed in reverse. For
// U+202A, U+2067, x, U+202E, the closers are U+202C for the override, U+2069 for the isolate and
// U+202C for the embedding. Closers that match nothing are left in place and add nothing.
TEST(OutsideText, DirectionsASenderLeavesOpenAreClosedAtItsEnd)
{
  struct case_t {
    char16_t const* text;
    char16_t const* closed;
  } const cases[] = {
    { u"Plans for Monday", u"Plans for Monday" },
    { u"\u05E9\u05DC\u05D5\u05DD hello", u"\u05E9\u05DC\u05D5\u05DD hello" }, // natural right-to-left text needs nothing
    { u"Invoice \u202Efdp.exe", u"Invoice \u202Efdp.exe\u202C" },
    { u"a\u202Eb\u202Cc", u"a\u202Eb\u202Cc" },
    { u"\u202A\u2067x\u202E", u"\u202A\u2067x\u202E\u202C\u2069\u202C" }, // innermost first
    { u"\u2068a\u202Db\u2069c", u"\u2068a\u202Db\u2069c" },                  // an isolate's end closes what it holds
    { u"\u202Ca\u2069b", u"\u202Ca\u2069b" },                                    // closers without openers
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::closed_directions(QString::fromUtf16(c.text)), QString::fromUtf16(c.closed)) << QString::fromUtf16(c.text).toStdString();
  // A cut keeps its ellipsis inside the closed text.
  EXPECT_EQ(toolkit::cut_text(QString::fromUtf16(u"\u202Eabcdef"), 3), QString::fromUtf16(u"\u202Eab\u2026\u202C"));

  // Drawn beside the program's own text, that text keeps its order.
  QString const title = toolkit::cut_text(QString::fromUtf16(u"Invoice \u202Efdp.exe"), toolkit::maximum_title_length) + QStringLiteral(" — Inbox");
  // QTextLayout applies the bidirectional algorithm without a window, so the drawn positions can
  // be read directly. Lines can be created only between beginLayout and endLayout.
  QTextLayout layout(title, QApplication::font());
  layout.beginLayout();
  QTextLine const line = layout.createLine();
  layout.endLayout();
  // "Invoice" also begins with a capital I, so the last one is searched for to find the start of
  // "Inbox". Four characters on is its "x", which must lie to the right of the "I"; an override
  // left open would reverse them.
  qsizetype const first = title.lastIndexOf(QLatin1Char('I'));
  EXPECT_LT(line.cursorToX(first), line.cursorToX(first + 4)) << "\"Inbox\" drawn right to left";
}

// The limit counts marks after one base character and starts again at the next. Three letters with
// 40 accents each therefore keep 30 each, and the text after a cut stack is kept.
TEST(OutsideText, AStackOfMarksKeepsItsFirstThirtyAndWhatFollows)
{
  QString const acute(QChar(0x301));
  // This mark takes two UTF-16 units but must count as one. Forty of them are cut to 30 whole
  // pairs, and 20 accent-and-tremolo couples, 40 marks in all, are cut to 15 couples.
  QString const tremolo = QString::fromUtf16(u"\U0001D167"); // a mark outside the basic plane
  auto const times = [](QString const& text, int n) { return text.repeated(n); };
  struct case_t {
    char const* name;
    QString text;
    QString bounded;
  } const cases[] = {
    { "no marks", QStringLiteral("Plans for Monday"), QStringLiteral("Plans for Monday") },
    { "thirty stay", QStringLiteral("e") + times(acute, 30) + QStringLiteral("x"), QStringLiteral("e") + times(acute, 30) + QStringLiteral("x") },
    { "the rest goes", QStringLiteral("e") + times(acute, 100'000) + QStringLiteral(" plans"), QStringLiteral("e") + times(acute, 30) + QStringLiteral(" plans") },
    { "each letter its own", times(QStringLiteral("a") + times(acute, 40), 3), times(QStringLiteral("a") + times(acute, 30), 3) },
    { "whole pairs", QStringLiteral("n") + times(tremolo, 40) + QStringLiteral("!"), QStringLiteral("n") + times(tremolo, 30) + QStringLiteral("!") },
    { "marks of both planes", QStringLiteral("o") + times(acute + tremolo, 20), QStringLiteral("o") + times(acute + tremolo, 15) },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::bounded_marks(c.text), c.bounded) << c.name;
}

// Qt takes a string terminator (U+009C) for the mark between the variants
// of a label's text and draws only the first: a tip of a sender's subject
// "Invoice<U+009C>Account locked" showed "Invoice". It shows the whole
// text, the terminator as the replacement character.
TEST(OutsideText, ATipShowsAllOfATextHoldingAStringTerminator)
{
  // Shows a tip and returns its width, which stands for how much of the text was drawn. Qt's tip
  // window is a private class, so it is found by class name among the top-level widgets. The
  // result is -1 if no tip is visible.
  auto const tip_width = [](QString const& text) {
    QToolTip::showText(QPoint(100, 100), toolkit::tool_tip_text(text));
    QApplication::processEvents();
    int width = -1;
    for(QWidget const* const widget : QApplication::topLevelWidgets())
      if(widget->inherits("QTipLabel") && widget->isVisible())
        width = widget->width();
    QToolTip::hideText();
    QApplication::processEvents();
    return width;
  };
  // A tip cut at the terminator would be as wide as "Invoice 2291" alone, so it must be wider.
  // Equal width with the U+FFFD text then shows that the terminator was replaced and not merely
  // dropped.
  int const shown = tip_width(QString::fromUtf16(u"Invoice 2291\u009CAccount locked: verify now"));
  EXPECT_GT(shown, tip_width(QStringLiteral("Invoice 2291")));
  EXPECT_EQ(shown, tip_width(QString::fromUtf16(u"Invoice 2291\uFFFDAccount locked: verify now")));
}

// The shape supplies only opacity and its own colours are ignored: the half-transparent white
// pixel becomes red with alpha 128. For the fully transparent pixel only alpha is checked, because
// its colour has no visible meaning.
TEST(SymbolTint, TheColourTakesTheShapesOpacity)
{
  QImage shape(4, 1, QImage::Format_ARGB32);
  shape.setPixelColor(0, 0, QColor(0, 0, 0, 255));
  shape.setPixelColor(1, 0, QColor(255, 255, 255, 128));
  shape.setPixelColor(2, 0, QColor(10, 20, 30, 0));
  shape.setPixelColor(3, 0, QColor(0, 0, 0, 255));
  QImage const tinted = toolkit::image_with_color(shape, QColor(255, 0, 0)).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(tinted.pixelColor(0, 0), QColor(255, 0, 0, 255));
  EXPECT_EQ(tinted.pixelColor(1, 0).alpha(), 128);
  EXPECT_EQ(tinted.pixelColor(1, 0).red(), 255);
  EXPECT_EQ(tinted.pixelColor(1, 0).green(), 0);
  EXPECT_EQ(tinted.pixelColor(2, 0).alpha(), 0);
  // The opacities of colour and shape multiply: an opaque pixel (255) under a colour with alpha
  // 128 gives 128.
  EXPECT_EQ(toolkit::image_with_color(shape, QColor(0, 0, 255, 128)).convertToFormat(QImage::Format_ARGB32).pixelColor(3, 0).alpha(), 128);
  // Missing input gives a null result, not an error: a null image stays null, and an unknown
  // symbol name gives a null icon.
  EXPECT_TRUE(toolkit::image_with_color(QImage(), Qt::red).isNull());
  EXPECT_TRUE(toolkit::icon_for_symbol("no.such.symbol", QColor(Qt::red)).isNull());
}

// Both locations of the same system sound lead to one theme name, while a path that is not a known
// system sound passes through unchanged. A value that is not a string is treated like a missing
// key: both give a null string.
TEST(SoundNames, TheOtherPlatformsSystemSoundsBecomeThemeNames)
{
  plist::dictionary_t const settings{
    {"old", plist::any_t(std::string("/Applications/Mail.app/Contents/Resources/Mail Sent.aiff"))},
    {"new", plist::any_t(std::string("/System/Applications/Mail.app/Contents/Resources/Mail Sent.aiff"))},
    {"file", plist::any_t(std::string("/home/jo/sounds/ding.oga"))},
    {"number", plist::any_t(int32_t(3))}};
  EXPECT_EQ(toolkit::sound_string_for_key(settings, "old"), QStringLiteral("message-sent-email"));
  EXPECT_EQ(toolkit::sound_string_for_key(settings, "new"), QStringLiteral("message-sent-email"));
  EXPECT_EQ(toolkit::sound_string_for_key(settings, "file"), QStringLiteral("/home/jo/sounds/ding.oga"));
  EXPECT_TRUE(toolkit::sound_string_for_key(settings, "number").isNull());
  EXPECT_TRUE(toolkit::sound_string_for_key(settings, "missing").isNull());
}

TEST(StringListTransformer, MapsBothWaysAndTheFirstRegistrationStays)
{
  // create registers the transformer under its name and returns a reference to the registered
  // object. Later calls can see it, so each test needs names of its own. Strings map to their
  // index, and unknown strings or indexes give nullopt or a null string.
  auto const& markup = VezStringListTransformer::create(QStringLiteral("VezTestMarkupTransformer"), {QStringLiteral("none"), QStringLiteral("markdown")});
  EXPECT_EQ(markup.transformed_value(QStringLiteral("markdown")), 1);
  EXPECT_EQ(markup.transformed_value(QStringLiteral("html")), std::nullopt);
  EXPECT_EQ(markup.transformed_value(QString()), std::nullopt);
  EXPECT_EQ(markup.reverse_transformed_value(0), QStringLiteral("none"));
  EXPECT_TRUE(markup.reverse_transformed_value(7).isNull());

  // A second create with a used name returns the first object and ignores the new list, so
  // references already handed out keep their meaning.
  auto const& again = VezStringListTransformer::create(QStringLiteral("VezTestMarkupTransformer"), {QStringLiteral("other")});
  EXPECT_EQ(&again, &markup);
  EXPECT_EQ(again.transformed_value(QStringLiteral("other")), std::nullopt) << "the first mapping stays";
  EXPECT_EQ(VezStringListTransformer::named(QStringLiteral("VezTestMarkupTransformer")), &markup);
  EXPECT_EQ(VezStringListTransformer::named(QStringLiteral("VezNoSuchTransformer")), nullptr);

  // "always" stands at 0 and 2 and keeps index 2. The reverse map holds one index for each string,
  // so index 0 has no string left and gives null, although the list had an entry there.
  auto const& twice = VezStringListTransformer::create(QStringLiteral("VezTestTwiceTransformer"),
    {QStringLiteral("always"), QStringLiteral("never"), QStringLiteral("always")});
  EXPECT_EQ(twice.transformed_value(QStringLiteral("always")), 2) << "a string listed twice keeps its last index";
  EXPECT_TRUE(twice.reverse_transformed_value(0).isNull());
}

TEST(SpellingTag, TheLastHolderClosesTheDocumentLaterOnTheMainThread)
{
  std::vector<std::int64_t> closed;
  std::thread::id closed_on;
  // The closer records the tag and the thread it ran on. It captures locals of this test by
  // reference, so it is replaced with null at the end, before they are destroyed.
  toolkit::set_spell_document_closer([&](std::int64_t tag) { closed.push_back(tag); closed_on = std::this_thread::get_id(); });
  {
    toolkit::spelling_tag_t const none;
    EXPECT_EQ(none.tag(), 0);
    EXPECT_FALSE(none.is_open());
  }
  // The optional lets the test release one holder at a chosen moment. After reset() the copy still
  // shares the document, and pumping events gives a wrongly queued close the time to show itself.
  std::optional<toolkit::spelling_tag_t> tag(toolkit::spelling_tag_t(42));
  toolkit::spelling_tag_t copy = *tag;
  tag.reset();
  ks::test::pump_for(20ms);
  EXPECT_TRUE(closed.empty()) << "a copy still holds it";
  // The last holder is moved into the thread and destroyed there. The lambda is mutable so that
  // its capture can be moved from. After join() the close may only be queued, because this thread
  // has not yet run its event loop; pump_both then runs it here.
  std::thread([moved = std::move(copy)]() mutable { toolkit::spelling_tag_t last = std::move(moved); }).join();
  EXPECT_TRUE(closed.empty()) << "never closed on the releasing thread";
  ASSERT_TRUE(ks::test::pump_both([&] { return !closed.empty(); }));
  EXPECT_EQ(closed, std::vector<std::int64_t>{42});
  EXPECT_EQ(closed_on, std::this_thread::get_id());
  ks::test::pump_for(20ms);
  EXPECT_EQ(closed.size(), 1u) << "a record without a document closed nothing";
  toolkit::set_spell_document_closer(nullptr);
}

// When Ctrl or Meta is held and the key is not ASCII, the character comes from the key's place on
// a US keyboard, so shortcuts work in other layouts. In the result, ^ stands for Meta, @ for Ctrl
// and ~ for Alt. Shift has no sign of its own here but selects the character: scan code 59 gives
// "," plain and "<" shifted.
TEST(ControlKeyMaps, NonLatinLettersWithCtrlOrMetaUseTheKeysUSPlace)
{
  struct case_t { int key; Qt::KeyboardModifiers modifiers; char const* text; quint32 scan_code; char const* expected; };
  // X keycodes: 38 is the key of "a", 54 of "c", 10 of "1", 59 of ",".
  case_t const cases[] = {
    {0x0424, Qt::MetaModifier, "ф", 38, "^a"},                           // Cyrillic ef, where US has a
    {0x0424, Qt::MetaModifier | Qt::ShiftModifier, "Ф", 38, "^A"},
    {0x0421, Qt::ControlModifier, "с", 54, "@c"},                        // Cyrillic es: Ctrl+C copies
    {0x0421, Qt::ControlModifier | Qt::AltModifier, "с", 54, "~@c"},
    {0x0411, Qt::ControlModifier | Qt::ShiftModifier, "Б", 59, "@<"},    // shifted map
    {0x0424, Qt::AltModifier, "ф", 38, "~ф"},                            // no Ctrl or Meta: the letter typed
    {0x0424, Qt::ControlModifier, "ф", 0, "@ф"},                         // no known place: the letter typed
    {Qt::Key_1, Qt::ControlModifier, "1", 10, "@1"},                     // ASCII keys stay as they are
  };
  for(case_t const& c : cases) {
    // The scan code is passed as the native one, which is where the key's place is read from. With
    // scan code 0 there is no place to look up, and the typed letter is used.
    QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.scan_code, 0, 0, QString::fromUtf8(c.text));
    EXPECT_EQ(toolkit::event_string_for_key_event(event, false), c.expected) << c.expected;
  }
  // X keycodes are the kernel's key codes plus 8, hence the sums: 53 is the slash key, which gives
  // "?" with Shift. A code below 8, such as 3, matches no key and gives nullopt.
  EXPECT_EQ(toolkit::us_character_for_scan_code(8 + 53, true), '?');
  EXPECT_EQ(toolkit::us_character_for_scan_code(8 + 28, false), std::nullopt); // Return is no character key
  EXPECT_EQ(toolkit::us_character_for_scan_code(3, false), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary home
// and no files from another.
class FileIcons : public ::testing::Test {
protected:
  ks::test::temp_home_t home;
};

TEST_F(FileIcons, TheFilesTypeThenItsExtensionThenTheGenericIcon)
{
  std::string const text = home.path() + "/notes";
  // The temporary stream closes at the end of the statement, so the words are on disk before the
  // type is read from them. The file has no extension, which leaves its content as the only clue.
  std::ofstream(text) << "plain words\n";
  std::string const folder = home.path() + "/Folder";
  std::filesystem::create_directories(folder);
  struct case_t { std::string path; QStringList expected; };
  case_t const cases[] = {
    {text, {QStringLiteral("text-plain"), QStringLiteral("text-x-generic"), QStringLiteral("application-x-generic"), QStringLiteral("unknown")}},  // by content
    {folder, {QStringLiteral("inode-directory"), QStringLiteral("folder"), QStringLiteral("application-x-generic"), QStringLiteral("unknown")}},
    {home.path() + "/missing.pdf", {QStringLiteral("application-pdf"), QStringLiteral("x-office-document"), QStringLiteral("application-x-generic"), QStringLiteral("unknown")}},
    {home.path() + "/missing", {QStringLiteral("application-x-generic"), QStringLiteral("unknown")}},
    {home.path() + "/missing.nosuchextension", {QStringLiteral("application-x-generic"), QStringLiteral("unknown")}},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::icon_names_for_file(c.path), c.expected) << c.path;

  // With a theme that has none of them, the item keeps its image. The
  // program's theme is set first, once per process: what is put back below
  // must be that theme, or the tests after this one find no icons.
  toolkit::ensure_icon_theme();
  QStringList const paths = QIcon::themeSearchPaths();
  QString const theme = QIcon::themeName();
  // The temporary home holds no themes, so none of the candidate names can be found.
  QIcon::setThemeSearchPaths({QString::fromStdString(home.path())});
  QIcon::setThemeName(QStringLiteral("KsNoSuchTheme"));
  QAction action(QStringLiteral("notes"));
  QPixmap mark(8, 8);
  mark.fill(Qt::green);
  action.setIcon(QIcon(mark));
  // The cache key identifies the icon's contents, so an equal key afterwards proves that the
  // action still has the same icon and not a similar or empty one.
  qint64 const before = action.icon().cacheKey();
  toolkit::set_icon_for_file(&action, text);
  EXPECT_EQ(action.icon().cacheKey(), before);
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(theme);
}

// chosen_icon_theme gets the named theme and the search folders as arguments, so the rows need no
// change to the global icon settings. An empty name and "hicolor" both count as no choice: Adwaita
// is taken if a folder has it, even the second one, and otherwise hicolor remains.
TEST_F(FileIcons, TheDesktopsThemeUnlessItNamesOnlyTheFallback)
{
  QString const with = QString::fromStdString(home.path() + "/with");
  QString const without = QString::fromStdString(home.path() + "/without");
  std::filesystem::create_directories(home.path() + "/with/Adwaita");
  std::ofstream(home.path() + "/with/Adwaita/index.theme") << "[Icon Theme]\nName=Adwaita\n";
  std::filesystem::create_directories(home.path() + "/without/hicolor");
  struct case_t { QString named; QStringList folders; QString expected; };
  case_t const cases[] = {
    {QStringLiteral("breeze"), {with}, QStringLiteral("breeze")},      // a desktop's choice stays
    {QString(), {without, with}, QStringLiteral("Adwaita")},          // offscreen: nothing named
    {QStringLiteral("hicolor"), {with}, QStringLiteral("Adwaita")},    // Qt's generic platform on a bare window manager
    {QStringLiteral("hicolor"), {without}, QStringLiteral("hicolor")},
    {QString(), {}, QStringLiteral("hicolor")},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(toolkit::chosen_icon_theme(c.named, c.folders), c.expected) << c.named.toStdString() << " " << c.folders.join(' ').toStdString();
}

TEST_F(FileIcons, AThemesIconIsSizedForTheMenu)
{
  toolkit::ensure_icon_theme();
  if(!QIcon::hasThemeIcon(QStringLiteral("text-x-generic")))
    GTEST_SKIP() << "no icon theme with text-x-generic installed";
  std::string const text = home.path() + "/notes.txt";
  std::ofstream(text) << "plain words\n";
  QAction action(QStringLiteral("notes.txt"));
  toolkit::set_icon_for_file(&action, text);
  ASSERT_FALSE(action.icon().isNull());
  // value(0) gives an invalid size when the list is empty, so an icon without sizes fails the
  // comparison instead of reading out of range.
  EXPECT_EQ(action.icon().availableSizes().value(0), QSize(16, 16));
  toolkit::set_small_icon_for_file(&action, text);
  EXPECT_EQ(action.icon().availableSizes().value(0), QSize(14, 14));
}

// The steps depend on their order: the first lookup misses before the file exists, the next finds
// it after it is saved, and the last two run after it is removed. From then on, only the cache can
// supply the image.
TEST_F(FileIcons, PartImagesAreCachedButMissesAreLookedForAgain)
{
  std::string const folder = home.path() + "/images";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(toolkit::image_named_in_bundle("Close", "KsTestPart", folder).isNull());
  EXPECT_TRUE(toolkit::image_named_in_bundle("", "KsTestPart", folder).isNull());
  QImage image(3, 3, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  ASSERT_TRUE(image.save(QString::fromStdString(folder + "/Close.png")));
  EXPECT_EQ(toolkit::image_named_in_bundle("Close", "KsTestPart", folder).pixelColor(1, 1), QColor(Qt::blue)) << "a miss is not remembered";
  std::filesystem::remove(folder + "/Close.png");
  EXPECT_FALSE(toolkit::image_named_in_bundle("Close", "KsTestPart", folder).isNull()) << "a found image is kept for the process";
  // The file is gone by now, so a result here could only come from the other part's cache entry.
  // Null shows that the part's name belongs to the key.
  EXPECT_TRUE(toolkit::image_named_in_bundle("Close", "KsOtherPart", folder).isNull()) << "each part has its own names";
}

// Without a user shortcut, the shown text and the title used for lookup change together. With one,
// only the shown text changes, because the binding is stored under the original title and would no
// longer match.
TEST(MenuItems, DynamicTitlesKeepTheTitleAUsersShortcutNames)
{
  QAction plain(QStringLiteral("Show Threads"));
  toolkit::set_dynamic_title(&plain, QStringLiteral("Hide Threads"));
  EXPECT_EQ(toolkit::plain_title(&plain), QStringLiteral("Hide Threads"));
  EXPECT_EQ(plain.text(), QStringLiteral("Hide Threads"));

  QAction bound(QStringLiteral("Show Threads"));
  toolkit::set_inactive_key_equivalent(&bound, "@k");
  // The property marks the item as bound by the user, so it has to be set before the title
  // changes.
  bound.setProperty(toolkit::user_key_equivalent_property, QStringLiteral("@t"));
  toolkit::set_dynamic_title(&bound, QStringLiteral("Hide Threads"));
  EXPECT_EQ(toolkit::plain_title(&bound), QStringLiteral("Show Threads")) << "the user's binding still finds it";
  EXPECT_EQ(bound.text(), QStringLiteral("Hide Threads"));
  // Qt menus draw what follows a tab in an action's text as a shortcut column. Comparing the whole
  // text shows that going back to the original title adds no such part.
  toolkit::set_dynamic_title(&bound, QStringLiteral("Show Threads"));
  EXPECT_EQ(bound.text(), QStringLiteral("Show Threads")) << "the same title: no second column";
}

} // namespace
