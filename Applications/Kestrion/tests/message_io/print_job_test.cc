// The print job end to end: stored messages become one PDF through the web
// view, read back with pdftotext; the store's print hook writes the export's
// renderings; remote content loads only when allowed; a filter chain that
// never answers does not stop a print; a printout the disk refuses is told.
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <message_io/print_job.h>
#include <message_io/print_panel.h>
#include <model/message_files.h>

#include <foundation/path.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtGui/QImageReader>
#include <QtNetwork/QTcpServer>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtNetwork/QTcpSocket>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include <optional>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// The text of each page of a PDF file (pdftotext separates pages by form feeds).
QStringList pdf_pages(QString const& file)
{
  // Needs the pdftotext program on the PATH; "-" as the output name sends the text to standard
  // output. A program that does not start, runs past 30 seconds or exits with an error gives an
  // empty list, the same as a PDF without text, so callers that go on to compare pages check for
  // that first.
  QProcess process;
  process.start(QStringLiteral("pdftotext"), { QStringLiteral("-layout"), file, QStringLiteral("-") });
  if(!process.waitForFinished(30000) || process.exitCode() != 0)
    return {};
  // A form feed also follows the last page, so "A\fB\f" splits into "A", "B" and an empty piece
  // that the loop drops. Blank pages at the end go the same way; a blank page in the middle stays,
  // so that an index in the list remains the page's place in the file.
  QStringList pages = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\f'));
  while(!pages.isEmpty() && pages.last().trimmed().isEmpty())
    pages.removeLast();
  return pages;
}

// Gives the zero-based index of the first page holding the text, or -1. The text has to stand on
// one line of the page: a phrase wrapped in the layout is not found.
int page_of(QStringList const& pages, QString const& text)
{
  for(int i = 0; i < pages.size(); ++i)
    if(pages[i].contains(text))
      return i;
  return -1;
}

// Holds two stored HTML messages whose body words and subjects do not overlap, so a phrase found
// in a PDF tells both which message it came from and whether it came from the body or the headers.
// The tests add further messages as they need them and mostly go through print(), which turns the
// job's callback into a plain return value.
class print_job_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    folder = QString::fromStdString(make_memory_temp_dir("ks-io-print"));
    first = add_message("From: anna@example.com\nTo: bert@example.org\nSubject: Quarterly alpha report\n"
      "Message-ID: <alpha@example.com>\nContent-Type: text/html; charset=utf-8\n\n<p>Alphabody figures one</p>\n");
    second = add_message("From: bert@example.org\nTo: anna@example.com\nSubject: Budget beta review\n"
      "Message-ID: <beta@example.com>\nContent-Type: text/html; charset=utf-8\n\n<p>Betabody figures two</p>\n");
  }
  void TearDown() override
  {
    // The filter and the settings live outside the test object and would carry over into the next
    // test. Clearing them here also covers a test that an ASSERT ended early.
    QDir(folder).removeRecursively();
    KsMessageFiles::setInlineCssFilter(nullptr);
    vez::defaults::remove("KsPrintingIncludeMessageHeaders");
    vez::defaults::remove("KsPrintingPageBreakBetweenMessages");
  }

  // Runs a job to a file; the path written, or empty.
  QString print(std::vector<int32_t> const& ids, QString const& name, int snapshot_width = 0, QSet<QString> allowed = {})
  {
    // A message is printed by the part with its own id, so the message ids serve as part ids;
    // their order is the order of printing.
    std::vector<ks::model::part_id_t> parts;
    for(int32_t id : ids)
      parts.push_back({ id });
    auto* job = new KsMessagesPrintJob(parts);
    // A job writes either to this path or to a printer set in its place, as the print dialog test
    // does. The settings are all made before run().
    job->file_path = folder + QLatin1Char('/') + name;
    // Zero leaves the output a PDF; a positive width asks for a picture of that width instead, as
    // the keyword test does with 600.
    job->snapshot_width = snapshot_width;
    job->allowed_urls = std::move(allowed);
    // One second keeps the test with the silent filter short and stays far below the 60 seconds
    // this helper waits for the job.
    job->inline_css_time_limit_ms = 1000;
    // Left alone unless the test has set a limit, so the other tests run with the job's own
    // default.
    if(remote_size_limit)
      job->remote_size_limit = *remote_size_limit;
    bool done = false;
    QString result;
    // Failure is turned into an empty path. A job that never completes returns the same, so a
    // caller's check for an empty result covers both.
    job->completion = [&](bool success, QString const& written) {
      done = true;
      result = success ? written : QString();
    };
    job->run();
    // An ASSERT cannot be used in a function that returns a value, so a timeout is recorded here
    // and the empty result lets the caller stop.
    EXPECT_TRUE(pump_both([&] { return done; }, 60s));
    return result;
  }

  QString folder;
  // Ids of the alpha and the beta message, in the order most tests print them.
  int32_t first = 0, second = 0;
  // Limit in bytes for one remote picture, handed to the job by print(); empty means the job's
  // default.
  std::optional<qint64> remote_size_limit;
};

