// The attachment preview window offscreen: an image decoded under the
// allocation limit (an oversized one refused), a text shown as text in the
// web view that fetches nothing, a PDF in the engine's viewer, and other
// types offered to another application.
#include "../qt_harness.h"

#include <message_io/attachment_preview.h>
#include <message_io/print_panel.h>
#include <toolkit/open_with_menu.h>
#include <toolkit/text_cut.h>
#include <web/engine_sandbox.h>

#include <test_support/temp_home.h>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtGui/QPageLayout>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QPdfWriter>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtPrintSupport/QPrintDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a temporary folder of its own, removed with everything in it afterwards; the
// files to preview are written there, since the window is given paths.
class attachment_preview_test_t : public testing::Test {
protected:
  void SetUp() override { folder = QString::fromStdString(make_memory_temp_dir("ks-io-preview")); }
  void TearDown() override { QDir(folder).removeRecursively(); }
  // Returns the full path. The file is closed, and so flushed, when the local QFile goes away,
  // which means the window can read it as soon as this returns.
  QString write(QString const& name, QByteArray const& bytes)
  {
    QFile file(folder + QLatin1Char('/') + name);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  }
  // The engine hands the text over in a callback, so this waits up to ten seconds for it. If none
  // comes the result is empty, and a caller looking for words in it fails.
  static QString page_text(QWebEngineView* view)
  {
    QString text;
    bool done = false;
    view->page()->toPlainText([&](QString const& result) {
      text = result;
      done = true;
    });
    pump_both([&] { return done; }, 10s);
    return text;
  }
  QString folder;
};

