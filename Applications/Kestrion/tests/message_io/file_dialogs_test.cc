// The import's file dialog takes folders as well as files, and only what was
// selected; the export's folder dialog carries the export's choices.
#include "../qt_harness.h"

#include <message_io/file_dialogs.h>

#include <test_support/temp_home.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QListView>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Works the import's and the export's file dialogs on throwaway folders as a person would, by
// selecting rows, typing a name or accepting, and compares the paths they give back; it also
// checks where they start, what their sidebar lists and whether their columns fit. Both are
// QFileDialogs whose model fills in while the event loop runs, so the tests pump the loop before
// they read rows or measure columns. The choices are a plain label here, handed over at
// construction.
TEST(file_dialogs, a_selection_of_folders_and_files_is_taken_as_chosen)
{
  QString const folder = QString::fromStdString(make_memory_temp_dir("ks-io-dialog"));
  QDir(folder).mkpath(QStringLiteral("Archive 2019"));
  // Opening for writing is enough to make an empty file, and the temporary QFile closes it at
  // once.
  QFile(folder + QStringLiteral("/letters.mbox")).open(QIODevice::WriteOnly);
  QFile(folder + QStringLiteral("/unchosen.eml")).open(QIODevice::WriteOnly);
  auto* accessory = new QLabel(QStringLiteral("choices"));
  // The accessory becomes a descendant of the dialog, which therefore deletes it; the test must
  // not.
  KsFilesAndFoldersDialog dialog(nullptr, QStringLiteral("Import Messages"), QStringLiteral("Import"), accessory);
  EXPECT_TRUE(dialog.isAncestorOf(accessory));
  dialog.setDirectory(folder);
  dialog.show();
  QAbstractItemView* list = nullptr;
  // Three rows are the folder and the two files, so a list that is still filling is not taken. A
  // QFileDialog holds several item views, hence the search for a visible one.
  ASSERT_TRUE(pump_both([&] {
    for(QAbstractItemView* view : dialog.findChildren<QAbstractItemView*>())
      if(view->isVisible() && view->model() && view->model()->rowCount(view->rootIndex()) == 3)
        list = view;
    return list != nullptr;
  }, 10s));
  // The folder and one file selected, as a person does with Ctrl.
  for(int row = 0; row < 3; ++row) {
    QModelIndex const index = list->model()->index(row, 0, list->rootIndex());
    QString const name = index.data().toString();
    // Select adds to the selection; ClearAndSelect would drop the first match when the second is
    // found.
    if(name == QLatin1String("Archive 2019") || name == QLatin1String("letters.mbox"))
      list->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // The importer reads the choice when the dialog finishes.
  QStringList chosen;
  QObject::connect(&dialog, &QDialog::finished, [&] { chosen = dialog.chosenPaths(); });
  // The finished signal is emitted before accept() returns, so the choice has been read by the
  // next line without pumping.
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // Sorted because the order of the paths is not part of what is checked.
  chosen.sort();
  EXPECT_EQ(chosen, (QStringList{ folder + QStringLiteral("/Archive 2019"), folder + QStringLiteral("/letters.mbox") }));

  // A file alone, its name typed and Return pressed.
  KsFilesAndFoldersDialog typed(nullptr, QStringLiteral("Import Messages"), QStringLiteral("Import"), new QLabel(QStringLiteral("choices")));
  typed.setDirectory(folder);
  typed.show();
  // Qt's own name for the field in its widget dialog; a native dialog would have no such child.
  auto* name = typed.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_TRUE(name);
  QStringList finished_with;
  QObject::connect(&typed, &QDialog::finished, [&] { finished_with = typed.chosenPaths(); });
  name->setFocus();
  QTest::keyClicks(name, QStringLiteral("letters.mbox"));
  // The typed name is relative and must come back joined to the dialog's directory.
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(typed.result(), QDialog::Accepted);
  EXPECT_EQ(finished_with, QStringList{ folder + QStringLiteral("/letters.mbox") });
  QDir(folder).removeRecursively();
}

TEST(file_dialogs, the_folder_dialog_is_qt_own_with_the_choices_below_the_list)
{
  auto* accessory = new QLabel(QStringLiteral("choices"));
  KsFolderDialog dialog(nullptr, QStringLiteral("Select export destination folder"), QStringLiteral("Export"), accessory);
  // Only Qt's own dialog has a layout that can take a foreign widget; a native one could not show
  // the choices.
  EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(dialog.isAncestorOf(accessory));
  QString const folder = QString::fromStdString(make_memory_temp_dir("ks-io-dialog"));
  dialog.setDirectory(folder);
  // Selects the folder itself, not something in it, so accepting must return that same folder.
  dialog.selectFile(folder);
  dialog.show();
  pump_for(100ms);
  // QFileDialog declares accept() protected while QDialog has it public, hence the cast; the call
  // is virtual, so the dialog's own version still runs.
  static_cast<QDialog&>(dialog).accept(); // what the Export button does
  EXPECT_EQ(QDir(dialog.chosenFolder()), QDir(folder));
  QDir(folder).removeRecursively();
}

TEST(file_dialogs, both_dialogs_start_at_home_with_the_desktop_folders_beside)
{
  // Made before the dialogs, which are expected to start in this home.
  temp_home_t const home;
  QString const path = QString::fromStdString(home.path());
  for(char const* name : { "Documents", "Downloads" }) // no Desktop
    ASSERT_TRUE(QDir(path).mkpath(QString::fromLatin1(name)));
  // Started from somewhere else, as from a terminal.
  QString const started = QDir::currentPath();
  // A QFileDialog given no directory starts in the current one, so standing elsewhere keeps the
  // check from passing by chance.
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(home.tmp_dir())));
  KsFilesAndFoldersDialog import(nullptr, QStringLiteral("Import Messages"), QStringLiteral("Import"), nullptr);
  KsFolderDialog folder(nullptr, QStringLiteral("Select export destination folder"), QStringLiteral("Export"), nullptr);
  // The current directory belongs to the whole process, so it is put back before an expectation
  // can fail or another test can run.
  QDir::setCurrent(started);
  // Home comes first, then the desktop folders that exist, then "file:", Qt's entry for the
  // computer. With Desktop not made there are four places, not five with one leading nowhere.
  QList<QUrl> const expected{ QUrl::fromLocalFile(path), QUrl::fromLocalFile(path + QStringLiteral("/Documents")),
    QUrl::fromLocalFile(path + QStringLiteral("/Downloads")), QUrl(QStringLiteral("file:")) };
  for(QFileDialog const* dialog : { static_cast<QFileDialog const*>(&import), static_cast<QFileDialog const*>(&folder) }) {
    EXPECT_EQ(QDir(dialog->directory()), QDir(path)) << dialog->windowTitle().toStdString();
    EXPECT_EQ(dialog->sidebarUrls(), expected) << dialog->windowTitle().toStdString();
  }
}