TEST_F(print_job_test_t, two_messages_print_with_headers_and_page_breaks_as_chosen)
{
  struct case_t {
    bool headers, page_break;
  };
  // The first and last cases differ in the page break alone, the last two in the headers alone, so
  // a failure points to one setting. The flags go into the file name ("two 11.pdf", "two 00.pdf",
  // "two 10.pdf"), which keeps a case from reading the output of the one before.
  for(case_t const c : { case_t{ true, true }, case_t{ false, false }, case_t{ true, false } }) {
    SCOPED_TRACE(testing::Message() << "headers " << c.headers << ", page break " << c.page_break);
    vez::defaults::set("KsPrintingIncludeMessageHeaders", c.headers);
    vez::defaults::set("KsPrintingPageBreakBetweenMessages", c.page_break);
    QString const file = print({ first, second }, QStringLiteral("two %1%2.pdf").arg(c.headers).arg(c.page_break));
    ASSERT_FALSE(file.isEmpty());
    QStringList const pages = pdf_pages(file);
    ASSERT_FALSE(pages.isEmpty());
    int const alpha = page_of(pages, QStringLiteral("Alphabody figures one"));
    int const beta = page_of(pages, QStringLiteral("Betabody figures two"));
    // Both bodies must be found before their pages are compared: if both were missing, -1 would
    // equal -1 and the check for a shared page would pass on an empty printout.
    ASSERT_GE(alpha, 0) << pages.join(QStringLiteral("|")).toStdString();
    ASSERT_GE(beta, 0);
    // The subjects show only in the headers blocks.
    EXPECT_EQ(page_of(pages, QStringLiteral("Quarterly alpha report")) >= 0, c.headers);
    EXPECT_EQ(page_of(pages, QStringLiteral("Budget beta review")) >= 0, c.headers);
    // Each message is short enough for one page, so a break puts beta exactly one page after
    // alpha, and without a break the two share a page.
    if(c.page_break) {
      EXPECT_EQ(beta, alpha + 1);
      // The headers block has to move over the break together with its body, not stay behind at
      // the foot of the previous page.
      if(c.headers)
        EXPECT_EQ(page_of(pages, QStringLiteral("Budget beta review")), beta);
    } else {
      EXPECT_EQ(beta, alpha);
    }
  }
}

TEST_F(print_job_test_t, the_print_dialogs_printer_gets_the_merged_document)
{
  // What the dialog hands over when the user prints to a PDF file.
  QPrinter printer(QPrinter::HighResolution);
  // The job gets a pointer to this local printer, so the test waits for the completion before the
  // printer goes out of scope.
  printer.setOutputFormat(QPrinter::PdfFormat);
  QString const output = folder + QStringLiteral("/printed.pdf");
  printer.setOutputFileName(output);
  auto* job = new KsMessagesPrintJob({ { first }, { second } });
  job->printer = &printer;
  bool done = false, ok = false;
  job->completion = [&](bool success, QString const&) {
    ok = success;
    done = true;
  };
  job->run();
  ASSERT_TRUE(pump_both([&] { return done; }, 60s));
  EXPECT_TRUE(ok);
  QStringList const pages = pdf_pages(output);
  ASSERT_GE(page_of(pages, QStringLiteral("Alphabody figures one")), 0) << pages.join(QStringLiteral("|")).toStdString();
  // No page break setting is stored here, so this also checks that the break is on by default. A
  // missing second body gives -1 and fails too, since the first was just found at 0 or later.
  EXPECT_EQ(page_of(pages, QStringLiteral("Betabody figures two")), page_of(pages, QStringLiteral("Alphabody figures one")) + 1);
}

// A printout chosen in the print dialog that cannot be written (its folder
// is gone) is said on the window it was printed from; one that is written
// says nothing.
TEST_F(print_job_test_t, a_printout_that_cannot_be_saved_is_told_on_its_window)
{
  // The folder "gone" is never created below the temporary folder, so the first path cannot be
  // opened for writing; the second case differs in nothing but a folder that exists.
  struct case_t {
    char const* file;
    bool saved;
  } const cases[] = { { "/gone/printed.pdf", false }, { "/printed.pdf", true } };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.file);
    QWidget window;
    window.show();
    KsPrintMessages(&window, { { first } });
    QPrintDialog* dialog = nullptr;
    // KsPrintMessages returns before the dialog has been answered, so the events are pumped until
    // the dialog turns up as a visible child of the window.
    ASSERT_TRUE(pump_both([&] { return (dialog = window.findChild<QPrintDialog*>()) != nullptr && dialog->isVisible(); }, 10s));
    // As the dialog hands over a printer the user pointed at a file.
    QString const output = folder + QString::fromLatin1(c.file);
    // The printer belongs to the dialog and has to be set up before the dialog is accepted, since
    // accepting it is what starts the printing.
    dialog->printer()->setOutputFormat(QPrinter::PdfFormat);
    dialog->printer()->setOutputFileName(output);
    // Ends the dialog as its print button would, without depending on how the platform's dialog is
    // laid out.
    dialog->done(QDialog::Accepted);

    QMessageBox* box = nullptr;
    // Looks the box up anew at each call and leaves it in `box`, so the checks further down may
    // use the pointer once this has returned true.
    auto shown = [&] { return (box = window.findChild<QMessageBox*>()) != nullptr && box->isVisible(); };
    if(c.saved) {
      ASSERT_TRUE(pump_both([&] { return QFile::exists(output); }, 60s));
      // An alert could come a moment after the file appears. Without this pause the check that
      // none is shown might pass merely because it ran too early.
      pump_for(500ms);
      EXPECT_FALSE(shown());
      EXPECT_GE(page_of(pdf_pages(output), QStringLiteral("Alphabody figures one")), 0);
      continue;
    }
    ASSERT_TRUE(pump_both(shown, 30s));
    // KS_PRINT_ALERT_GRAB=<file.png> (and KS_PRINT_ALERT_GRAB_STYLE=dark) writes the sheet as shown.
    EXPECT_TRUE(grab_when_asked(box, "KS_PRINT_ALERT_GRAB"));
    EXPECT_EQ(box->text(), QStringLiteral("The printout could not be saved"));
    // The path has to be named so that the user can tell which printout was lost.
    EXPECT_TRUE(box->informativeText().contains(output)) << box->informativeText().toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().front()->text(), QStringLiteral("OK"));
    box->buttons().front()->click();
    // Asks the window for a box again instead of using the old pointer, which may be gone once the
    // box is dismissed.
    EXPECT_TRUE(pump_both([&] { return !shown(); }, 5s));
    EXPECT_FALSE(QFile::exists(output));
  }
}

