// From the window to the files: the program's own hooks installed as the
// shell installs them, two selected messages exported with the window's
// command through the folder dialog, and their files found in the chosen
// folder; the menus the shell adds run the commands through the window and
// open their dialogs over it.
#include "../message_windows/window_fixture.h"

#include <mailboxes/mailbox_menu.h>
#include <message_io/file_dialogs.h>
#include <message_io/import_window.h>
#include <message_io/print_panel.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/message_files.h>
#include <model/sources_manager.h>

#include <accounts/source_callback.h>
#include <shell/message_io_menus.h>
#include <viewers/message_io_hooks.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Runs the export, import and print commands from message window to result. A typical test adds
// messages to the store, opens a window, selects some of them, triggers a command, and then reads
// back the exported files or looks up the dialog that opened. Results arrive while the event loops
// run, so the tests poll with pump_both under a time limit instead of checking straight after the
// call. Hooks and stored export choices are shared by the whole process, so the fixture sets them
// up before each test and clears them afterwards.
class WindowCommandsEndToEnd : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    forget_export_choices();
    // A fatal failure here makes the test framework skip the test body, though TearDown still
    // runs.
    ASSERT_TRUE(ks::shell::install_message_io_hooks());
  }
  void TearDown() override
  {
    // Undone in the reverse order of SetUp: an empty set of hooks replaces the shell's before the
    // base fixture takes its own state down.
    KsMessageIOHooks::install({});
    forget_export_choices();
    window_test_t::TearDown();
  }
  static void forget_export_choices()
  {
    // A folder left over from an earlier test would decide where "Export Again" writes, so a test
    // that needs one sets it itself.
    for(char const* key : { "KsDefaultExportConditions", "KsDefaultExportRelativePath", "KsDefaultExportFilename", "KsDefaultExportFolder" })
      vez::defaults::remove(key);
  }
  // Waits up to five seconds for a visible folder dialog below the window. Returns null when none
  // appears, so callers check before using it.
  static KsFolderDialog* open_folder_dialog(QWidget* window)
  {
    KsFolderDialog* found = nullptr;
    pump_both([&] {
      for(KsFolderDialog* dialog : window->findChildren<KsFolderDialog*>())
        if(dialog->isVisible())
          found = dialog;
      return found != nullptr;
    }, 5s);
    return found;
  }
  // The files below the folder, by their contents' Message-ID lines.
  static std::map<std::string, QString> exported_message_ids(QString const& folder)
  {
    // Keyed by Message-ID, so the size counts distinct messages; a second file with the same ID
    // replaces the path of the first.
    std::map<std::string, QString> found;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while(files.hasNext()) {
      QString const path = files.next();
      QFile file(path);
      // A file that cannot be opened is passed over; callers that poll look at the folder afresh
      // each time.
      if(!file.open(QIODevice::ReadOnly))
        continue;
      for(QByteArray const& line : file.readAll().split('\n'))
        if(line.startsWith("Message-ID: "))
          found[line.mid(12).trimmed().toStdString()] = path;
    }
    return found;
  }
};

TEST_F(WindowCommandsEndToEnd, TwoSelectedMessagesAreExportedIntoTheChosenFolder)
{
  int32_t const first = add_message("From: a@example.org\nSubject: Export pair\nMessage-ID: <export-1@example.org>\n\nFirst.\n");
  int32_t const second = add_message("From: b@example.org\nSubject: Export pair\nMessage-ID: <export-2@example.org>\n\nSecond.\n");
  // Has the same subject as the other two but stays unselected, so an export of the whole list
  // instead of the selection would show up as a third ID.
  add_message("From: c@example.org\nSubject: Export pair\nMessage-ID: <export-3@example.org>\n\nNot chosen.\n");
  KsMessagesWindowController* const window = open();
  select_in_inbox(window, { first, second }, QStringLiteral("subject = 'Export pair'"));

  QString const folder = QString::fromStdString(make_temp_dir("ks-export-e2e"));
  ASSERT_TRUE(window->perform("exportData:"));
  KsFolderDialog* const dialog = open_folder_dialog(window->window());
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(folder);
  dialog->selectFile(folder);
  // Goes through QDialog, where accept() is public; it is virtual, so an override in the dialog's
  // own class still runs.
  static_cast<QDialog*>(dialog)->accept(); // what the Export button does

  std::map<std::string, QString> found;
  EXPECT_TRUE(pump_both([&] {
    found = exported_message_ids(folder);
    return found.size() >= 2;
  }, 30s));
  settle();
  // Read again after settling: the wait above ends as soon as two IDs are there, and a message
  // written after them would otherwise go unnoticed.
  found = exported_message_ids(folder);
  // The two chosen messages, each once, as message files inside the folder.
  ASSERT_EQ(found.size(), 2u);
  // The map is sorted by ID, so export-1 comes first whatever order the files were written in.
  EXPECT_EQ(found.begin()->first, "<export-1@example.org>");
  EXPECT_EQ(std::next(found.begin())->first, "<export-2@example.org>");
  for(auto const& [id, path] : found) {
    // Either spelling of the folder will do, as the temporary path may lead through a symbolic
    // link. The slash at the end keeps a sibling whose name merely begins the same from matching.
    EXPECT_TRUE(path.startsWith(QDir(folder).canonicalPath() + QLatin1Char('/')) || path.startsWith(folder + QLatin1Char('/'))) << path.toStdString();
    EXPECT_TRUE(path.endsWith(QLatin1String(".eml"))) << path.toStdString();
  }
  // The folder is remembered for the next export.
  EXPECT_EQ(QDir(QString::fromStdString(vez::defaults::get_string("KsDefaultExportFolder").value_or(""))), QDir(folder));
  QDir(folder).removeRecursively();
}

