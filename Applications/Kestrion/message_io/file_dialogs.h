#pragma once
// The folder and file dialogs of export and import: Qt's own (non-native)
// file dialog, so that our choices can sit in it, below its file list. Both
// start in the home folder, the desktop's folders (Desktop, Documents,
// Downloads, where they exist) at their side.
// Main thread.
#include <QtWidgets/QFileDialog>

// Files and folders, several at once (the import): Qt's dialog chooses
// either files or folders; here a selection holding folders is taken as
// chosen instead of opening the folder.
class KsFilesAndFoldersDialog : public QFileDialog {
  Q_OBJECT
public:
  KsFilesAndFoldersDialog(QWidget* parent, QString const& title, QString const& prompt, QWidget* accessory);
  // The chosen files and folders, as absolute paths.
  QStringList chosenPaths() const { return _chosen; }
  void accept() override;

private:
  QStringList _chosen;
};

// One folder, which may be made in the dialog (the export).
class KsFolderDialog : public QFileDialog {
  Q_OBJECT
public:
  KsFolderDialog(QWidget* parent, QString const& title, QString const& prompt, QWidget* accessory);
  QString chosenFolder() const;
};

// Puts `accessory` below the dialog's own controls, across its width.
void KsAddAccessory(QFileDialog* dialog, QWidget* accessory);

// Widens the columns of the dialog's detail view that are too narrow for
// their titles or for a date as the locale writes it (Qt sizes the date
// column for a short US date), the sidebar for its places' names, and the
// dialog to show the sidebar, every column and the accessory without
// scrolling, within the screen. Columns a person made wider stay as they are.
void KsSizeFileDialog(QFileDialog* dialog);