TEST_F(print_job_test_t, the_options_page_stores_changes_only_and_sums_them_up)
{
  // With nothing stored, both options start out on.
  KsPrintPanelAccessory page;
  EXPECT_TRUE(page.headersBox()->isChecked());
  EXPECT_TRUE(page.pageBreakBox()->isChecked());
  EXPECT_FALSE(page.setIncludeMessageHeaders(true)); // already so: nothing changes
  // Goes through the check box itself, as a click would, to show that the box is connected to the
  // stored setting and not just to the page's own state.
  page.headersBox()->setChecked(false);
  // The fallback is true, so false can come only from a value that was really stored.
  EXPECT_EQ(vez::defaults::get_bool("KsPrintingIncludeMessageHeaders", true), false);
  EXPECT_EQ(page.summaryItems(), (QStringList{ "Include message headers: Off", "Page break between messages: On" }));
  // The setters answer whether anything changed: the first call turns the option off and returns
  // true, the repeat finds it off already and returns false.
  EXPECT_TRUE(page.setPageBreakBetweenMessages(false));
  EXPECT_FALSE(page.setPageBreakBetweenMessages(false));
  EXPECT_EQ(page.summaryItems().last(), QStringLiteral("Page break between messages: Off"));
  // A second page built while the first still exists must start from the stored values, which
  // shows that the choice lasts beyond one print dialog.
  KsPrintPanelAccessory const again;
  EXPECT_FALSE(again.headersBox()->isChecked());
  EXPECT_FALSE(again.pageBreakBox()->isChecked());
}

