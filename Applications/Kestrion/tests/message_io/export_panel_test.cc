// The export's choices and the export itself: the pop-ups offer the fixed
// items and the option sets, select what was remembered and forget what
// names nothing; names and sub-folders made from hostile message data stay
// inside the chosen folder.
#include "../control_names.h"
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <message_io/export_panel.h>
#include <model/message_files.h>

#include <controller/options_manager.h>
#include <foundation/path.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Drives the export's pop-ups, the export to a folder, the clipboard copy and the copy sheet with
// messages made by add_message, and checks what ends up on disk, in the defaults, on the clipboard
// or in an alert. An export goes on after the call that starts it, so the tests pump the loop
// until a callback's flag, a file count or a visible box tells that it is over. The choices travel
// through the "KsDefaultExport..." defaults, which the fixture removes between tests. A pop-up is
// compared as a flat list of titles, with "-" for a separator.
QStringList titles(QComboBox const* pop_up)
{
  QStringList result;
  // A separator takes an index of its own in a QComboBox and is known by its accessible
  // description, not by its text: in the conditions pop-up it is item 3, between "Messages (.png)"
  // and "Attachments".
  for(int i = 0; i < pop_up->count(); ++i)
    result << (pop_up->itemData(i, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator") ? QStringLiteral("-") : pop_up->itemText(i));
  return result;
}

class export_panel_test_t : public model_test_t {
protected:
  void TearDown() override
  {
    // Done here and not at the end of a test, because gtest runs TearDown even after a failed
    // ASSERT has left the test body early.
    for(char const* key : { "KsDefaultExportConditions", "KsDefaultExportRelativePath", "KsDefaultExportFilename", "KsDefaultExportFolder" })
      vez::defaults::remove(key);
  }
};

TEST_F(export_panel_test_t, the_pop_ups_offer_fixed_items_and_entries_and_select_what_was_remembered)
{
  // The arguments are whether there is a sub-folder pop-up, then the remembered UUIDs for
  // conditions, sub-folder and file name.
  KsExportAccessoryView const view(true, QStringLiteral("6D2B8E47-1C39-4A5F-B7E0-9F4A2C6D8B13"), QString(QLatin1String("")),
    QStringLiteral("NO-SUCH-ENTRY"));
  EXPECT_EQ(titles(view.conditionsPopUp()),
    (QStringList{ "Messages (.eml)", "Messages (.pdf)", "Messages (.png)", "-", "Attachments", "Images" }));
  // Compares the two fixed items only; the entries after the separator depend on the option sets
  // that are found.
  EXPECT_EQ(titles(view.relativePathPopUp()).mid(0, 2), (QStringList{ "No subpath", "-" }));
  EXPECT_EQ(view.conditionsUUID(), QStringLiteral("6D2B8E47-1C39-4A5F-B7E0-9F4A2C6D8B13"));
  EXPECT_EQ(view.relativePathUUID(), QString(QLatin1String("")));
  // A remembered UUID that names no entry selects nothing, and is forgotten.
  EXPECT_EQ(view.filenameUUID(), std::nullopt);
  // Stored first so that the nullopt below proves a removal; with the key absent from the start,
  // the check would pass even if a stale value were left alone.
  vez::defaults::set("KsDefaultExportFilename", std::string("NO-SUCH-ENTRY"));
  KsRememberExportChoices(view, QStringLiteral("/tmp/somewhere"));
  EXPECT_EQ(vez::defaults::get_string("KsDefaultExportFilename"), std::nullopt);
  EXPECT_EQ(vez::defaults::get_string("KsDefaultExportConditions"), std::string("6D2B8E47-1C39-4A5F-B7E0-9F4A2C6D8B13"));
  EXPECT_EQ(vez::defaults::get_string("KsDefaultExportFolder"), std::string("/tmp/somewhere"));

  // Without the sub-folder pop-up the pointer is null and its UUID is nullopt, so code that takes
  // such a view must not rely on either.
  KsExportAccessoryView const copy(false, QString(QLatin1String("")), QString(), QStringLiteral("D726EFE7-9C91-481B-B434-27A9B74CD626"));
  EXPECT_EQ(copy.relativePathPopUp(), nullptr);
  EXPECT_EQ(copy.relativePathUUID(), std::nullopt);
  EXPECT_EQ(copy.conditionsUUID(), QString(QLatin1String("")));
  EXPECT_EQ(copy.filenameUUID(), QStringLiteral("D726EFE7-9C91-481B-B434-27A9B74CD626"));
}

TEST_F(export_panel_test_t, names_and_sub_folders_from_hostile_subjects_stay_inside_the_chosen_folder)
{
  // A sub-folder pattern made of the subject, as a user could set it up.
  std::string const resources = support() + "Resources";
  // An ofstream makes a file but no folder; without this the plist would silently not be written
  // and SUBJECT-FOLDER would name no entry.
  QDir().mkpath(QString::fromStdString(resources));
  std::ofstream(resources + "/relativePaths.plist") << "{ relativePaths = ( { uuid = 'SUBJECT-FOLDER'; title = 'Subject'; formatString = '${subject}'; } ); }\n";
  // Option sets loaded earlier would hide the new plist. The stream above was a temporary, so the
  // file is already closed and complete here.
  rules::forget_options_managers();

  std::string const base = make_memory_temp_dir("ks-io-export");
  // One level below base, so that a path climbing out by one step, as "a/../../b" would, lands in
  // base, where the listing below finds it. One climbing further, as "../../escaped" would, is
  // caught by the check of canonical paths.
  std::string const inside = base + "/chosen";
  QDir().mkpath(QString::fromStdString(inside));
  std::vector<ks::model::part_id_t> parts;
  // The last subject starts with U+202E, the right-to-left override, which makes "gpj.exe" read as
  // "exe.jpg" on screen.
  for(char const* subject : { "../../escaped", "/etc/passwd", "..", "a/../../b", "~/home", ".hidden", "back\\slash\\..\\..",
        "trailing/", "\xE2\x80\xAE" "gpj.exe" }) {
    // The count before the push numbers the Message-IDs from 0 to 8, so no two of the nine
    // messages share one.
    parts.push_back({ add_message(std::string("From: x@example.com\nSubject: ") + subject + "\nMessage-ID: <" +
      std::to_string(parts.size()) + "hostile@example.com>\n\nbody\n") });
  }
  bool done = false;
  KsMessageFiles::ExportResults results;
  KsMessageFiles::exportWithOptions(parts, KsMessageFiles::exportToFolderOptions, QString::fromStdString(inside),
    QString(QLatin1String("")), QStringLiteral("SUBJECT-FOLDER"), QStringLiteral("D726EFE7-9C91-481B-B434-27A9B74CD626"),
    [&](KsMessageFiles::ExportResults const& written) {
      results = written;
      done = true;
    });
  ASSERT_TRUE(pump_both([&] { return done; }, 30s));
  ASSERT_EQ(results.size(), parts.size());
  // Resolved like the written paths, since the temporary folder may itself be reached through a
  // link. The closing slash keeps a neighbour named "chosen-2" from passing as inside.
  QString const root = QFileInfo(QString::fromStdString(inside)).canonicalFilePath() + QLatin1Char('/');
  for(auto const& [id, path] : results) {
    ASSERT_TRUE(path.has_value()) << id;
    // canonicalFilePath is empty for a file that does not exist, so this also fails for a path
    // that was reported but never written.
    EXPECT_TRUE(QFileInfo(*path).canonicalFilePath().startsWith(root)) << path->toStdString();
  }
  // Nothing beside the chosen folder.
  EXPECT_EQ(QDir(QString::fromStdString(base)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
    QStringList{ QStringLiteral("chosen") });
  // Counted on disk because the results alone would not show two messages written to the same
  // name, one over the other.
  int written = 0;
  for(QDirIterator it(QString::fromStdString(inside), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
    it.next();
    ++written;
  }
  EXPECT_EQ(written, static_cast<int>(parts.size()));

  QDir(QString::fromStdString(resources)).removeRecursively();
  // Forgotten again once the plist is gone, or later tests in this process could still be offered
  // SUBJECT-FOLDER.
  rules::forget_options_managers();
  QDir(QString::fromStdString(base)).removeRecursively();
}

// An export that could not write its files (here its folder cannot be made,
// a file standing where its parent should be) is said on the window it was
// asked from; one that writes them says nothing.
TEST_F(export_panel_test_t, an_export_that_cannot_write_its_files_is_told_on_its_window)
{
  std::string const base = make_memory_temp_dir("ks-io-export-fails");
  // No folder can be made below a regular file, whoever runs the test; a folder without write
  // permission would not stop root.
  std::ofstream(base + "/a-file") << "not a folder\n";
  std::vector<ks::model::part_id_t> const parts{ { add_message("From: x@example.com\nSubject: one\nMessage-ID: <f1@example.com>\n\nbody\n") },
    { add_message("From: x@example.com\nSubject: two\nMessage-ID: <f2@example.com>\n\nbody\n") } };
  struct case_t {
    std::string folder;
    bool written;
  } const cases[] = { { base + "/a-file/chosen", false }, { base + "/chosen", true } };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.folder);
    vez::defaults::set("KsDefaultExportFolder", c.folder);
    QWidget window;
    window.show();
    KsExportDataAgain(&window, parts);
    QMessageBox* box = nullptr;
    // Looks the box up anew at each call, since it appears only after the export has failed and
    // may be deleted once dismissed. It also leaves the box in the outer variable for the checks
    // below.
    auto shown = [&] { return (box = window.findChild<QMessageBox*>()) != nullptr && box->isVisible(); };
    QString const folder = QString::fromStdString(c.folder);
    if(c.written) {
      ASSERT_TRUE(pump_both([&] { return QDir(folder).entryList(QDir::Files).size() == 2; }, 30s));
      // An alert could still follow the files, so the loop runs on for a while before its absence
      // means anything.
      pump_for(500ms);
      EXPECT_FALSE(shown());
      continue;
    }
    ASSERT_TRUE(pump_both(shown, 30s));
    // KS_EXPORT_ALERT_GRAB=<file.png> (and KS_EXPORT_ALERT_GRAB_STYLE=dark) writes the sheet as shown.
    EXPECT_TRUE(grab_when_asked(box, "KS_EXPORT_ALERT_GRAB"));
    EXPECT_EQ(box->text(), QStringLiteral("The messages could not be exported"));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("2 of 2"))) << box->informativeText().toStdString();
    EXPECT_TRUE(box->informativeText().contains(folder)) << box->informativeText().toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 1);
    box->buttons().front()->click();
    EXPECT_TRUE(pump_both([&] { return !shown(); }, 5s));
  }
  QDir(QString::fromStdString(base)).removeRecursively();
}

