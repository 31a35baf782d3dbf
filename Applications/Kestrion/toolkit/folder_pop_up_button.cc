/*
 * Keeps a menu of folders in step with one stored path. Each change discards the items and builds
 * them anew in update_menu from _selected_path and _default_path_list. Picking an item or
 * accepting the dialog goes through did_select_path, which stores, rebuilds and then signals,
 * while set_selected_path does not signal, so a caller does not hear its own change. An empty path
 * shows as the Downloads folder, but _selected_path itself stays empty.
 */
#include "folder_pop_up_button.h"

#include <foundation/path.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QFileIconProvider>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <cstdio>

namespace {

QString same_folder(QString const& path)
{
  // Compares by spelling only: "/home/ana/" and "/home/x/../ana" both become "/home/ana", but
  // symbolic links are not resolved.
  return QDir::cleanPath(path);
}

} // namespace

VezFolderPopUpButton::VezFolderPopUpButton(QWidget* parent) : VezPopUpButton(false, parent)
{
  item_menu()->setToolTipsVisible(true);
  setAccessibleName(tr("Folder"));
  update_menu();
}

QString VezFolderPopUpButton::downloads_path()
{
  // The same reading as the saves to Downloads: Qt's own takes the
  // backslashes of user-dirs.dirs ("Down \$x") for part of the name and
  // passes over XDG_DOWNLOAD_DIR.
  return QString::fromStdString(path::downloads());
}

void VezFolderPopUpButton::set_selected_path(QString const& path)
{
  _selected_path = path;
  update_menu();
}

void VezFolderPopUpButton::did_select_path(QString const& path)
{
  _selected_path = path;
  // Rebuilt before the signal, so receivers find the menu already showing the new folder.
  update_menu();
  Q_EMIT did_select_folder_path(this);
}

void VezFolderPopUpButton::take_file_browser_path_from(QAction* item)
{
  QUrl const url = item ? item->data().toUrl() : QUrl();
  // A null item, or one without a URL, changes nothing and signals nothing.
  if(url.isEmpty())
    return;
  did_select_path(url.isLocalFile() ? url.toLocalFile() : url.path());
}

void VezFolderPopUpButton::select_other_file_browser_path()
{
  if(_dialog)
    return;
  _dialog = new QFileDialog(window(), tr("Choose a Folder"));
  _dialog->setAttribute(Qt::WA_DeleteOnClose);
  _dialog->setFileMode(QFileDialog::Directory);
  _dialog->setOption(QFileDialog::ShowDirsOnly);
  _dialog->setAcceptMode(QFileDialog::AcceptOpen);
  _dialog->setLabelText(QFileDialog::Accept, tr("Choose"));
  QString const start = _selected_path.isEmpty() ? downloads_path() : _selected_path;
  // A start folder that no longer exists is not passed on, and the dialog opens at its own
  // default.
  if(QFileInfo(start).isDir())
    _dialog->setDirectory(start);
  connect(_dialog, &QFileDialog::accepted, this, [this, dialog = _dialog] {
    QList<QUrl> const chosen = dialog->selectedUrls();
    if(chosen.isEmpty() || !chosen.front().isLocalFile())
      update_menu();
    else
      did_select_path(chosen.front().toLocalFile());
  });
  // Cancelling leaves _selected_path as it was, so the rebuild selects the earlier folder again.
  connect(_dialog, &QFileDialog::rejected, this, [this] { update_menu(); });
  _dialog->open(); // window-modal: a sheet of this window
}

QAction* VezFolderPopUpButton::menu_item_for_url(QUrl const& url)
{
  QString name;
  if(url.isEmpty())
    name = QStringLiteral("nil");
  else if(url.isLocalFile())
    name = url.toLocalFile();
  else
    name = url.path().isEmpty() ? url.toString() : url.path();
  // Cleaning comes first because of trailing slashes: the file name of "/home/ana/" is empty, that
  // of "/home/ana" is "ana". The root has none either way and is titled "/".
  QString title = QFileInfo(same_folder(name)).fileName();
  if(title.isEmpty())
    title = same_folder(name) == QStringLiteral("/") ? QStringLiteral("/") : tr("no display name");
  auto* item = new QAction(title, item_menu());
  item->setData(url);
  item->setToolTip(name);
  if(url.isLocalFile()) {
    static QFileIconProvider const icons;
    QFileInfo const info(name);
    item->setIcon(info.exists() ? icons.icon(info) : icons.icon(QFileIconProvider::Folder));
  }
  connect(item, &QAction::triggered, this, [this, item] { take_file_browser_path_from(item); });
  return item;
}

void VezFolderPopUpButton::update_menu()
{
  QMenu* menu = item_menu();
  for(QAction* item : menu->actions()) {
    menu->removeAction(item);
    // Deletion waits for the event loop, since this rebuild can run inside the triggered signal of
    // one of these very items.
    item->deleteLater();
  }
  QString const current = _selected_path.isEmpty() ? downloads_path() : _selected_path;
  QUrl const current_url = current.isEmpty() ? QUrl() : QUrl::fromLocalFile(current);
  QAction* selected = nullptr;
  if(!current_url.isValid() || current_url.isEmpty()) {
    // No folder to show: the suggestions and "Other…" still serve.
    std::fprintf(stderr, "Note: Default string: %s\n", downloads_path().toLocal8Bit().constData());
    std::fprintf(stderr, "Note: Default URL: %s\n", QUrl::fromLocalFile(downloads_path()).toString().toLocal8Bit().constData());
    std::fprintf(stderr, "Note: Selected path: %s\n", _selected_path.toLocal8Bit().constData());
    for(QString const& path : _default_path_list)
      menu->addAction(menu_item_for_url(QUrl::fromLocalFile(path)));
  } else {
    // Both sides are cleaned before comparing, so a selected "/home/ana/" matches a listed
    // "/home/ana" and is not shown a second time above the list.
    QString const current_path = same_folder(current_url.toLocalFile());
    bool const listed = std::any_of(_default_path_list.begin(), _default_path_list.end(),
      [&](QString const& path) { return same_folder(path) == current_path; });
    if(!listed) {
      selected = menu_item_for_url(current_url);
      menu->addAction(selected);
      menu->addSeparator();
    }
    for(QString const& path : _default_path_list) {
      QAction* item = menu_item_for_url(QUrl::fromLocalFile(path));
      menu->addAction(item);
      // If the list names the folder twice, the last match is the one selected.
      if(same_folder(path) == current_path)
        selected = item;
    }
  }
  menu->addSeparator();
  QAction* other = menu->addAction(tr("Other\u2026"));
  other->setProperty(command_item_property, true);
  connect(other, &QAction::triggered, this, &VezFolderPopUpButton::select_other_file_browser_path);
  // Without a current folder this passes null, and the tooltip is emptied.
  select_item(selected);
  setToolTip(selected ? selected->toolTip() : QString());
}
