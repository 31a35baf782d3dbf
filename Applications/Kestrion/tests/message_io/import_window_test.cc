// The import window over the core's import jobs: its texts, its polling of a
// running job, an mbox and a folder of message files imported and compared
// with what was generated, a broken file logged, and a cancelled import.
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <message_io/import_window.h>

#include <foundation/path.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <fstream>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

TEST(import_texts, remaining_time_and_status_read_as_the_user_expects)
{
  struct case_t {
    int64_t seconds;
    char const* text;
  };
  for(case_t const c : { case_t{ 1, "1 second" }, { 59, "59 seconds" }, { 90, "1 minute" }, { 120, "2 minutes" },
        { 3600, "1 hour" }, { 86399, "23 hours" }, { 86400, "1 day" }, { 604800, "1 week" }, { 2678400, "1 month" },
        { 31536000 * 3LL, "3 years" } })
    EXPECT_EQ(KsMessagesImporter::remainingText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
  EXPECT_TRUE(KsMessagesImporter::statusText(1, 2048, 0).startsWith(QStringLiteral("Imported 1 message (")));
  EXPECT_FALSE(KsMessagesImporter::statusText(1, 2048, 0).contains(QStringLiteral("remaining")));
  EXPECT_TRUE(KsMessagesImporter::statusText(2, 2048, 90).startsWith(QStringLiteral("Imported 2 messages (")));
  EXPECT_TRUE(KsMessagesImporter::statusText(2, 2048, 90).endsWith(QStringLiteral(" \u2014 1 minute remaining")));
  EXPECT_EQ(KsMessagesImporter::rebuildLine(QStringLiteral("/x/Messages/IMAP/a/b.x/c/d.y")), QStringLiteral("Rebuilding a/b"));
}

// One generated message: its Message-ID, subject and body lines.
struct generated_t {
  std::string id, subject;
  std::vector<std::string> body; // as the message says it (unquoted)
};

std::string message_text(generated_t const& m, bool quote_from)
{
  std::string text = "From: Importer <imp@example.com>\nTo: anna@example.com\nSubject: " + m.subject +
    "\nMessage-ID: <" + m.id + ">\nDate: Mon, 7 Dec 2026 10:00:00 +0000\n\n";
  for(std::string const& line : m.body)
    text += (quote_from && line.rfind("From ", 0) == 0 ? ">" : "") + line + "\n";
  return text;
}

class import_window_test_t : public model_test_t {
protected:
  void SetUp() override { folder = make_memory_temp_dir("ks-io-import") + "/"; }
  void TearDown() override { QDir(QString::fromStdString(folder)).removeRecursively(); }

  static std::vector<generated_t> generate(std::string const& prefix, int count)
  {
    std::vector<generated_t> messages;
    for(int i = 0; i < count; ++i) {
      std::string const n = std::to_string(i);
      messages.push_back({ prefix + n + "@import.example", prefix + " message " + n,
        { "First line of " + prefix + " " + n, "", "From here on the body mentions a postmark line",
          "From me to you, a line after a paragraph", "", "Last line " + n } });
    }
    return messages;
  }

  // The stored message of a Message-ID, read back from its file.
  static std::string stored_text(std::string const& message_id)
  {
    std::vector<int32_t> const ids = store().body_part_ids_for_url("mid:" + message_id);
    if(ids.empty())
      return std::string();
    body_part_t const* const part = store().body_part_for_body_part_id(ids.front(), false, nullptr);
    if(!part || !part->header_begin || !part->body_end)
      return std::string();
    return std::string(part->header_begin, part->body_end);
  }

  static void expect_imported(generated_t const& m)
  {
    std::string const text = stored_text(m.id);
    ASSERT_FALSE(text.empty()) << m.id;
    EXPECT_NE(text.find("Subject: " + m.subject + "\n"), std::string::npos) << m.id;
    std::string body;
    for(std::string const& line : m.body)
      body += line + "\n";
    EXPECT_NE(text.find("\n\n" + body), std::string::npos) << m.id << ":\n" << text;
  }

  void pump_until_done(KsMessagesImporter& importer, std::chrono::milliseconds limit = 60s)
  {
    // The timer refreshes the window; the test waits for the last refresh.
    EXPECT_TRUE(pump_both([&] { return importer.jobCount() == 0; }, limit));
  }

  std::string folder;
};

// Made as narrow as it goes, with the log shown or hidden, the window keeps
// the whole text of its buttons; it went to 300 pixels, where "Import Log"
// read "Imp…Log" and the buttons were squeezed.
TEST(import_window_look, its_narrowest_keeps_the_buttons_whole)
{
  for(bool const log : { false, true }) {
    SCOPED_TRACE(log ? "log shown" : "log hidden");
    KsMessagesImportWindow window;
    window.setStatusString(QStringLiteral("Imported 12840 messages (700.0 MiB) \u2014 3 minutes remaining"));
    window.setFilepath(QStringLiteral("/home/anna/Archive/2019/Project Lindqvist/letters-from-the-board.mbox"));
    window.setActive(true);
    window.setLogShown(log);
    window.show();
    window.resize(1, window.height());
    pump_for(50ms);
    QList<QAbstractButton*> const buttons = window.findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 3);
    for(QAbstractButton* button : buttons)
      EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString() << " at " << window.width();
  }
}