TEST_F(attachment_preview_test_t, an_image_is_decoded_and_an_oversized_one_is_refused)
{
  QImage image(320, 200, QImage::Format_RGB32);
  image.fill(QColor(20, 120, 200));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  auto* window = new KsAttachmentPreviewWindow;
  // The window is never deleted by the test: closing it schedules its deletion, and this pointer
  // turns null once that has happened.
  QPointer<KsAttachmentPreviewWindow> guard(window);
  window->showFile(write(QStringLiteral("photo.png"), png));
  EXPECT_EQ(window->kind(), KsAttachmentPreviewWindow::kind_t::image);
  EXPECT_EQ(window->image().size(), QSize(320, 200));
  EXPECT_EQ(window->image().pixelColor(10, 10), QColor(20, 120, 200));

  // A PNG header that claims 60000 × 60000 pixels (about 14 GB decoded).
  QByteArray huge = png;
  // Writes the value with its highest byte first, as PNG stores numbers: 60000 is 0xEA60 and
  // becomes the bytes 00 00 EA 60.
  auto put32 = [&](int at, quint32 value) {
    for(int i = 0; i < 4; ++i)
      huge[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  };
  // The signature takes 8 bytes, the first chunk's length 4 and its type 4, so the width starts at
  // byte 16 and the height at byte 20.
  put32(16, 60000);
  put32(20, 60000);
  // The header's checksum over its type and data, so that only the size is wrong.
  quint32 crc = 0xFFFFFFFFu;
  // Covers bytes 12 to 28, the 4 of the type and the 13 of the header's data, and the result goes
  // right behind them at 29. In the inner loop 0 - (crc & 1) is all ones when the low bit is set
  // and zero otherwise, so the polynomial is mixed in only for a set bit.
  for(int i = 12; i < 29; ++i) {
    crc ^= static_cast<quint8>(huge[i]);
    for(int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  window->showFile(write(QStringLiteral("bomb.png"), huge));
  EXPECT_EQ(window->kind(), KsAttachmentPreviewWindow::kind_t::unreadable);
  // Either the earlier picture or none may remain after the refusal; what must not appear is an
  // image of the claimed size.
  EXPECT_TRUE(window->image().size() == QSize(320, 200) || window->image().isNull());
  window->close();
  // No event loop is running here, so the scheduled deletion has to be delivered by hand before
  // the pointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
}

TEST_F(attachment_preview_test_t, a_text_shows_as_text_and_fetches_nothing)
{
  auto* window = new KsAttachmentPreviewWindow;
  window->show();
  window->showFile(write(QStringLiteral("notes.txt"),
    "Agenda <b>bold?</b> <img src=\"http://127.0.0.1:9/track.png\"> <script>document.title='ran'</script>\n"));
  EXPECT_EQ(window->kind(), KsAttachmentPreviewWindow::kind_t::text);
  ASSERT_TRUE(pump_both([&] { return window->isLoaded(); }, 30s));
  // Tags are part of the page's plain text only if they were escaped. Had they been taken as
  // markup, this would read "Agenda bold?" without the "<b>".
  QString const text = page_text(window->documentView());
  EXPECT_TRUE(text.contains(QStringLiteral("Agenda <b>bold?</b>"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("<script>")));
  // The script's one effect would be this title, so any other title shows that it did not run.
  EXPECT_NE(window->documentView()->title(), QStringLiteral("ran"));
  window->close();
}

TEST_F(attachment_preview_test_t, a_page_after_a_small_picture_is_given_room_and_keeps_the_size_it_is_given)
{
  QImage image(160, 100, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QString const picture = folder + QStringLiteral("/small.png");
  ASSERT_TRUE(image.save(picture, "PNG"));
  auto* window = new KsAttachmentPreviewWindow;
  window->show();
  window->setNavigation(0, 3);
  window->showFile(picture);
  // The checks below need a window that starts out narrower than a document's size; otherwise they
  // would pass without any growth.
  ASSERT_LT(window->width(), KsAttachmentPreviewWindow::document_size.width());

  window->setNavigation(1, 3);
  window->showFile(write(QStringLiteral("notes.txt"), "Agenda\n"));
  EXPECT_GE(window->width(), KsAttachmentPreviewWindow::document_size.width());
  EXPECT_GE(window->height(), KsAttachmentPreviewWindow::document_size.height());

  // The reader made it larger: the next page keeps that.
  window->resize(900, 700);
  window->setNavigation(2, 3);
  window->showFile(write(QStringLiteral("more.txt"), "Minutes\n"));
  // An exact match, so the window may neither grow again nor fall back to the document size for
  // the next text.
  EXPECT_EQ(window->size(), QSize(900, 700));
  window->close();
}

TEST_F(attachment_preview_test_t, a_pdf_shows_in_the_document_view)
{
  QString const path = folder + QStringLiteral("/report.pdf");
  {
    // The inner block ends the painter and then the writer, which completes the PDF on disk before
    // the window opens it.
    QPdfWriter writer(path);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("Sans"), 24));
    painter.drawText(QPointF(200, 400), QStringLiteral("Quarterly report"));
  }
  auto* window = new KsAttachmentPreviewWindow;
  window->show();
  window->showFile(path);
  EXPECT_EQ(window->mimeType(), QStringLiteral("application/pdf"));
  EXPECT_EQ(window->kind(), KsAttachmentPreviewWindow::kind_t::pdf);
  ASSERT_NE(window->documentView(), nullptr);
  ASSERT_TRUE(pump_both([&] { return window->isLoaded(); }, 30s));
  // The engine's viewer took the document: it names it after the file.
  EXPECT_TRUE(pump_both([&] { return window->documentView()->title() == QStringLiteral("report.pdf"); }, 20s))
    << window->documentView()->title().toStdString();
  // The page is reached through the program's own scheme, not through a file address.
  EXPECT_EQ(window->documentView()->url().scheme(), QStringLiteral("kstn-internal"));
  window->close();
}

// A name too long for a line and without a blank to break it at (a
// 200-letter attachment name) stays inside the screen: the window fits it
// and shows the whole name over several lines.
TEST_F(attachment_preview_test_t, a_long_unbroken_name_keeps_the_window_inside_the_screen)
{
  // This name has 207 characters: 23 in front, 180 times "x" and the ending. The cases that only
  // show a name use it whole, while the file really written keeps the first 120 and gets ".bin",
  // 124 in all.
  QString const name = QStringLiteral("Jahresabschlussbericht_") + QString(180, QLatin1Char('x')) + QStringLiteral(".pdf");
  QString const other = write(name.left(120) + QStringLiteral(".bin"), QByteArray(64, '\x01'));
  struct case_t {
    char const* what;
    std::function<void(KsAttachmentPreviewWindow&)> show;
  };
  for(case_t const& c : { case_t{ "unavailable", [&](KsAttachmentPreviewWindow& w) { w.showUnavailable(name); } },
                          case_t{ "pending", [&](KsAttachmentPreviewWindow& w) { w.showPending(name); } },
                          case_t{ "other", [&](KsAttachmentPreviewWindow& w) { w.showFile(other); } } }) {
    KsAttachmentPreviewWindow window;
    c.show(window);
    window.show();
    pump_for(50ms);
    QRect const screen = window.screen()->availableGeometry();
    EXPECT_LE(window.frameGeometry().width(), screen.width()) << c.what;
    // The smallest size counts as well: a window whose minimum is wider than the screen could not
    // be made to fit by the user either.
    EXPECT_LE(window.minimumSizeHint().width(), screen.width()) << c.what;
    bool whole = false;
    // The label's text may carry break points inside the name, so they are taken out before it is
    // compared. The accessible name has to equal the text without them, or a screen reader would
    // get the name in pieces. The case's name is compared as a std::string, because comparing two
    // char pointers would compare addresses.
    for(QLabel* label : window.findChildren<QLabel*>())
      if(label->isVisible() && vez::toolkit::unbroken_text(label->text()).contains(QFileInfo(c.what == std::string("other") ? other : name).fileName()))
        whole = label->accessibleName() == vez::toolkit::unbroken_text(label->text());
    EXPECT_TRUE(whole) << c.what << ": the whole name is shown, and read without the breaks";
  }
}

// Made as small as it goes, the window still says which attachment of how
// many it shows; the place read "2…3".
TEST_F(attachment_preview_test_t, at_its_smallest_the_window_keeps_its_place_in_the_list_whole)
{
  QString const file = write(QStringLiteral("archive.bin"), QByteArray(64, '\x01'));
  KsAttachmentPreviewWindow window;
  window.showFile(file);
  // The index counts from zero and the label from one, so 1 of 13 is shown as "2 of 13".
  window.setNavigation(1, 13);
  window.show();
  pump_for(50ms);
  // Asks for less than the window allows; Qt holds it at its minimum size, which is the size under
  // test.
  window.resize(1, 1);
  pump_for(50ms);
  QLabel* position = nullptr;
  for(QLabel* label : window.findChildren<QLabel*>())
    if(label->accessibleName() == QLatin1String("Position"))
      position = label;
  ASSERT_TRUE(position);
  EXPECT_EQ(position->text(), "2 of 13");
  // The text property stays whole even when the label is too narrow to draw it, so the room inside
  // the label is measured against the width of the text.
  EXPECT_GE(position->contentsRect().width(), position->fontMetrics().horizontalAdvance(position->text())) << "at " << window.width();
}

// A note wraps to more lines the narrower the window; made as small as it
// goes, at whatever width, the window still has the height of every line of
// it. Its smallest height was one line's, and the top line was cut off.
TEST_F(attachment_preview_test_t, at_its_smallest_the_window_shows_every_line_of_a_wrapped_note)
{
  QString const other = write(QStringLiteral("minutes of the annual general meeting of the allotment society.bin"), QByteArray(64, '\x01'));
  struct case_t {
    char const* what;
    std::function<void(KsAttachmentPreviewWindow&)> show;
  };
  for(case_t const& c : { case_t{ "other", [&](KsAttachmentPreviewWindow& w) { w.showFile(other); } },
                          case_t{ "other in a list", [&](KsAttachmentPreviewWindow& w) { w.showFile(other); w.setNavigation(0, 4); } },
                          case_t{ "unavailable", [&](KsAttachmentPreviewWindow& w) { w.showUnavailable(QFileInfo(other).fileName()); } } }) {
    KsAttachmentPreviewWindow window;
    c.show(window);
    window.show();
    pump_for(50ms);
    QLabel* note = nullptr;
    for(QLabel* label : window.findChildren<QLabel*>())
      if(label->isVisible() && label->accessibleName().contains(QFileInfo(other).fileName()))
        note = label;
    ASSERT_TRUE(note) << c.what;
    // The height asked for is always 1, so at each width the window ends up at the smallest height
    // it allows there.
    for(int width : { 1, 200, 300 }) {
      window.resize(width, 1);
      pump_for(50ms);
      // The note's rectangle in window coordinates, cut to the window. A note 80 high that starts
      // at 10 in a window 60 high counts as 50, so lines lost below the edge make the check fail.
      QRect const shown = QRect(note->mapTo(&window, QPoint(0, 0)), note->size()).intersected(window.rect());
      int const lines = note->heightForWidth(note->width());
      EXPECT_GE(shown.height(), lines) << c.what << " at " << window.width() << " by " << window.height();
      // Makes sure the note really takes more than two lines; with a single line the check above
      // would prove nothing about wrapping.
      EXPECT_GT(lines, 2 * note->fontMetrics().height()) << c.what << ": the note wraps at " << window.width();
    }
  }
}

// Escape and the Close Window key put the window away wherever the focus
// is in it; the window has no menu bar of its own to carry the second.
TEST_F(attachment_preview_test_t, escape_and_close_window_put_it_away)
{
  QString const file = write(QStringLiteral("archive.bin"), QByteArray(64, '\x01'));
  for(QKeyCombination key : { QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W) }) {
    KsAttachmentPreviewWindow window;
    window.showFile(file);
    window.show();
    window.activateWindow();
    // The key press is sent only once the window is active, because shortcuts depend on the active
    // window.
    ASSERT_TRUE(pump_both([&] { return QApplication::activeWindow() == &window; }));
    auto* open = window.findChild<QPushButton*>();
    ASSERT_NE(open, nullptr);
    open->setFocus();
    // Sent to the button and not to the window, to show that the keys work while a control inside
    // has the focus.
    QTest::keyClick(open, key.key(), key.keyboardModifiers());
    EXPECT_TRUE(pump_both([&] { return !window.isVisible(); }, 1s)) << QKeySequence(key).toString().toStdString();
  }
}

TEST_F(attachment_preview_test_t, other_types_are_offered_to_another_application)
{
  auto* window = new KsAttachmentPreviewWindow;
  window->showFile(write(QStringLiteral("archive.bin"), QByteArray(64, '\x01')));
  EXPECT_EQ(window->kind(), KsAttachmentPreviewWindow::kind_t::other);
  auto* open = window->findChild<QPushButton*>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->accessibleName(), QStringLiteral("Open With"));
  EXPECT_NE(open->menu(), nullptr);

  // The next attachment of the same window is the one its menu opens.
  QString const next = write(QStringLiteral("second.bin"), QByteArray(64, '\x02'));
  window->showFile(next);
  // Looked up after the second file is shown, so this is the delegate the menu has now. The button
  // itself is the one found earlier, which the window has to keep from one file to the next.
  auto* delegate = open->menu() ? open->menu()->findChild<VezOpenWithMenuDelegate*>() : nullptr;
  ASSERT_NE(delegate, nullptr);
  QStringList opened;
  // The two replacements stand in for the question to the user and the start of a program: the
  // first agrees at once, the second only records the documents it was given.
  delegate->set_confirm([](QStringList const&) { return true; });
  delegate->set_launch([&](QString const&, QStringList const& documents) {
    opened = documents;
    return true;
  });
  EXPECT_TRUE(delegate->open_with(QStringLiteral("viewer.desktop")));
  EXPECT_EQ(opened, QStringList{ next });
  window->close();
}

TEST_F(attachment_preview_test_t, run_as_root_the_engine_draws_nothing_and_printing_says_why)
{
  struct case_t {
    unsigned uid;
    char const* disable_sandbox;
    char const* flags;
    bool keepable;
  } const cases[] = {
    { 1000, "", "", true },
    { 0, "", "", false },
    { 0, "1", "", true },
    { 0, "", "--disable-gpu --no-sandbox", true },
    { 0, "", "--no-sandboxes", false },
  };
  // An ordinary user always gets true; root gets it only with the variable at "1" or the exact
  // flag among the others. "--no-sandboxes" gives false, so a flag that merely begins alike does
  // not count.
  for(case_t const& c : cases)
    EXPECT_EQ(vez::web::sandbox_keepable(c.uid, c.disable_sandbox, c.flags), c.keepable) << c.uid << " '" << c.flags << "'";

  vez::web::set_pages_allowed_for_testing(false);
  // The setting outlives this test, so a destructor puts it back; that also happens when a failed
  // ASSERT leaves the function early.
  struct restore_t {
    ~restore_t() { vez::web::set_pages_allowed_for_testing(std::nullopt); }
  } const restore;
  auto* window = new KsAttachmentPreviewWindow;
  window->show();
  for(QString const& name : { QStringLiteral("notes.txt"), QStringLiteral("report.pdf") }) {
    window->showFile(write(name, name.endsWith(QLatin1String(".pdf")) ? QByteArray("%PDF-1.4\n") : QByteArray("Agenda\n")));
    EXPECT_EQ(window->kind(), KsAttachmentPreviewWindow::kind_t::other) << name.toStdString();
    // True without any waiting: with no page to load, nothing is left pending.
    EXPECT_TRUE(window->isLoaded());
  }
  EXPECT_EQ(window->findChild<QWebEngineView*>(), nullptr);
  std::vector<std::string> shown;
  for(QLabel const* label : window->findChildren<QLabel*>())
    shown.push_back(label->text().toStdString());
  // Any label may carry the explanation and may have more text around it, so all of them are
  // gathered and searched for the sentence.
  EXPECT_THAT(shown, testing::Contains(testing::HasSubstr(vez::web::pages_refused_text().toStdString())));
  window->close();

  // Printing says so before a printer is chosen.
  auto* parent = new QWidget;
  parent->show();
  KsPrintMessages(parent, { ks::model::part_id_t{ 1 } });
  QMessageBox* box = nullptr;
  // The message box may open only after the call has returned, so it is looked for while events
  // run; the condition also stores the box it finds for the checks below.
  ASSERT_TRUE(pump_both([&] { return (box = parent->findChild<QMessageBox*>()) != nullptr; }, 10s));
  EXPECT_EQ(box->text(), QStringLiteral("Printing is not available"));
  // No printer dialog exists while the message is up, which shows that the refusal came first.
  EXPECT_EQ(parent->findChild<QPrintDialog*>(), nullptr);
  box->reject();
  delete parent;
}

} // namespace
} // namespace ks::test
