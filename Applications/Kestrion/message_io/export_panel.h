#pragma once
// Exporting selected messages as files: the three choices of the export
// (which data: the messages, their PDF or PNG renderings, or the parts an
// entry of "messagePartConditions" picks; which sub-folder, from
// "relativePaths"; which file name, from "filenames"), shown below the
// folder dialog's file list, remembered in the user defaults and handed to
// the core's export, which makes every name and sub-folder from message
// data safe and writes nothing outside the chosen folder.
//
// Main thread.
#include <model/ids.h>

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;

class KsExportAccessoryView : public QWidget {
  Q_OBJECT
public:
  // Selects the entries of the three UUIDs (none when a UUID names no entry).
  KsExportAccessoryView(bool showRelativePath, QString const& conditionsUUID, QString const& relativePathUUID,
    QString const& filenameUUID, QWidget* parent = nullptr);
  // The selected entries' UUIDs; nothing when no entry is selected (or the
  // pop-up is not shown).
  std::optional<QString> conditionsUUID() const;
  std::optional<QString> relativePathUUID() const;
  std::optional<QString> filenameUUID() const;

  QComboBox* conditionsPopUp() const { return _conditions; }
  QComboBox* relativePathPopUp() const { return _relative_path; }
  QComboBox* filenamePopUp() const { return _filename; }

private:
  QComboBox* _conditions = nullptr;
  QComboBox* _relative_path = nullptr;
  QComboBox* _filename = nullptr;
};

// The export commands on the selected messages (or parts).
// Asks for a folder and the three choices (window-modal on `parent`), then
// exports; the choices and the folder are remembered. Files that could not
// be written are said in a sheet on `parent`'s window.
void KsExportData(QWidget* parent, std::vector<ks::model::part_id_t> const& parts);
// Exports with the remembered choices into the remembered folder (or the
// Downloads folder), without asking; failures as above.
void KsExportDataAgain(QWidget* parent, std::vector<ks::model::part_id_t> const& parts);
// Asks for the data and file-name choices in a small sheet ("Cancel" on
// Escape, "Copy to Clipboard" on Return: the desktop says clipboard), then
// copies.
void KsCopyData(QWidget* parent, std::vector<ks::model::part_id_t> const& parts);
// Writes the files with the remembered copy choices into the store's private
// temporary folder and puts them on the clipboard, unless the clipboard
// changed meanwhile (the user copied something else) or nothing was
// written. `done` (may be null) hears whether the clipboard was set.
void KsCopyDataToPasteboard(std::vector<ks::model::part_id_t> const& parts, std::function<void(bool copied)> done = nullptr);

// Stores the accessory's choices and the folder as the export remembers them.
void KsRememberExportChoices(KsExportAccessoryView const& accessory, QString const& folder);
