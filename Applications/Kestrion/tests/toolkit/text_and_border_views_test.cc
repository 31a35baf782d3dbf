// The plain-text view (its font, pasting web content, typing by program),
// the bordered container, and the shared string helpers.
#include "../qt_harness.h"

#include <toolkit/border_view.h>
#include <toolkit/resources.h>
#include <toolkit/string_extensions.h>
#include <toolkit/text_view.h>

#include <foundation/application.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QFontDatabase>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

TEST(StringExtensions, EscapingQuotingAndDigests)
{
  EXPECT_EQ(VezStringByEscapingSingleQuotes(QStringLiteral("O'Brien")), QStringLiteral("O''Brien"));
  // Only the ampersand and the angle brackets are replaced; both kinds of quote pass through. The
  // ampersands of the new entities must not be escaped again, or "&lt;" would become "&amp;lt;".
  EXPECT_EQ(VezStringWithHTMLEntities(QStringLiteral("a < b && \"c\" > 'd'")), QStringLiteral("a &lt; b &amp;&amp; \"c\" &gt; 'd'"));
  // "@", ":" and "/" separate the parts of a URL, so they are escaped inside a user name, while
  // "." and "+" stay. The "ü" is two bytes in UTF-8, C3 BC, and so gives two escapes.
  EXPECT_EQ(VezStringByAddingPercentEscapesForUsername(QStringLiteral("jo.smith+tag@example.com:pw/x ü")),
    QStringLiteral("jo.smith+tag%40example.com%3Apw%2Fx%20%C3%BC"));
  EXPECT_EQ(VezSHA256(QString()), QStringLiteral("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
  EXPECT_EQ(VezSHA256(QStringLiteral("abc")), QStringLiteral("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // Only the bytes before a NUL count.
  EXPECT_EQ(VezSHA256(QStringLiteral("abc") + QChar(0) + QStringLiteral("tail")), VezSHA256(QStringLiteral("abc")));
}

TEST(StringExtensions, ResourceFileTextPrefersAReadableUserCopy)
{
  ks::test::temp_home_t home;
  std::string const support = home.data_home() + "/Kestrion";
  ASSERT_TRUE(vez::application_t::set_support_path(support));
  // An output stream does not create missing directories, and the writes below would fail
  // silently.
  ASSERT_TRUE(std::filesystem::create_directories(support + "/Resources"));
  QString const name = QStringLiteral("countMenu.plist");
  // Read before any user copy exists, this is the shipped text that the fallback is compared with
  // later.
  auto const shipped = VezStringWithContentsOfResourceFile(name);
  ASSERT_TRUE(shipped);
  EXPECT_TRUE(shipped->contains(QStringLiteral("plist")));
  std::string const user = vez::toolkit::resources::user_path("countMenu.plist");
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
  // next read.
  std::ofstream(user, std::ios::binary) << "the user's copy \xC3\xA9";
  EXPECT_EQ(VezStringWithContentsOfResourceFile(name), QStringLiteral("the user's copy é"));
  // The bytes FF and FE never occur in UTF-8. A user copy that cannot be decoded is passed over
  // for the shipped text instead of giving an error or damaged characters.
  std::ofstream(user, std::ios::binary | std::ios::trunc) << "not UTF-8 \xFF\xFE";
  EXPECT_EQ(VezStringWithContentsOfResourceFile(name), shipped);
  EXPECT_FALSE(VezStringWithContentsOfResourceFile(QStringLiteral("KsNoSuchResource.txt")));
  // The support path outlives this test unless reset, and its temporary directory is about to go.
  vez::application_t::reset();
}

TEST(TextView, FollowsItsStoredFontAndDefaultsToFixedPitch)
{
  VezTextView view;
  EXPECT_FALSE(view.accessibleName().isEmpty());
  int changes = 0;
  QObject::connect(&view, &VezTextView::did_change_font, [&] { ++changes; });
  view.set_font_defaults_identifier("KsTextViewTestFont");
  EXPECT_EQ(view.font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  // The size of 17 is the mark by which the waits below tell the stored font from the default one.
  QFont const serif(QStringLiteral("DejaVu Serif"), 17);
  vez::defaults::set("KsTextViewTestFont", plist::any_t(serif.toString().toStdString()));
  // The view hears of the changed default through the event loop, so the test has to pump events
  // until the font arrives.
  ASSERT_TRUE(ks::test::pump_both([&] { return view.font().pointSize() == 17; }));
  EXPECT_EQ(view.font().family(), serif.family());
  // Only the difference matters: how many signals the earlier changes sent is left open.
  int const after = changes;
  view.update_font(view.font()); // the same font: nothing happens
  EXPECT_EQ(changes, after);
  vez::defaults::remove("KsTextViewTestFont");
  ASSERT_TRUE(ks::test::pump_both([&] { return view.font().pointSize() != 17; }));
  view.set_font_defaults_identifier({});
}

TEST(TextView, PastesWebContentAsItsSourceOnlyWhenAllowed)
{
  VezTextView view;
  // Clearing first leaves the pasted text alone in the view. The clipboard takes ownership of the
  // mime data, so it is not deleted here.
  auto paste = [&](QString const& text, QString const& html) {
    view.clear();
    auto* mime = new QMimeData;
    mime->setText(text);
    // A null string means that the clipboard offers no HTML format at all, which differs from
    // offering an empty one.
    if(!html.isNull())
      mime->setHtml(html);
    QApplication::clipboard()->setMimeData(mime);
    view.paste();
    return view.toPlainText();
  };
  QString const page = QStringLiteral("<p>Best, <b>Jo</b></p>");
  EXPECT_EQ(paste(QStringLiteral("Best, Jo"), page), QStringLiteral("Best, Jo"));
  view.allow_pasting_raw_html = true;
  EXPECT_EQ(paste(QStringLiteral("Best, Jo"), page), page);
  // Copied text that is itself markup pastes as that text.
  EXPECT_EQ(paste(QStringLiteral("  <b>typed</b>"), QStringLiteral("<span>&lt;b&gt;typed&lt;/b&gt;</span>")), QStringLiteral("  <b>typed</b>"));
  // No HTML at all: the text.
  EXPECT_EQ(paste(QStringLiteral("plain"), QString()), QStringLiteral("plain"));
}

TEST(TextView, TextInsertedByProgramIsOneUndoStep)
{
  VezTextView view;
  // setPlainText discards the undo history, so "Hello" is the earliest state that undo can reach.
  view.setPlainText(QStringLiteral("Hello"));
  // The cursor stands at the start after setPlainText; without this move the insertion would come
  // before "Hello".
  view.moveCursor(QTextCursor::End);
  int changes = 0;
  QObject::connect(&view, &QPlainTextEdit::textChanged, [&] { ++changes; });
  EXPECT_TRUE(view.insert_text_wrapper(QStringLiteral(", world")));
  EXPECT_EQ(view.toPlainText(), QStringLiteral("Hello, world"));
  EXPECT_GT(changes, 0);
  view.undo();
  EXPECT_EQ(view.toPlainText(), QStringLiteral("Hello"));
  // A replacement removes the old text and inserts the new. Both must form one step, or the single
  // undo below would stop at an empty view.
  view.replace_with_string(QStringLiteral("Replaced"));
  EXPECT_EQ(view.toPlainText(), QStringLiteral("Replaced"));
  view.undo();
  EXPECT_EQ(view.toPlainText(), QStringLiteral("Hello"));
}

TEST(BorderView, InsetsPlaceTheViewAndTheBorderIsOnePixel)
{
  // The insets come off the 200 by 100 container. With 4, 8, 2, 6 the view starts at x 8, y 4 and
  // measures 186 by 94; a negative inset enlarges it instead.
  struct row_t { double top, left, bottom, right; QRect expected; } const rows[] = {
    { 0, 0, 0, 0, QRect(0, 0, 200, 100) },
    { 4, 8, 2, 6, QRect(8, 4, 200 - 14, 100 - 6) },
    { 0, 0, -1, 0, QRect(0, 0, 200, 101) }, // reaches one pixel below the container
  };
  for(auto const& row : rows) {
    auto* label = new QLabel(QStringLiteral("inside"));
    // The name and focus policy are set before wrapping, since the container is expected to report
    // the name and pass its focus on.
    label->setAccessibleName(QStringLiteral("Rule editor"));
    label->setFocusPolicy(Qt::StrongFocus);
    std::unique_ptr<VezBorderView> container(VezCreateBorderedView(label, row.top, row.left, row.bottom, row.right, false));
    container->resize(200, 100);
    // Qt puts off layout and resize events for hidden widgets, so the geometry is read only after
    // showing.
    container->show();
    EXPECT_EQ(label->geometry(), row.expected) << row.top << " " << row.bottom;
    EXPECT_EQ(container->focusProxy(), label);
    EXPECT_EQ(container->accessibleName(), QStringLiteral("Rule editor"));
  }

  auto* empty = new QWidget;
  std::unique_ptr<VezBorderView> framed(VezCreateBorderedView(empty, 5, 5, 5, 5, true));
  framed->resize(40, 30);
  framed->show();
  framed->setAutoFillBackground(false);
  QImage image(framed->size(), QImage::Format_ARGB32);
  // A new QImage holds undefined pixels. Starting transparent, with the background fill turned
  // off, means that a pixel matching the line colour was painted as border.
  image.fill(Qt::transparent);
  framed->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  QRgb const line = framed->palette().color(QPalette::Mid).rgb();
  // In a 40 by 30 frame the last column is 39 and the last row 29. The points are the four corners
  // and a spot along the top and left edges.
  for(QPoint p : { QPoint(0, 0), QPoint(39, 0), QPoint(0, 29), QPoint(39, 29), QPoint(20, 0), QPoint(0, 15) })
    EXPECT_EQ(image.pixel(p), line) << p.x() << "," << p.y();
  // One pixel in from the corner the line has already ended, which fixes its thickness at one.
  EXPECT_NE(image.pixel(1, 1), line);
  EXPECT_NE(image.pixel(20, 15), line);
  framed->set_draw_border(false);
  // The image is reused, so the border drawn earlier has to be wiped before checking that none is
  // drawn now.
  image.fill(Qt::transparent);
  framed->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_NE(image.pixel(0, 0), line);
}