TEST_F(WindowCommandsEndToEnd, TheShellsMenusReachTheCommands)
{
  int32_t const one = add_message("From: a@example.org\nSubject: Menu export\nMessage-ID: <menu-1@example.org>\n\nOne.\n");
  KsMessagesWindowController* const window = open();
  ks::shell::add_message_io_menus(*window->window(), window->router());

  // Keys join the menu's text and the item's, as in "&File>&Export…". Whatever follows a tab in an
  // item's text, where Qt menus show a shortcut, is cut off.
  std::map<QString, QAction*> items;
  QStringList menus;
  for(QAction* top : window->window()->menuBar()->actions()) {
    if(!top->menu())
      continue;
    menus << top->text();
    Q_EMIT top->menu()->aboutToShow(); // validates the items, as opening does
    for(QAction* item : top->menu()->actions())
      if(!item->isSeparator())
        items[top->text() + QLatin1Char('>') + item->text().section(QLatin1Char('\t'), 0, 0)] = item;
  }
  EXPECT_EQ(menus, (QStringList{ QStringLiteral("&File"), QStringLiteral("&Edit") }));
  // Checked with count() because operator[] would insert a null action for a missing item, and the
  // lines below dereference what they look up.
  for(char const* path : { "&File>&Import Messages…", "&File>&Export…", "&File>Export A&gain", "&File>&Print…", "&Edit>Copy &Data As…",
         "&Edit>Copy Data A&gain" })
    ASSERT_TRUE(items.count(QString::fromUtf8(path))) << path;
  // Nothing selected: only the import and copying again are offered.
  EXPECT_TRUE(items[QStringLiteral("&File>&Import Messages…")]->isEnabled());
  EXPECT_FALSE(items[QStringLiteral("&File>&Export…")]->isEnabled());
  EXPECT_FALSE(items[QStringLiteral("&File>&Print…")]->isEnabled());

  select_in_inbox(window, { one }, QStringLiteral("subject = 'Menu export'"));
  // The enabled states were worked out with nothing selected, so the menus are told to refresh
  // them for the new selection.
  for(QAction* top : window->window()->menuBar()->actions())
    if(top->menu())
      Q_EMIT top->menu()->aboutToShow();
  for(auto const& [path, item] : items)
    EXPECT_TRUE(item->isEnabled()) << path.toStdString();

  // Export Again from the menu writes into the remembered folder.
  QString const folder = QString::fromStdString(make_temp_dir("ks-export-menu"));
  // Takes the place of an earlier export, so that the command has a folder to write into without
  // asking.
  vez::defaults::set("KsDefaultExportFolder", folder.toStdString());
  items[QStringLiteral("&File>Export A&gain")]->trigger();
  std::map<std::string, QString> found;
  EXPECT_TRUE(pump_both([&] {
    found = exported_message_ids(folder);
    return !found.empty();
  }, 30s));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("<menu-1@example.org>"));
  QDir(folder).removeRecursively();

  // The items that ask first open their dialogs over the window.
  auto dialog_opened_by = [&](QString const& item) -> QDialog* {
    items[item]->trigger();
    QDialog* shown = nullptr;
    pump_both([&] {
      for(QDialog* dialog : window->window()->findChildren<QDialog*>())
        if(dialog->isVisible())
          shown = dialog;
      return shown != nullptr;
    }, 5s);
    return shown;
  };
  struct asking_t {
    char const* item;
    char const* class_name;
  };
  // Only the first entry spells out its type; the list takes its element type from there. Class
  // names are compared exactly, so "QDialog" stands for a dialog that reports no class name of its
  // own.
  for(asking_t const asking : { asking_t{ "&File>&Export…", "KsFolderDialog" }, { "&File>&Import Messages…", "KsFilesAndFoldersDialog" },
         { "&File>&Print…", "QPrintDialog" }, { "&Edit>Copy &Data As…", "QDialog" } }) {
    QDialog* const dialog = dialog_opened_by(QString::fromUtf8(asking.item));
    ASSERT_NE(dialog, nullptr) << asking.item;
    EXPECT_STREQ(dialog->metaObject()->className(), asking.class_name) << asking.item;
    dialog->reject();
    // The next search accepts whichever dialog is visible, so this one has to be gone first or it
    // could be taken for the next item's.
    pump_both([&] { return !dialog->isVisible(); }, 2s);
    settle();
  }
}