TEST_F(print_job_test_t, a_plain_text_message_prints_its_rendered_body)
{
  // Without a Content-Type header the message counts as plain text under the MIME rules, so this
  // goes through the text rendering and not the HTML one of the fixture's messages. The quoted
  // line is checked without its "> ", since a rendering may show quotes in another way.
  int32_t const plain = add_message("From: anna@example.com\nSubject: Plain notes\nMessage-ID: <plain@example.com>\n\n"
    "Plaintextbody first paragraph\n\n> Quotedline from before\n");
  QString const file = print({ plain }, QStringLiteral("plain.pdf"));
  ASSERT_FALSE(file.isEmpty());
  QString const text = pdf_pages(file).join(QString());
  EXPECT_TRUE(text.contains(QStringLiteral("Plaintextbody first paragraph"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Quotedline from before")));
}

// The images a PDF holds, as pdfimages lists them ("page num type width height ...").
QStringList pdf_images(QString const& file)
{
  QProcess process;
  process.start(QStringLiteral("pdfimages"), { QStringLiteral("-list"), file });
  if(!process.waitForFinished(30000))
    return {};
  QStringList rows = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // The headings are the column names and a row of dashes; after them there is one row for each
  // image.
  return rows.mid(2); // two heading lines
}

TEST_F(print_job_test_t, inline_pictures_of_the_message_print_and_another_messages_do_not)
{
  // The unusual size serves as the picture's mark: pdfimages lists width and height in pixels, so
  // 48 by 32 can be recognized among other images in the PDF.
  QImage picture(48, 32, QImage::Format_RGB32);
  picture.fill(QColor(200, 30, 30));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  std::string const encoded = png.toBase64().toStdString();
  // This message is never printed. It is stored so that its picture exists and the last message
  // below has something real to reach for.
  int32_t const other = add_message("From: eve@example.org\nSubject: Other\nMessage-ID: <other@example.org>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>Other</p><img src=\"cid:secret@x\">\n"
    "--b\nContent-Type: image/png\nContent-ID: <secret@x>\nContent-Transfer-Encoding: base64\n\n" + encoded + "\n--b--\n");
  int32_t const related = add_message("From: anna@example.com\nSubject: Chart\nMessage-ID: <chart@example.com>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>Chartbody</p><img src=\"cid:chart@x\">\n"
    "--b\nContent-Type: image/png\nContent-ID: <chart@x>\nContent-Transfer-Encoding: base64\n\n" + encoded + "\n--b--\n");
  ASSERT_GT(other, 0);
  QString const file = print({ related }, QStringLiteral("chart.pdf"));
  ASSERT_FALSE(file.isEmpty());
  EXPECT_TRUE(pdf_pages(file).join(QString()).contains(QStringLiteral("Chartbody")));
  QStringList const images = pdf_images(file);
  ASSERT_EQ(images.size(), 1) << images.join(QStringLiteral("|")).toStdString();
  // The blanks around the numbers make them match a whole column, so that a width of 148 or an
  // object size of 480 would not pass for 48.
  EXPECT_TRUE(images.front().contains(QStringLiteral(" 48 ")) && images.front().contains(QStringLiteral(" 32 "))) << images.front().toStdString();

  // A message that names another message's picture prints without it.
  int32_t const thief = add_message("From: eve@example.org\nSubject: Thief\nMessage-ID: <thief@example.org>\n"
    "Content-Type: text/html\n\n<p>Thiefbody</p><img src=\"cid:secret@x\"><img src=\"kstn-internal://bodypart?id=" +
    std::to_string(other + 2) + "\">\n");
  // The message tries two ways to the foreign picture: by the Content-ID the other message gave
  // it, and by a direct body part address with a number counted on from the other message's id.
  // Both have to fail, while the message itself still prints.
  QString const stolen = print({ thief }, QStringLiteral("thief.pdf"));
  ASSERT_FALSE(stolen.isEmpty());
  // At most the engine's broken-image marks, never the other message's picture.
  for(QString const& image : pdf_images(stolen))
    EXPECT_FALSE(image.contains(QStringLiteral(" 48 ")) && image.contains(QStringLiteral(" 32 "))) << image.toStdString();
}

TEST_F(print_job_test_t, the_merged_document_separates_messages_not_parts)
{
  // The outer list holds messages, the inner ones the parts of a message. Four parts in three
  // messages tell the two ways of separating apart: between messages there are two separators,
  // between parts there would be three.
  std::vector<QStringList> const messages = { { "a1", "a2" }, { "b" }, { "c" } };
  QString const breaks = KsMessagesPrintJob::merge(messages, true);
  EXPECT_EQ(breaks.count(QStringLiteral("page-break-after: always")), 2);
  // The parts of one message follow each other with nothing between them, and the first separator
  // comes after the last part of the message.
  EXPECT_TRUE(breaks.startsWith(QStringLiteral("a1a2\n<div")));
  // Without page breaks the same two places get a rule instead, never both kinds.
  QString const rules = KsMessagesPrintJob::merge(messages, false);
  EXPECT_EQ(rules.count(QStringLiteral("<hr ")), 2);
  EXPECT_FALSE(rules.contains(QStringLiteral("page-break")));
}

TEST_F(print_job_test_t, the_export_writes_pdf_and_png_renderings_through_the_installed_hook)
{
  // Installed as the application would do it, so the export below reaches the print job through
  // the hook and not by a direct call.
  KsInstallPrintToFileHook();
  vez::defaults::set("KsPrintingIncludeMessageHeaders", true);
  auto export_as = [&](char const* uuid, QString const& into) {
    QDir().mkpath(into);
    bool done = false;
    KsMessageFiles::ExportResults results;
    // The export answers through a callback, so the results are copied out there and the events
    // pumped until they arrive. They pair each message id with the path written, or with no path
    // when that message failed.
    KsMessageFiles::exportWithOptions({ { first }, { second } }, KsMessageFiles::exportToFolderOptions, into,
      QString::fromLatin1(uuid), std::nullopt, QStringLiteral("D726EFE7-9C91-481B-B434-27A9B74CD626"),
      [&](KsMessageFiles::ExportResults const& written) {
        results = written;
        done = true;
      });
    // Longer than for a single job, because each message becomes a file of its own.
    EXPECT_TRUE(pump_both([&] { return done; }, 90s));
    return results;
  };

  KsMessageFiles::ExportResults const pdfs = export_as(KsMessageFiles::pdfRenderingUUID, folder + QStringLiteral("/pdf"));
  ASSERT_EQ(pdfs.size(), 2u);
  for(auto const& [id, path] : pdfs) {
    ASSERT_TRUE(path.has_value()) << id;
    EXPECT_TRUE(path->endsWith(QStringLiteral(".pdf")));
    QString const text = pdf_pages(*path).join(QString());
    // The order of the results is not relied on; the id decides which text is expected in the
    // file.
    bool const is_first = id == first;
    EXPECT_TRUE(text.contains(is_first ? QStringLiteral("Alphabody figures one") : QStringLiteral("Betabody figures two"))) << text.toStdString();
    EXPECT_TRUE(text.contains(is_first ? QStringLiteral("Quarterly alpha report") : QStringLiteral("Budget beta review")));
    // Exporting two messages must give separate documents: the body of the other message in this
    // file would mean that they were merged as for a print.
    EXPECT_FALSE(text.contains(is_first ? QStringLiteral("Betabody") : QStringLiteral("Alphabody")));
  }

  KsMessageFiles::ExportResults const pngs = export_as(KsMessageFiles::pngRenderingUUID, folder + QStringLiteral("/png"));
  ASSERT_EQ(pngs.size(), 2u);
  for(auto const& [id, path] : pngs) {
    ASSERT_TRUE(path.has_value()) << id;
    QImageReader reader(*path);
    // The format is read from the file's content, so a PDF under a .png name would be noticed.
    EXPECT_EQ(reader.format(), QByteArray("png"));
    EXPECT_EQ(reader.size().width(), 1000);
  }
  // The hook lives outside the test object, so it is taken out again for the tests that follow.
  KsMessageFiles::setPrintToFileHook(nullptr);
  KsMessageFiles::applyPrintToFileHook();
}

TEST_F(print_job_test_t, a_filter_chain_that_never_answers_prints_the_unfiltered_document)
{
  // One that never calls back, then one that answers with a change.
  KsMessageFiles::setInlineCssFilter([](ks::model::part_id_t, QString const&, std::function<void(std::optional<QString> const&)>) {});
  // Has to be in place before the print, since the warning is written while the job runs.
  stderr_capture_t errors;
  QString const unfiltered = print({ first }, QStringLiteral("silent.pdf"));
  ASSERT_FALSE(unfiltered.isEmpty());
  EXPECT_TRUE(pdf_pages(unfiltered).join(QString()).contains(QStringLiteral("Alphabody figures one")));
  EXPECT_NE(errors.text().find("did not answer in time"), std::string::npos);

  // Replaces the silent filter and answers at once, within the call. The changed word shows that
  // the filter's answer is what gets printed, not the document that went into it.
  KsMessageFiles::setInlineCssFilter([](ks::model::part_id_t, QString const& html, std::function<void(std::optional<QString> const&)> done) {
    QString changed = html;
    done(changed.replace(QStringLiteral("Alphabody"), QStringLiteral("Inlinedbody")));
  });
  QString const filtered = print({ first }, QStringLiteral("filtered.pdf"));
  ASSERT_FALSE(filtered.isEmpty());
  EXPECT_TRUE(pdf_pages(filtered).join(QString()).contains(QStringLiteral("Inlinedbody figures one")));
}

TEST_F(print_job_test_t, a_successful_print_tags_the_messages_with_the_printed_keyword_and_a_rendering_does_not)
{
  vez::defaults::set("KsPrintedKeyword", std::string("printed"));
  // The rendering has to come before the real print: the other way round the message would carry
  // the keyword already and the check that a picture leaves it untagged could not be made.
  ASSERT_FALSE(print({ second }, QStringLiteral("png first.png"), 600).isEmpty());
  EXPECT_FALSE(KsController::controller()->get_flag_state(second, "printed"));
  ASSERT_FALSE(print({ first, second }, QStringLiteral("tagged.pdf")).isEmpty());
  EXPECT_TRUE(KsController::controller()->get_flag_state(first, "printed"));
  EXPECT_TRUE(KsController::controller()->get_flag_state(second, "printed"));
  vez::defaults::remove("KsPrintedKeyword");
}

// A loopback HTTP server that records the paths asked for and answers with a
// small PNG.
class image_server_t {
public:
  image_server_t()
  {
    // Port 0 lets the system pick a free port, so several servers can run side by side in one
    // test; url() reads the port back.
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while(QTcpSocket* socket = server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
          QByteArray const request = socket->readAll();
          QList<QByteArray> const words = request.split(' ');
          // The request line "GET /allowed.png HTTP/1.1" splits at its blanks, and the second word
          // is the path as it was sent. It is recorded before the answer goes out, so a picture
          // that fails to show later still counts as asked for.
          if(words.size() > 1)
            paths << QString::fromLatin1(words[1]);
          QImage image(4, 4, QImage::Format_RGB32);
          image.fill(Qt::red);
          QByteArray png;
          QBuffer buffer(&png);
          buffer.open(QIODevice::WriteOnly);
          image.save(&buffer, "PNG");
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " + QByteArray::number(png.size()) + "\r\n\r\n" + png);
          // Closes after the bytes already queued are written, so the picture is not cut short.
          socket->disconnectFromHost();
        });
      }
    });
  }
  // The path is appended as it stands and needs its leading slash; an empty one gives the bare
  // server address.
  QString url(QString const& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path); }
  QTcpServer server;
  QStringList paths;
};

