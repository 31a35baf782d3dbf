#pragma once
// A pop-up for choosing a folder: the current folder, a fixed list of
// suggested folders and "Other…", which asks for a folder in a window-modal
// folder dialog. Each folder shows its name and icon, and its path as tool
// tip. No selected path means the user's Downloads folder. The owner hears
// of a choice through did_select_folder_path.
//
// Main thread only.
#include "pop_up_button.h"

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <QtWidgets/QFileDialog>

class VezFolderPopUpButton final : public VezPopUpButton {
  Q_OBJECT
public:
  explicit VezFolderPopUpButton(QWidget* parent = nullptr);

  QStringList const& default_path_list() const { return _default_path_list; }
  // Does not rebuild the menu (set the selected path or update_menu()).
  void set_default_path_list(QStringList const& paths) { _default_path_list = paths; }
  QString const& selected_path() const { return _selected_path; }
  void set_selected_path(QString const& path);

  // A chosen folder: kept, the menu rebuilt, the owner told.
  void did_select_path(QString const& path);
  // The action of the folder items: the item's folder is chosen; an item
  // without a folder does nothing.
  void take_file_browser_path_from(QAction* item);
  // "Other…": the folder dialog, as a sheet of this window; cancelling it
  // selects the previous folder again.
  void select_other_file_browser_path();
  // The dialog while it is open (tests answer it).
  QFileDialog* folder_dialog() const { return _dialog; }

  QAction* menu_item_for_url(QUrl const& url);
  void update_menu();

  // The folder shown when no path is selected: the Downloads folder where
  // saves to Downloads go (path::downloads).
  static QString downloads_path();

Q_SIGNALS:
  void did_select_folder_path(VezFolderPopUpButton* button);

private:
  QStringList _default_path_list;
  QString _selected_path;
  QPointer<QFileDialog> _dialog;
};