TEST_F(WindowCommandsEndToEnd, ExportAgainWithoutAFolderWritesIntoTheDesktopsDownloads)
{
  int32_t const one = add_message("From: a@example.org\nSubject: Fetched\nMessage-ID: <fetched-1@example.org>\n\nOne.\n");
  // The desktop names its downloads folder in its own language.
  QString const home = QDir::homePath();
  QString const config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  ASSERT_TRUE(QDir().mkpath(config));
  QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n");
  dirs.close();
  // The destructor also runs when a failed ASSERT leaves the test early, so the folder setting
  // cannot leak into later tests.
  struct restore_t {
    QString path;
    ~restore_t() { QFile::remove(path); }
  } const restore{ dirs.fileName() };
  QString const folder = home + QString::fromUtf8("/T\u00e9l\u00e9chargements");
  ASSERT_TRUE(QDir().mkpath(folder));
  KsMessagesWindowController* const window = open();
  select_in_inbox(window, { one }, QStringLiteral("subject = 'Fetched'"));
  // SetUp removed the remembered folder, so the command has to find the downloads folder through
  // the file written above.
  window->perform("exportDataAgain:");
  std::map<std::string, QString> found;
  EXPECT_TRUE(pump_both([&] {
    found = exported_message_ids(folder);
    return !found.empty();
  }, 30s));
  EXPECT_TRUE(found.count("<fetched-1@example.org>"));
  // Holds only if the test's home folder had no "Downloads" to begin with.
  EXPECT_FALSE(QDir(home + QStringLiteral("/Downloads")).exists()) << "the English name of the folder was made";
  QDir(folder).removeRecursively();
}

TEST_F(WindowCommandsEndToEnd, TheImportStartsWithTheMailboxImportsGoToChosen)
{
  // The fixture's first account with its inbox, as a list of the server makes it.
  KsSourcesManager& sources = KsMailboxManager::sharedInstance().sources();
  ASSERT_TRUE(sources.rootMailbox() && sources.rootMailbox()->numberOfSubmailboxes() > 0);
  QString const account = sources.rootMailbox()->submailboxes().front()->UUID();
  // Added only when the lookup finds no inbox, so that an existing one is not announced twice.
  if(!KsMailboxUUIDs::sharedInstance().mailboxForUUID(account + QStringLiteral("/INBOX")))
    sources.didChange(plist::dictionary_t{ { "uuid", (account + QStringLiteral("/INBOX")).toStdString() },
      { "parent_uuid", account.toStdString() }, { "name", "INBOX" } }, ks::source_change::added);
  // Taken before the dialog opens, as the value its preselected destination is compared with.
  KsMailboxRef const fallback = sources.defaultImportMailbox();
  ASSERT_TRUE(fallback) << "the fixture's accounts give no import mailbox";
  vez::defaults::remove("KsMessagesImportMailbox");
  struct restore_t {
    ~restore_t() { vez::defaults::remove("KsMessagesImportMailbox"); }
  } const restore;
  QWidget parent;
  parent.show();
  KsMessagesImporter importer;
  importer.import(&parent);
  KsSetsPopUpButton* destination = nullptr;
  // The lambda stores the button as it tests for it, so destination is set once the wait succeeds.
  ASSERT_TRUE(pump_both([&] { return (destination = parent.findChild<KsSetsPopUpButton*>()) != nullptr; }, 5s));
  // Nothing remembered: the default, not "No mailbox selected" and an
  // Import button that imports nothing.
  EXPECT_EQ(destination->selectedMailbox(), fallback);
  EXPECT_FALSE(destination->allowNoSelection());
  if(auto* dialog = parent.findChild<QDialog*>())
    dialog->reject();
  settle();
}

TEST_F(WindowCommandsEndToEnd, APrintoutNamedAfterItsSubjectNamesNoFileElsewhere)
{
  struct case_t {
    char const* subject;
    char const* name;
  } const cases[] = {
    { "Minutes", "Minutes" },
    { "../../tmp/Q3/Q4 report", "___.._tmp_Q3_Q4 report" },
    { ".bashrc", "_bashrc" },
    { "", "No subject" },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(KsMessageFiles::printJobName(QString::fromUtf8(c.subject)), QString::fromUtf8(c.name)) << c.subject;

  // The dialog of a printout offers that name.
  int32_t const one = add_message("From: a@example.org\nSubject: ../../tmp/evil\nMessage-ID: <print-name@example.org>\n\nOne.\n");
  KsMessagesWindowController* const window = open();
  ks::shell::add_message_io_menus(*window->window(), window->router());
  select_in_inbox(window, { one }, QStringLiteral("subject = '../../tmp/evil'"));
  KsPrintMessages(window->window(), { ks::model::part_id_t{ one } });
  QPrintDialog* dialog = nullptr;
  ASSERT_TRUE(pump_both([&] { return (dialog = window->window()->findChild<QPrintDialog*>()) != nullptr; }, 5s));
  // The same rule seen through the dialog: "../../tmp/evil" reaches the printer as a single name
  // without a slash.
  EXPECT_EQ(dialog->printer()->docName(), QStringLiteral("___.._tmp_evil"));
  dialog->reject();
  settle();
}

} // namespace
} // namespace ks::test