TEST_F(print_job_test_t, only_the_remote_images_the_user_allowed_are_loaded)
{
  image_server_t images;
  ASSERT_TRUE(images.server.isListening());
  // Names three pictures on the same server: one that will be allowed, one in an ordinary image
  // tag that will not, and one in a style, which is a different way of loading.
  int32_t const remote = add_message("From: anna@example.com\nSubject: Pictures\nMessage-ID: <pictures@example.com>\n"
    "Content-Type: text/html; charset=utf-8\n\n<p>Remote pictures</p><img src=\"" + images.url("/allowed.png").toStdString() +
    "\"><img src=\"" + images.url("/tracker.png").toStdString() + "\"><div style=\"background: url(" +
    images.url("/styled.png").toStdString() + ")\">x</div>\n");
  QString const file = print({ remote }, QStringLiteral("remote.pdf"), 0, { images.url(QStringLiteral("/allowed.png")) });
  ASSERT_FALSE(file.isEmpty());
  // Comparing the whole list also shows that the allowed picture was fetched just once.
  EXPECT_EQ(images.paths, QStringList{ QStringLiteral("/allowed.png") });

  // The same message is printed again with nothing allowed: permission belongs to one job and must
  // not carry over from the previous one.
  images.paths.clear();
  ASSERT_FALSE(print({ remote }, QStringLiteral("nothing allowed.pdf")).isEmpty());
  EXPECT_TRUE(images.paths.isEmpty()) << images.paths.join(QStringLiteral(", ")).toStdString();
}

