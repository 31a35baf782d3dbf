#pragma once
// Messages as files from the windows: the commands of the message viewers
// and of the messages window that export the selection to a folder (again
// with the last choices), copy it to the clipboard as files, print it, and
// import message files (chosen in a dialog, or dropped on a list).
//
// The work lives in the message_io library, which builds on the viewers, so
// the viewers reach it through this table of hooks: the application shell
// fills it once at start-up. A command whose hook is empty is disabled (its
// validation says no) and does nothing when performed; tools and tests that
// fill nothing get windows without these commands.
//
// Main thread only.
#include <model/ids.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <vector>

class KsMessageSelectionViewController;
class KsMessagesWindowController;
class QWidget;

struct KsMessageIOHooks {
  using parts_t = std::vector<ks::model::part_id_t>;

  // Asks for a folder and the export's choices (window-modal on `window`,
  // which may be null), then exports the parts.
  std::function<void(QWidget* window, parts_t const& parts)> export_data;
  // Exports with the remembered choices and folder, without asking
  // (failures are said on `window`).
  std::function<void(QWidget* window, parts_t const& parts)> export_data_again;
  // Asks for the data and file-name choices, then copies the files.
  std::function<void(QWidget* window, parts_t const& parts)> copy_data;
  // Copies the files with the remembered choices.
  std::function<void(parts_t const& parts)> copy_data_to_pasteboard;
  // The print dialog for the messages, in the given order.
  std::function<void(QWidget* window, parts_t const& messages)> print_messages;
  // The import's dialog: files, folders, the destination mailbox.
  std::function<void(QWidget* window)> import_messages;
  // Imports the files into the mailbox (its URL and full name); true when
  // an import started.
  std::function<bool(QStringList const& paths, QString const& mailbox_url, QString const& full_name)> import_files;

  // The installed table (all empty until the shell installs one).
  static KsMessageIOHooks const& installed();
  // Replaces the whole table; an empty table disables every command again.
  static void install(KsMessageIOHooks hooks);

  // The commands on the selection: "exportData:", "exportDataAgain:",
  // "toolbarExportData:", "copyData:", "copyDataAgain:", "toolbarCopyData:"
  // and "secondaryPrintDocument:".
  static void register_commands(KsMessageSelectionViewController& viewer);
  // The window's own: "importMessages:" (needs no selection).
  static void register_commands(KsMessagesWindowController& window);
};