TEST_F(export_panel_test_t, a_copy_puts_the_written_files_on_the_clipboard_unless_something_else_came_first)
{
  int32_t const id = add_message("From: x@example.com\nSubject: Clipboard copy\nMessage-ID: <clip@example.com>\n\nCopied body\n");
  bool done = false, copied = false;
  KsCopyDataToPasteboard({ { id } }, [&](bool result) {
    copied = result;
    done = true;
  });
  ASSERT_TRUE(pump_both([&] { return done; }, 30s));
  ASSERT_TRUE(copied);
  QMimeData const* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  QList<QUrl> const urls = data->urls();
  ASSERT_EQ(urls.size(), 1);
  // The clipboard carries a URL and not the content, so the file has to outlive the copy that
  // wrote it.
  QFile file(urls.front().toLocalFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << urls.front().toString().toStdString();
  EXPECT_TRUE(file.readAll().contains("Copied body"));
  EXPECT_TRUE(urls.front().toLocalFile().endsWith(QStringLiteral("Clipboard copy.eml")));

  // The user copies something else before the files are written.
  done = false;
  KsCopyDataToPasteboard({ { id } }, [&](bool result) {
    copied = result;
    done = true;
  });
  // Comes before the loop is pumped, while the copy is still under way. The flag copied is still
  // true from the first copy, so the false below can only come from this second callback.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  ASSERT_TRUE(pump_both([&] { return done; }, 30s));
  EXPECT_FALSE(copied);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("something else"));
}