TEST_F(print_job_test_t, the_allowed_url_pattern_lets_its_host_through_and_no_other_behind_a_user_name)
{
  // The pattern allows one server; a reference that starts like it but names
  // another host after a user name must reach neither.
  image_server_t allowed, other;
  ASSERT_TRUE(allowed.server.isListening() && other.server.isListening());
  // Ends at the port without a slash, which is what lets the disguised reference below begin with
  // the very same text.
  QString const prefix = QStringLiteral("http://127.0.0.1:%1").arg(allowed.server.serverPort());
  // Escaped so that the dots of the address match dots and not any character.
  vez::defaults::set("KsAllowedImageURLRegexp", plist::any_t(QRegularExpression::escape(prefix).toStdString()));
  QString const disguised = QStringLiteral("%1@127.0.0.1:%2/disguised.png").arg(prefix).arg(other.server.serverPort());
  int32_t const message = add_message("From: anna@example.com\nSubject: Pattern\nMessage-ID: <pattern@example.com>\n"
    "Content-Type: text/html; charset=utf-8\n\n<p>Pictures</p><img src=\"" + allowed.url("/ok.png").toStdString() +
    "\"><img src=\"" + disguised.toStdString() + "\">\n");
  QString const file = print({ message }, QStringLiteral("pattern.pdf"));
  // Removed before the first ASSERT that could end the test, because TearDown does not clear this
  // setting.
  vez::defaults::remove("KsAllowedImageURLRegexp");
  ASSERT_FALSE(file.isEmpty());
  EXPECT_EQ(allowed.paths, QStringList{ QStringLiteral("/ok.png") });
  EXPECT_TRUE(other.paths.isEmpty()) << other.paths.join(QStringLiteral(", ")).toStdString();
}

TEST_F(print_job_test_t, a_pattern_allowing_one_folder_fetches_nothing_that_climbs_out_of_it)
{
  // The server is asked for the path the browser would ask for: one that
  // leaves the allowed folder with "..", however it is written, is not
  // fetched, and one that stays in it is fetched by its plain path.
  image_server_t images;
  ASSERT_TRUE(images.server.isListening());
  // Hides the fixture's folder of the same name within this test; print() still writes into the
  // fixture's one.
  QString const folder = images.url(QStringLiteral("/images/"));
  vez::defaults::set("KsAllowedImageURLRegexp", plist::any_t(QRegularExpression::escape(folder).toStdString()));
  // As written, all three begin with the allowed folder. Resolved, x/../in.png stays inside as
  // /images/in.png, while ../out.png becomes /out.png and %2e%2e/escaped.png becomes /escaped.png,
  // both outside.
  int32_t const message = add_message("From: anna@example.com\nSubject: Folders\nMessage-ID: <folders@example.com>\n"
    "Content-Type: text/html; charset=utf-8\n\n<p>Pictures</p><img src=\"" + folder.toStdString() + "x/../in.png\">"
    "<img src=\"" + folder.toStdString() + "../out.png\"><img src=\"" + folder.toStdString() + "%2e%2e/escaped.png\">\n");
  QString const file = print({ message }, QStringLiteral("folders.pdf"));
  vez::defaults::remove("KsAllowedImageURLRegexp");
  ASSERT_FALSE(file.isEmpty());
  EXPECT_EQ(images.paths, QStringList{ QStringLiteral("/images/in.png") });
}

TEST_F(print_job_test_t, a_backslash_before_another_host_does_not_fetch_from_it_under_the_allowed_pattern)
{
  // The browser reads a backslash in an http URL as a slash, so the host the
  // pattern allowed ends there; a fetch that took it for part of a user name
  // would connect to the host after the "@".
  image_server_t allowed, other;
  ASSERT_TRUE(allowed.server.isListening() && other.server.isListening());
  QString const prefix = QStringLiteral("http://127.0.0.1:%1").arg(allowed.server.serverPort());
  QString const elsewhere = QStringLiteral("127.0.0.1:%1").arg(other.server.serverPort());
  vez::defaults::set("KsAllowedImageURLRegexp", plist::any_t(QRegularExpression::escape(prefix).toStdString()));
  struct case_t {
    char const* name;
    QString url;
  };
  case_t const cases[] = {
    { "backslash then user name", prefix + QStringLiteral("\\@") + elsewhere + QStringLiteral("/one.png") },
    { "backslashed path then user name", prefix + QStringLiteral("\\dir\\@") + elsewhere + QStringLiteral("/two.png") },
    { "backslash as an escape in the markup", prefix + QStringLiteral("&bsol;@") + elsewhere + QStringLiteral("/three.png") },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array (0, 1, 2) goes into the Message-ID, so that each case is stored as
    // a message of its own.
    int32_t const message = add_message("From: anna@example.com\nSubject: Backslash\nMessage-ID: <backslash" +
      std::to_string(&c - cases) + "@example.com>\nContent-Type: text/html; charset=utf-8\n\n<p>Pictures</p><img src=\"" + allowed.url("/ok.png").toStdString() +
      "\"><img src=\"" + c.url.toStdString() + "\">\n");
    allowed.paths.clear();
    QString const file = print({ message }, QStringLiteral("backslash.pdf"));
    ASSERT_FALSE(file.isEmpty());
    // The plain picture shows that the pattern is in force, so silence at the other server means
    // something. The list is not compared as a whole, because asking the allowed server for the
    // backslashed path would be legitimate.
    EXPECT_TRUE(allowed.paths.contains(QStringLiteral("/ok.png"))) << allowed.paths.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(other.paths.isEmpty()) << other.paths.join(QStringLiteral(", ")).toStdString();
    other.paths.clear();
  }
  vez::defaults::remove("KsAllowedImageURLRegexp");
}