TEST(file_dialogs, both_dialogs_open_with_every_column_and_its_date_whole)
{
  QString const folder = QString::fromStdString(make_memory_temp_dir("ks-io-dialog"));
  QDir(folder).mkpath(QStringLiteral("Archive 2019"));
  // A mailbox of nearly a megabyte: "998.05 KiB" and "mailbox file" were cut to "998....KiB" and "mai...file".
  QFile letters(folder + QStringLiteral("/letters.mbox"));
  ASSERT_TRUE(letters.open(QIODevice::WriteOnly));
  // 1022000 / 1024 = 998.05, just short of a megabyte, which gives the size column a long text to
  // hold.
  letters.write(QByteArray(1022000, 'x'));
  letters.close();
  auto const make_import = [] {
    return std::unique_ptr<QFileDialog>(new KsFilesAndFoldersDialog(nullptr, QStringLiteral("Import Messages"), QStringLiteral("Import"), new QLabel(QStringLiteral("choices"))));
  };
  auto const make_export = [] {
    return std::unique_ptr<QFileDialog>(new KsFolderDialog(nullptr, QStringLiteral("Select export destination folder"), QStringLiteral("Export"), new QLabel(QStringLiteral("choices"))));
  };
  // The two lambdas differ in type, so std::function gives the list one element type. Each dialog
  // is made inside the loop and gone before the next.
  for(auto const& make : { std::function<std::unique_ptr<QFileDialog>()>(make_import), std::function<std::unique_ptr<QFileDialog>()>(make_export) }) {
    std::unique_ptr<QFileDialog> const dialog = make();
    std::string const name = dialog->windowTitle().toStdString();
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setDirectory(folder);
    dialog->show();
    auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(tree, nullptr) << name;
    QModelIndex date;
    // Column 3 is the date, after name, size and type. A row alone is not enough, since the width
    // is measured against the text of its date.
    ASSERT_TRUE(pump_both([&] {
      if(tree->model()->rowCount(tree->rootIndex()) > 0)
        date = tree->model()->index(0, 3, tree->rootIndex());
      return date.isValid() && !date.data().toString().isEmpty();
    }, 10s)) << name;
    pump_for(50ms);
    QHeaderView const* header = tree->header();
    QFontMetrics const metrics(tree->font());
    // The size, type and date as the list writes them and the column titles fit their columns...
    EXPECT_GT(header->sectionSize(3), metrics.horizontalAdvance(date.data().toString())) << name << " " << date.data().toString().toStdString();
    for(int row = 0; row < tree->model()->rowCount(tree->rootIndex()); ++row)
      for(int section : { 1, 2 }) {
        QString const shown = tree->model()->index(row, section, tree->rootIndex()).data().toString();
        EXPECT_GT(header->sectionSize(section), metrics.horizontalAdvance(shown)) << name << " " << shown.toStdString();
      }
    for(int section = 0; section < header->count(); ++section)
      EXPECT_GE(header->sectionSize(section), header->sectionSizeHint(section)) << name << " column " << section;
    // ...and every column shows without scrolling sideways.
    int const last = header->logicalIndex(header->count() - 1);
    EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last), tree->viewport()->width()) << name;
    // The sidebar shows its places' names.
    auto* side = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
    ASSERT_NE(side, nullptr);
    // The size hint of column 0 is the width its items ask for.
    EXPECT_GE(side->viewport()->width(), side->sizeHintForColumn(0)) << name;
  }
  QDir(folder).removeRecursively();
}

} // namespace
} // namespace ks::test
