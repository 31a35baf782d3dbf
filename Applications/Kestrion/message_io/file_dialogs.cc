#include "file_dialogs.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>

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

KsFilesAndFoldersDialog::KsFilesAndFoldersDialog(QWidget* parent, QString const& title, QString const& prompt, QWidget* accessory)
  : QFileDialog(parent, title)
{
  setOption(QFileDialog::DontUseNativeDialog, true);
  setFileMode(QFileDialog::ExistingFiles);
  setAcceptMode(QFileDialog::AcceptOpen);
  setLabelText(QFileDialog::Accept, prompt);
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  setAccessibleName(title);
  KsAddAccessory(this, accessory);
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
    QFileDialog::accept(); // files: Qt's own checks
    if(result() == QDialog::Accepted)
      _chosen = selectedFiles();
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
  setAcceptMode(QFileDialog::AcceptOpen);
  setLabelText(QFileDialog::Accept, prompt);
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  setAccessibleName(title);
  KsAddAccessory(this, accessory);
}

QString KsFolderDialog::chosenFolder() const
{
  QStringList const files = selectedFiles();
  return files.isEmpty() ? QString() : QFileInfo(files.first()).absoluteFilePath();
}