TEST_F(print_job_test_t, an_allowed_reference_is_fetched_whole_not_up_to_a_letter_inside_it)
{
  // A parenthesis or a blank may stand in a user name in front of the host
  // the pattern allows; the fetch is of that whole URL, never of the piece
  // before it, which names a host nobody allowed.
  image_server_t allowed, other;
  ASSERT_TRUE(allowed.server.isListening() && other.server.isListening());
  // Kept without the scheme because the cases put it after an "@"; the pattern adds the scheme in
  // front.
  QString const host = QStringLiteral("127.0.0.1:%1").arg(allowed.server.serverPort());
  QString const elsewhere = QStringLiteral("http://127.0.0.1:%1").arg(other.server.serverPort());
  // The allowed address does not stand at the start of the references as written, where the other
  // server's comes first. They can match only when judged by the host they really lead to.
  vez::defaults::set("KsAllowedImageURLRegexp", plist::any_t(QRegularExpression::escape(QStringLiteral("http://") + host).toStdString()));
  struct case_t {
    char const* name;
    QString url, path;
  };
  case_t const cases[] = {
    { "parenthesis", elsewhere + QStringLiteral(")@") + host + QStringLiteral("/paren.png"), QStringLiteral("/paren.png") },
    { "blank", elsewhere + QStringLiteral(" @") + host + QStringLiteral("/blank.png"), QStringLiteral("/blank.png") },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t const message = add_message("From: anna@example.com\nSubject: Whole\nMessage-ID: <whole" + std::to_string(&c - cases) +
      "@example.com>\nContent-Type: text/html; charset=utf-8\n\n<p>Pictures</p><img src=\"" + c.url.toStdString() + "\">\n");
    allowed.paths.clear();
    other.paths.clear();
    ASSERT_FALSE(print({ message }, QStringLiteral("whole.pdf")).isEmpty());
    EXPECT_TRUE(other.paths.isEmpty()) << other.paths.join(QStringLiteral(", ")).toStdString();
    // The exact path shows that the picture was really fetched: refusing the reference altogether
    // would also leave the other server quiet, but is not what is wanted.
    EXPECT_EQ(allowed.paths, QStringList{ c.path });
  }
  vez::defaults::remove("KsAllowedImageURLRegexp");
}

TEST_F(print_job_test_t, remote_references_inside_attached_messages_html_attachments_and_svg_pictures_are_not_fetched)
{
  // What prints beside the body: an attached message, an HTML attachment and
  // an SVG picture, each naming the listener in its own way; with nothing
  // allowed nothing reaches it, and the body's own text still prints.
  image_server_t images;
  ASSERT_TRUE(images.server.isListening());
  // The bare server address. Each reference below adds a path of its own, so a failure names the
  // very construct that got through.
  std::string const r = images.url(QString()).toStdString();
  // Tries three ways out of a picture: a style import, a linked image and a script.
  std::string const svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='9' height='9'>"
    "<style>@import url(" + r + "/svgimport.css);</style><image xlink:href='" + r + "/svgimage.png' width='9' height='9'/>"
    "<script>fetch('" + r + "/svgscript')</script></svg>";
  // Four parts: the HTML body with a dangling cid and an SVG in a data URL, an attached message
  // with image, image-set and video poster, an HTML attachment with a stylesheet and a srcset, and
  // the SVG as an inline picture.
  int32_t const message = add_message("From: anna@example.com\nSubject: Enclosures\nMessage-ID: <enclosures@example.com>\n"
    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=outer\n\n"
    "--outer\nContent-Type: text/html; charset=utf-8\n\n<p>Outer body text</p><img src='cid:missing@example.com'>"
    "<img src='data:image/svg+xml,<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"" + r + "/datasvg.png\"/></svg>'>\n"
    "--outer\nContent-Type: message/rfc822\n\nFrom: bert@example.org\nSubject: Inner\nMIME-Version: 1.0\n"
    "Content-Type: text/html; charset=utf-8\n\n<p>Inner body text</p><img src='" + r + "/inner.png'>"
    "<div style=\"background-image:image-set('" + r + "/innerset.png' 1x)\">x</div><video poster='" + r + "/poster.png'></video>\n"
    "--outer\nContent-Type: text/html; charset=utf-8\nContent-Disposition: inline; filename=page.html\n\n"
    "<link rel=stylesheet href='" + r + "/attached.css'><img srcset='" + r + "/attached.png 2x'><p>Attached page</p>\n"
    "--outer\nContent-Type: image/svg+xml\nContent-Disposition: inline; filename=picture.svg\nContent-ID: <picture@example.com>\n\n" + svg + "\n"
    "--outer--\n");
  QString const file = print({ message }, QStringLiteral("enclosures.pdf"));
  ASSERT_FALSE(file.isEmpty());
  QString const printed = pdf_pages(file).join(QString());
  // Without this check a job that dropped the enclosures altogether would pass, since it would
  // fetch nothing either.
  for(QString const text : { QStringLiteral("Outer body text"), QStringLiteral("Inner body text"), QStringLiteral("Attached page") })
    EXPECT_TRUE(printed.contains(text)) << text.toStdString() << " in " << printed.toStdString();
  EXPECT_TRUE(images.paths.isEmpty()) << images.paths.join(QStringLiteral(", ")).toStdString();
}