// The copy sheet as it opens: Tab goes round its named controls, Return
// copies, whatever control the focus is left on, and Escape cancels.
TEST_F(export_panel_test_t, return_in_the_copy_sheet_copies_and_escape_cancels)
{
  int32_t const id = add_message("From: x@example.com\nSubject: Sheet copy\nMessage-ID: <sheet-copy@example.com>\n\nSheet body\n");
  for(Qt::Key key : { Qt::Key_Return, Qt::Key_Escape }) {
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    KsCopyData(&parent, { { id } });
    // Turns null if the sheet is deleted while the loop is pumped, where a plain pointer would
    // dangle.
    QPointer<QDialog> sheet;
    pump_both([&] { return (sheet = parent.findChild<QDialog*>()) && sheet->isVisible() && QApplication::focusWidget(); }, 2s);
    ASSERT_TRUE(sheet && QApplication::focusWidget());
    EXPECT_THAT(keyboard_faults(sheet), testing::IsEmpty());
    int accepted = 0, rejected = 0;
    // Both signals are counted, so a key that closed the sheet the wrong way, or twice, shows up.
    QObject::connect(sheet, &QDialog::accepted, [&] { ++accepted; });
    QObject::connect(sheet, &QDialog::rejected, [&] { ++rejected; });
    // Noted before the key is sent, because afterwards the sheet may be closed and the focus gone.
    QString const focused = QString::fromUtf8(QApplication::focusWidget()->metaObject()->className()) + " " + QApplication::focusWidget()->accessibleName();
    QTest::keyClick(QApplication::focusWidget(), key);
    pump_both([&] { return accepted + rejected > 0; }, 2s);
    EXPECT_EQ(accepted, key == Qt::Key_Return ? 1 : 0) << "focus on " << focused.toStdString();
    EXPECT_EQ(rejected, key == Qt::Key_Escape ? 1 : 0) << "focus on " << focused.toStdString();
    pump_for(100ms);
  }
  // The copy the sheet started ends before the next case's store.
  pump_for(500ms);
}

} // namespace
} // namespace ks::test
