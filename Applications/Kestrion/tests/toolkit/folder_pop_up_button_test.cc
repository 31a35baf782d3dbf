// The folder pop-up: its menu for the selected and suggested folders, and
// "Other…" answered through the folder dialog.
#include "../qt_harness.h"

#include <toolkit/folder_pop_up_button.h>

#include <foundation/path.h>
#include <test_support/file_content.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAccessible>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The menu as text: titles, "-" for separators, "*" before the selection.
QStringList folder_menu_rows(VezFolderPopUpButton const& button)
{
  // The selected item is recognised by pointer, so of two items with the same title only the
  // selected one gets the "*".
  QStringList rows;
  for(QAction* item : button.items())
    rows << (item->isSeparator() ? QStringLiteral("-") : (item == button.selected_item() ? QStringLiteral("*") : QString()) + item->text());
  return rows;
}

// The first item with that title, or null when there is none. Callers trigger the result
// unchecked, so the title must be in the menu at that moment.
QAction* folder_menu_item(VezFolderPopUpButton const& button, QString const& title)
{
  for(QAction* item : button.items())
    if(item->text() == title)
      return item;
  return nullptr;
}

TEST(FolderPopUpButton, MenuListsCurrentAndSuggestedFolders)
{
  VezFolderPopUpButton button;
  // With no suggested folders nothing stands between the two separators, so they follow each other
  // directly.
  EXPECT_EQ(folder_menu_rows(button), (QStringList{QStringLiteral("*Downloads"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("Other\u2026")}))
    << "no selected path: the Downloads folder";
  EXPECT_EQ(button.text(), QStringLiteral("Downloads"));
  EXPECT_EQ(button.selected_item()->data().toUrl(), QUrl::fromLocalFile(VezFolderPopUpButton::downloads_path()));

  QTemporaryDir base;
  QDir(base.path()).mkpath(QStringLiteral("Invoices"));
  QDir(base.path()).mkpath(QStringLiteral("Receipts"));
  QString const invoices = base.filePath(QStringLiteral("Invoices"));
  QString const receipts = base.filePath(QStringLiteral("Receipts"));
  button.set_default_path_list({invoices, receipts});
  // These are still the four rows from above; the new list shows up only with the next
  // set_selected_path.
  EXPECT_EQ(folder_menu_rows(button).size(), 4) << "setting the list alone does not rebuild";
  button.set_selected_path(receipts);
  // The selected folder is one of the suggested ones, so it is marked in its place there instead
  // of getting an item of its own above a separator.
  EXPECT_EQ(folder_menu_rows(button), (QStringList{QStringLiteral("Invoices"), QStringLiteral("*Receipts"), QStringLiteral("-"), QStringLiteral("Other\u2026")}));
  EXPECT_FALSE(button.selected_item()->icon().isNull()) << "folders show their icon";
  EXPECT_EQ(button.toolTip(), receipts);

  QString const gone = base.filePath(QStringLiteral("Old Statements"));
  button.set_selected_path(gone);
  EXPECT_EQ(folder_menu_rows(button).front(), QStringLiteral("*Old Statements")) << "a folder that no longer exists still gets an item";

  // Created after the set_selected_path calls, so the count of 1 belongs to the triggered item
  // alone.
  QSignalSpy chosen(&button, &VezFolderPopUpButton::did_select_folder_path);
  folder_menu_item(button, QStringLiteral("Invoices"))->trigger();
  EXPECT_EQ(button.selected_path(), invoices);
  EXPECT_EQ(chosen.count(), 1);
  EXPECT_EQ(button.text(), QStringLiteral("Invoices"));
}

// The Downloads folder offered (and where "Export Again" writes with no
// folder chosen) is the one the saves of attachments to Downloads reach:
// the user-dirs.dirs entry as the shell reads it, a name with "$" or a
// backslash included, or XDG_DOWNLOAD_DIR from the environment.
TEST(FolderPopUpButton, DownloadsIsTheFolderSavesToDownloadsReach)
{
  // Both variables must be set: a std::string cannot be built from the null that getenv returns
  // otherwise.
  std::string const home = std::getenv("HOME");
  std::string const config = std::getenv("XDG_CONFIG_HOME");
  struct case_t {
    char const* environment; // nullptr: unset
    std::string file;
    std::string expected;
  };
  // The second literal puts "$HOME/Down \$x \\b" in the file; inside double quotes the shell drops
  // one backslash before "$" and one of the pair, leaving "Down $x \b" under the home folder. In
  // the third case the environment wins over the file's entry.
  for(case_t const& c : { case_t{ nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n", home + "/T\u00e9l\u00e9chargements" },
        case_t{ nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/Down \\$x \\\\b\"\n", home + "/Down $x \\b" },
        case_t{ "/srv/dl", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "/srv/dl" } })
  {
    ks::test::write_file(config + "/user-dirs.dirs", c.file);
    // Set for the whole process, so each pass unsets it again; otherwise "/srv/dl" would still
    // answer in the fallback check after the loop.
    if(c.environment)
      ::setenv("XDG_DOWNLOAD_DIR", c.environment, 1);
    EXPECT_EQ(VezFolderPopUpButton::downloads_path().toStdString(), c.expected) << c.file;
    EXPECT_EQ(VezFolderPopUpButton::downloads_path().toStdString(), path::downloads()) << c.file;
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }
  // With neither the file nor the variable, the answer falls back to Downloads in the home folder.
  // Removing the file also matters to the other tests here, which expect the title "Downloads".
  std::remove((config + "/user-dirs.dirs").c_str());
  EXPECT_EQ(VezFolderPopUpButton::downloads_path().toStdString(), home + "/Downloads");
}

TEST(FolderPopUpButton, OtherAsksForAFolderInAWindowModalDialog)
{
  QTemporaryDir base;
  QDir(base.path()).mkpath(QStringLiteral("Exports"));
  QString const exports = base.filePath(QStringLiteral("Exports"));
  QWidget window;
  // The layout hands the button to the window, which deletes it, so it must not be deleted here as
  // well.
  auto* button = new VezFolderPopUpButton;
  (new QVBoxLayout(&window))->addWidget(button);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QSignalSpy chosen(button, &VezFolderPopUpButton::did_select_folder_path);

  // Cancelled: nothing changes, the previous folder is selected again.
  folder_menu_item(*button, QStringLiteral("Other\u2026"))->trigger();
  // A QPointer turns null once the dialog is destroyed, which the wait after the rejection relies
  // on.
  QPointer<QFileDialog> dialog = button->folder_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(button->text(), QStringLiteral("Downloads")) << "\"Other…\" is no selection";
  dialog->reject();
  // The dialog may outlive reject() until the event loop runs, so events are pumped until it is
  // gone before the second one is opened.
  ASSERT_TRUE(ks::test::pump_both([&] { return dialog.isNull(); }));
  EXPECT_EQ(chosen.count(), 0);
  EXPECT_EQ(button->text(), QStringLiteral("Downloads"));
  // "Downloads" is only the title shown for an empty path; cancelling must not turn it into a real
  // selection.
  EXPECT_TRUE(button->selected_path().isEmpty());

  // Confirmed: the folder becomes the first item and is selected.
  folder_menu_item(*button, QStringLiteral("Other\u2026"))->trigger();
  dialog = button->folder_dialog();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(base.path());
  dialog->selectFile(exports);
  // accept() is protected in QFileDialog but public in QDialog; being virtual, it still runs the
  // file dialog's own version through the cast.
  static_cast<QDialog*>(dialog.data())->accept(); // as the Choose button does
  // The spy has been counting since before the cancelled round, so 1 means that only the
  // confirmation signalled, and did so before accept() returned.
  ASSERT_EQ(chosen.count(), 1);
  // Both sides are cleaned because the dialog may spell the same folder differently, for example
  // with a trailing slash.
  EXPECT_EQ(QDir::cleanPath(button->selected_path()), QDir::cleanPath(exports));
  EXPECT_EQ(folder_menu_rows(*button).front(), QStringLiteral("*Exports"));

  // The accessible name stays "Folder" although the button's visible text is now "Exports".
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Folder"));
  EXPECT_EQ(accessible->role(), QAccessible::ButtonMenu) << "Space opens its menu";
}

} // namespace