// A loopback HTTP server that answers every request with a picture that
// never ends: 64 KiB blocks of it as fast as they are taken, up to `most`
// bytes, under a Content-Length of `announced` (none when 0).
class endless_server_t {
public:
  // The two numbers are independent: the server may announce 8 GiB and still stop after `most`
  // bytes, which bounds the test even when the client never hangs up.
  endless_server_t(qint64 announced, qint64 most) : _announced(announced), _most(most)
  {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while(QTcpSocket* socket = server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
          socket->readAll();
          // A request may arrive in more than one piece; the mark on the socket keeps the head
          // from being sent twice.
          if(socket->property("answered").toBool())
            return;
          socket->setProperty("answered", true);
          QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n";
          // Without a length the body lasts until the connection closes, so the client cannot tell
          // beforehand how much is coming.
          if(_announced > 0)
            head += "Content-Length: " + QByteArray::number(_announced) + "\r\n";
          socket->write(head + "\r\n");
          send_more(socket);
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, [this, socket] {
          // Refills once less than 256 KiB is waiting. That keeps the stream going but ties it to
          // what the client takes, so that `sent` does not run far ahead of it.
          if(socket->bytesToWrite() < (256 << 10))
            send_more(socket);
        });
      }
    });
  }
  QString url(QString const& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path); }
  QTcpServer server;
  // Picture bytes handed to the sockets, over all connections and without the heads. Bytes still
  // queued count too, so this is somewhat more than the client received.
  qint64 sent = 0;

private:
  void send_more(QTcpSocket* socket)
  {
    // The write signal also comes for the head and for bytes that drain after the closing has
    // begun; a socket in that state gets nothing more.
    if(socket->state() != QAbstractSocket::ConnectedState || !socket->property("answered").toBool())
      return;
    static QByteArray const block(64 << 10, 'x');
    // Checked before each block, so the total may pass `most` by less than one block of 64 KiB.
    if(sent >= _most) {
      socket->disconnectFromHost();
      return;
    }
    sent += socket->write(block);
  }

  qint64 _announced;
  qint64 _most;
};

// A server that sends an allowed picture without end (or announces one far
// too large) is cut off at the job's limit; the picture is left out with a
// warning and the message prints with its other picture.
TEST_F(print_job_test_t, an_allowed_remote_picture_without_end_is_cut_off_and_the_rest_prints)
{
  image_server_t images;
  ASSERT_TRUE(images.server.isListening());
  // 96 MiB, far above the 4 MiB limit set below, yet finite: a job that ignored its limit would
  // come to an end and fail the check on the bytes sent instead of running on.
  qint64 const most = qint64(96) << 20;
  struct case_t {
    char const* what;
    qint64 announced;
  };
  // Without a length the job can notice the size only by counting what arrives; with 8 GiB
  // announced the head already tells.
  for(case_t const c : { case_t{ "without a length", 0 }, case_t{ "announcing 8 GiB", qint64(8) << 30 } }) {
    SCOPED_TRACE(c.what);
    endless_server_t endless(c.announced, most);
    ASSERT_TRUE(endless.server.isListening());
    QString const big = endless.url(QStringLiteral("/big.png"));
    QString const small = images.url(QStringLiteral("/small.png"));
    int32_t const message = add_message(std::string("From: anna@example.com\nSubject: Endless\nMessage-ID: <endless-") +
      (c.announced ? "length" : "open") + "@example.com>\nContent-Type: text/html; charset=utf-8\n\n<p>Endless picture text</p>"
      "<img src=\"" + big.toStdString() + "\"><img src=\"" + small.toStdString() + "\">\n");
    // Read by print() when it sets up the job; the "4 MiB" in the expected warning comes from this
    // value.
    remote_size_limit = qint64(4) << 20;
    images.paths.clear();
    stderr_capture_t errors;
    // Both pictures are allowed, so the size is the one thing that can keep the big one out.
    QString const file = print({ message }, QStringLiteral("endless.pdf"), 0, { big, small });
    ASSERT_FALSE(file.isEmpty());
    EXPECT_TRUE(pdf_pages(file).join(QString()).contains(QStringLiteral("Endless picture text")));
    EXPECT_EQ(images.paths, QStringList{ QStringLiteral("/small.png") });
    // The bound is loose on purpose: on top of the 4 MiB limit come the bytes in the server's
    // queue and the system's socket buffers, all well below 48 MiB.
    EXPECT_LT(endless.sent, most / 2);
    // The warning names the host without its port or path, and the line break at the end pins down
    // the whole message.
    EXPECT_NE(errors.text().find("Warning: A remote picture from 127.0.0.1 is larger than 4 MiB and was left out\n"),
      std::string::npos) << errors.text();
  }
}

} // namespace
} // namespace ks::test