// The window's OK is its default button: Return closes the window from
// wherever the focus is in it, as Escape and the Close Window key do (the
// window has no menu bar to carry that key).
TEST(import_window_keys, return_takes_ok_and_escape_closes)
{
  for(QKeyCombination key : { QKeyCombination(Qt::Key_Return), QKeyCombination(Qt::Key_Enter), QKeyCombination(Qt::Key_Escape),
                              QKeyCombination(Qt::ControlModifier, Qt::Key_W) }) {
    KsMessagesImportWindow window;
    window.setStatusString(QStringLiteral("Imported 12 messages"));
    window.setLogShown(true);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(pump_both([&] { return QApplication::activeWindow() == &window; }));
    QPlainTextEdit* const log = window.findChild<QPlainTextEdit*>();
    ASSERT_TRUE(log);
    log->setFocus();
    QTest::keyClick(log, key.key(), key.keyboardModifiers());
    EXPECT_TRUE(pump_both([&] { return !window.isVisible(); }, std::chrono::seconds(1))) << QKeySequence(key).toString().toStdString();
  }
}

TEST_F(import_window_test_t, an_mbox_and_a_folder_of_message_files_import_as_generated_with_a_broken_file_logged)
{
  std::vector<generated_t> const boxed = generate("mbox", 40);
  {
    std::ofstream mbox(folder + "letters.mbox", std::ios::binary);
    for(generated_t const& m : boxed)
      mbox << "From imp@example.com Mon Dec  7 10:00:00 2026\n" << message_text(m, true) << "\n";
  }
  std::vector<generated_t> const files = generate("file", 5);
  QDir().mkpath(QString::fromStdString(folder + "loose"));
  for(size_t i = 0; i < files.size(); ++i)
    std::ofstream(folder + "loose/" + std::to_string(i) + ".eml", std::ios::binary) << message_text(files[i], false);
  // Holds no message: the job logs it and goes on with the rest.
  std::ofstream(folder + "loose/broken.eml", std::ios::binary) << "";
  // Beside what was chosen, never read.
  generated_t const sibling{ "sibling@import.example", "Not chosen", { "Never imported" } };
  std::ofstream(folder + "sibling.eml", std::ios::binary) << message_text(sibling, false);

  KsMessagesImporter importer;
  ASSERT_TRUE(importer.importFiles({ QString::fromStdString(folder + "letters.mbox"), QString::fromStdString(folder + "loose") },
    QString::fromLatin1(model_inbox), QStringLiteral("Home/INBOX")));
  ASSERT_NE(importer.window(), nullptr);
  pump_until_done(importer);
  KsMessagesImportWindow* const window = importer.window();
  ASSERT_NE(window, nullptr);

  for(generated_t const& m : boxed)
    expect_imported(m);
  for(generated_t const& m : files)
    expect_imported(m);
  EXPECT_TRUE(stored_text(sibling.id).empty());

  EXPECT_EQ(window->progressBar()->value(), window->progressBar()->maximum());
  EXPECT_TRUE(window->statusLabel()->text().startsWith(QStringLiteral("Imported 45 messages (")))
    << window->statusLabel()->text().toStdString();
  EXPECT_EQ(window->filepathLabel()->text(), QStringLiteral("Destination mailbox: \u201CHome/INBOX\u201D"));
  QString const log = window->logView()->toPlainText();
  EXPECT_TRUE(log.contains(QStringLiteral("Completed import of 45 messages"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("Skipped 1 file"))) << log.toStdString();
  EXPECT_FALSE(window->cancelButton()->isEnabled());
  window->close();
  pump_for(50ms);
  EXPECT_EQ(importer.window(), nullptr);
}

TEST_F(import_window_test_t, closing_the_window_stops_the_running_job_and_keeps_what_was_stored)
{
  {
    std::ofstream mbox(folder + "large.mbox", std::ios::binary);
    std::string const filler(2000, 'x');
    for(int i = 0; i < 40000; ++i)
      mbox << "From imp@example.com Mon Dec  7 10:00:00 2026\nFrom: a@example.com\nSubject: large " << i
           << "\nMessage-ID: <large" << i << "@import.example>\n\n" << filler << "\n\n";
  }
  KsMessagesImporter importer;
  ASSERT_TRUE(importer.importFiles({ QString::fromStdString(folder + "large.mbox") }, QString::fromLatin1(model_inbox),
    QStringLiteral("Home/INBOX")));
  ASSERT_NE(importer.window(), nullptr);
  // Some of it stored and the job still running. (The time left is shown
  // only once it comes to a second: a fast import may never show it.)
  ASSERT_TRUE(pump_both([&] {
    QString const status = importer.window()->statusLabel()->text();
    return importer.jobCount() != 0 && status.startsWith(QStringLiteral("Imported ")) && !status.startsWith(QStringLiteral("Imported 0 "));
  }, 30s));
  importer.window()->close();
  EXPECT_EQ(importer.jobCount(), 0u);
  pump_for(500ms);
  EXPECT_EQ(importer.window(), nullptr);
  // Stopped before the end: the first message is stored, the last is not.
  EXPECT_FALSE(stored_text("large0@import.example").empty());
  EXPECT_TRUE(stored_text("large39999@import.example").empty());
}

TEST_F(import_window_test_t, a_watched_job_without_destination_tells_whether_closing_stopped_it)
{
  // As the rebuild of the store is watched: no destination, the window shows
  // "Rebuilding ..." lines, and its closing decides whether the launch goes on.
  {
    std::ofstream mbox(folder + "rebuild.mbox", std::ios::binary);
    for(int i = 0; i < 20000; ++i)
      mbox << "From a@example.com Mon Dec  7 10:00:00 2026\nFrom: a@example.com\nSubject: r" << i << "\n\n" << std::string(1500, 'y') << "\n\n";
  }
  std::ofstream(folder + "small.eml", std::ios::binary) << "From: a@example.com\nSubject: small\n\nx\n";
  std::optional<bool> stopped;
  {
    KsMessagesImporter importer;
    importer.rebuildWindowClosed = [&](bool was_stopped) { stopped = was_stopped; };
    importer.watchImport(KsMessageFiles::KsImportJob::start({ QString::fromStdString(folder + "rebuild.mbox") }, QString::fromLatin1(model_inbox)));
    ASSERT_NE(importer.window(), nullptr);
    EXPECT_TRUE(importer.window()->filepathLabel()->text().startsWith(QStringLiteral("Rebuilding ")));
    importer.window()->close();
    EXPECT_EQ(stopped, std::optional<bool>(true));
  }
  stopped.reset();
  {
    KsMessagesImporter importer;
    importer.rebuildWindowClosed = [&](bool was_stopped) { stopped = was_stopped; };
    importer.watchImport(KsMessageFiles::KsImportJob::start({ QString::fromStdString(folder + "small.eml") }, QString::fromLatin1(model_inbox)));
    ASSERT_TRUE(pump_both([&] { return importer.jobCount() == 0; }, 30s));
    ASSERT_NE(importer.window(), nullptr);
    importer.window()->close();
    EXPECT_EQ(stopped, std::optional<bool>(false));
  }
}

TEST_F(import_window_test_t, a_mailbox_that_cannot_take_messages_starts_nothing)
{
  std::ofstream(folder + "one.eml", std::ios::binary) << "From: a@example.com\nSubject: x\n\nx\n";
  KsMessagesImporter importer;
  EXPECT_FALSE(importer.importFiles({ QString::fromStdString(folder + "one.eml") }, QStringLiteral("imap://nobody@nowhere.example/INBOX"), QStringLiteral("x")));
  EXPECT_FALSE(importer.importFiles({}, QString::fromLatin1(model_inbox), QStringLiteral("x")));
  EXPECT_EQ(importer.window(), nullptr);
  EXPECT_EQ(importer.jobCount(), 0u);
}

} // namespace
} // namespace ks::test
