#include "file_dialogs.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMimeDatabase>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtGui/QScreen>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeView>

#include <algorithm>

void KsAddAccessory(QFileDialog* dialog, QWidget* accessory)
{
  if(!accessory)
    return;
  auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
  if(!grid) {
    accessory->setParent(dialog);
    return;
  }
  // Centred below the file list, across the dialog's width.
  auto* row = new QWidget;
  auto* centre = new QHBoxLayout(row);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  centre->addWidget(accessory);
  centre->addStretch(1);
  grid->addWidget(row, grid->rowCount(), 0, 1, grid->columnCount());
}

namespace {

// The widest sizes the file model writes, in the locale's words: "1023
// bytes", and just under the next unit of each ("999.99 KiB").
QStringList widest_sizes()
{
  QLocale const locale = QLocale::system();
  QStringList sizes{ locale.formattedDataSize(1023) };
  for(qint64 unit = qint64(1) << 10; unit <= qint64(1) << 40; unit <<= 10)
    sizes << locale.formattedDataSize(unit * 1000 - unit / 100);
  return sizes;
}

// The descriptions of what is imported, as the model writes a file's type.
QStringList imported_types()
{
  QMimeDatabase const types;
  QStringList names;
  for(char const* type : { "inode/directory", "application/mbox", "message/rfc822" })
    names << types.mimeTypeForName(QString::fromLatin1(type)).comment();
  return names;
}

int widest(QFontMetrics const& metrics, QStringList const& texts)
{
  int width = 0;
  for(QString const& text : texts)
    width = std::max(width, metrics.horizontalAdvance(text));
  return width;
}

} // namespace

void KsSizeFileDialog(QFileDialog* dialog)
{
  auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  if(!tree)
    return;
  QHeaderView* header = tree->header();
  QFontMetrics const metrics(tree->font());
  // Cells have the style's focus margins and a little air on both sides.
  int const cell_margins = 2 * tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 12;
  // The file model writes dates in the locale's short format; two-digit
  // day, month and hour make the widest of them.
  QString const widest_date = QLocale::system().toString(QDateTime(QDate(2026, 12, 28), QTime(22, 58)), QLocale::ShortFormat);
  int const size_column = 1, type_column = 2, date_column = 3;
  int columns = 0;
  for(int section = 0; section < header->count(); ++section) {
    int needed = header->sectionSizeHint(section);
    if(section == size_column)
      needed = std::max(needed, widest(metrics, widest_sizes()) + cell_margins);
    else if(section == type_column)
      needed = std::max(needed, widest(metrics, imported_types()) + cell_margins);
    else if(section == date_column)
      needed = std::max(needed, metrics.horizontalAdvance(widest_date) + cell_margins);
    if(header->sectionSize(section) < needed)
      header->resizeSection(section, needed);
    if(!header->isSectionHidden(section))
      columns += header->sectionSize(section);
  }
  // The sidebar as wide as its places' names (a long folder name is cut
  // at 14 ems), the list's columns and frame, and the dialog's margins.
  auto* side = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
  auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"));
  int sidebar = side ? side->width() : 0;
  if(side && splitter) {
    int const names = side->sizeHintForColumn(0) + 2 * side->frameWidth() + 8;
    sidebar = std::max(sidebar, std::min(names, 14 * metrics.height()));
  }
  int const frame = 2 * tree->frameWidth() + tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree);
  int const margins = 2 * dialog->style()->pixelMetric(QStyle::PM_LayoutLeftMargin) + 24;
  QSize wanted(sidebar + columns + frame + margins, std::max(dialog->sizeHint().height(), 24 * metrics.height()));
  if(QScreen const* screen = dialog->screen())
    wanted = wanted.boundedTo(screen->availableSize() * 9 / 10);
  // On a small screen the names give way (they are cut with an ellipsis);
  // the sizes, types and dates stay whole.
  if(int const excess = sidebar + columns + frame + margins - wanted.width(); excess > 0)
    header->resizeSection(0, std::max(header->sectionSize(0) - excess, 10 * metrics.height()));
  dialog->resize(dialog->size().expandedTo(wanted));
  if(side && splitter && splitter->count() == 2)
    splitter->setSizes({ sidebar, std::max(1, dialog->width() - sidebar - margins) });
}

namespace {

// The desktop's own folders that exist, after the home folder and before the
// whole computer.
QList<QUrl> places()
{
  QList<QUrl> urls{ QUrl::fromLocalFile(QDir::homePath()) };
  for(QStandardPaths::StandardLocation const location : { QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation }) {
    QString const path = QStandardPaths::writableLocation(location);
    QUrl const url = QUrl::fromLocalFile(path);
    if(!path.isEmpty() && QFileInfo(path).isDir() && !urls.contains(url))
      urls << url;
  }
  urls << QUrl(QStringLiteral("file:")); // Qt's "Computer": the file systems
  return urls;
}

// What both dialogs share: Qt's own dialog, the prompt on its button, our
// choices below the list, the desktop's folders at its side, and the home
// folder to start in (not the folder the program happened to be started
// from) until a caller names another.
void prepare(QFileDialog* dialog, QString const& title, QString const& prompt, QWidget* accessory)
{
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, prompt);
  dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setAccessibleName(title);
  dialog->setSidebarUrls(places());
  dialog->setDirectory(QDir::homePath());
  KsAddAccessory(dialog, accessory);
  KsSizeFileDialog(dialog);
}

} // namespace

KsFilesAndFoldersDialog::KsFilesAndFoldersDialog(QWidget* parent, QString const& title, QString const& prompt, QWidget* accessory)
  : QFileDialog(parent, title)
{
  setOption(QFileDialog::DontUseNativeDialog, true);
  setFileMode(QFileDialog::ExistingFiles);
  prepare(this, title, prompt, accessory);
}

void KsFilesAndFoldersDialog::accept()
{
  // What is selected in the list (folders too), else what the name field says.
  QStringList chosen;
  QDir const folder = directory();
  for(QAbstractItemView* view : { findChild<QAbstractItemView*>(QStringLiteral("listView")), findChild<QAbstractItemView*>(QStringLiteral("treeView")) }) {
    if(!view || !view->isVisible() || !view->selectionModel())
      continue;
    for(QModelIndex const& index : view->selectionModel()->selectedRows())
      chosen << folder.absoluteFilePath(index.data().toString());
  }
  chosen.removeDuplicates();
  bool has_folder = false;
  for(QString const& path : std::as_const(chosen))
    has_folder = has_folder || QFileInfo(path).isDir();
  if(!has_folder) {
    // Files: Qt's own checks. Its accept ends the dialog, and whoever waits
    // for the end reads the choice then, so the choice comes first.
    _chosen = selectedFiles();
    QFileDialog::accept();
    if(result() != QDialog::Accepted)
      _chosen.clear();
    return;
  }
  _chosen = chosen;
  done(QDialog::Accepted);
}

KsFolderDialog::KsFolderDialog(QWidget* parent, QString const& title, QString const& prompt, QWidget* accessory)
  : QFileDialog(parent, title)
{
  setOption(QFileDialog::DontUseNativeDialog, true);
  setOption(QFileDialog::ShowDirsOnly, true);
  setFileMode(QFileDialog::Directory);
  prepare(this, title, prompt, accessory);
}

QString KsFolderDialog::chosenFolder() const
{
  QStringList const files = selectedFiles();
  return files.isEmpty() ? QString() : QFileInfo(files.first()).absoluteFilePath();
}
