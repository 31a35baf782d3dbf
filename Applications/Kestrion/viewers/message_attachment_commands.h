#pragma once
// The selection's commands that send drafts or take them back, make a new
// draft from a message, and save, open or remove attachments.
//
// Opening attachments: the parts are written into the attachment cache in
// the background; they are opened on the main thread, and a document that
// could run as a program (a desktop entry, a script, an executable) is
// opened only after the user agrees in a sheet on the viewer's window.
// Every document loses its execute bits first. Removing attachments strips
// them from the stored messages, which are then stored anew (and replaced
// on the server), undoable under one name.
//
// Main thread only.
#include <model/ids.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>

class KsMessageSelectionViewController;
class QMessageBox;
class QWidget;

// Hands documents to their default applications; replaceable for tests.
class KsAttachmentOpener {
public:
  // `activate`: the opening application comes to the front.
  using launch_t = std::function<void(QStringList const& documents, bool activate)>;
  static launch_t const& launch();
  // Null: the desktop's default applications again.
  static void set_launch(launch_t launch);

  // The attachment preview panel while it is the key window: the part it
  // previews (0: none). "Open Attachments" then opens only that part.
  struct previewing_t {
    bool key = false;
    int32_t part = 0;
  };
  using preview_panel_t = std::function<previewing_t()>;
  // Installed by the panel's owner; null: no panel.
  static void set_preview_panel(preview_panel_t panel);
  static previewing_t preview_panel();
};

namespace KsMessageAttachmentCommands {

// Registers "send:", "sendNow:", "sendAndArchiveParent:",
// "editAsNewMessage:", "copy:", "copyAsLink:", "saveAttachments:",
// "saveAttachmentsInDownloads:", "openAttachments:" and
// "removeAttachments:" with their validations.
void register_commands(KsMessageSelectionViewController& viewer);

// --- sending -------------------------------------------------------------------
bool can_send(KsMessageSelectionViewController const& viewer);
// "Cancel Send" for one message waiting to be sent, else "Send".
QString send_menu_title(KsMessageSelectionViewController const& viewer);
void send(KsMessageSelectionViewController& viewer);
// Sends the selected drafts (or messages waiting for their send-later
// date) and moves the messages they answer to `mailbox` (empty: they stay);
// any other selection is made a new draft instead.
void send_and_move_parents(KsMessageSelectionViewController& viewer, QString const& mailbox);
// A new draft from each selected message (at most 19), opened.
void edit_as_new_message(KsMessageSelectionViewController& viewer);

// --- standard mailboxes and copies ----------------------------------------------
// The move a list or window carries out for "archive", "junk",
// "previousOrInbox" or "toggleJunk" (out of the junk mailbox when all of
// the selection with hidden children is there, else into it).
void move_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name);
void copy_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name);
void move_threads_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name);
void move_parents_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name);
// Whether all of the selection with hidden children was opened from files.
bool is_temporary(KsMessageSelectionViewController const& viewer);
// Whole stored messages are selected (none opened from a file).
bool can_expunge_message(KsMessageSelectionViewController const& viewer);
bool can_archive(KsMessageSelectionViewController const& viewer);
bool can_move_to_junk(KsMessageSelectionViewController const& viewer);
// "Move Out of Junk" when all of the selection is in the junk mailbox.
QString toggle_junk_mailbox_menu_title(KsMessageSelectionViewController const& viewer);
// The selection on the clipboard: links and ids, and with `with_files` the
// message files too; false (with the desktop's beep) when nothing could be
// written.
bool copy_messages(KsMessageSelectionViewController& viewer, bool with_files);

// --- attachments ---------------------------------------------------------------
bool can_save_attachments(KsMessageSelectionViewController const& viewer);
// Into `folder`, or the Downloads folder when empty; one background write
// per message. Files that could not be written are said on the window once
// all are through.
void save_attachments_in_folder(KsMessageSelectionViewController& viewer, QString const& folder);
void open_attachments(KsMessageSelectionViewController& viewer, bool activate = true);
// Opens documents already written, asking first for those that could run.
void open_documents(KsMessageSelectionViewController& viewer, QStringList const& documents, bool activate);
void remove_attachments(KsMessageSelectionViewController& viewer);
// Of the selection, or of the messages a question asked about (those still
// stored).
void remove_all_attachments(KsMessageSelectionViewController& viewer, KsMessages const* asked = nullptr);

// The question before runnable documents open (its text names them), a
// sheet on the window whose answer comes later (true: open); Cancel is
// the default button.
QString runnable_question(QStringList const& runnable);
QMessageBox* ask_before_opening(QWidget* window, QStringList const& runnable, std::function<void(bool open)> answer);
// Says on the window that `failed` of `parts` attachments could not be
// saved into the folder (the Downloads folder when empty).
QMessageBox* tell_unsaved_attachments(QWidget* window, QString const& folder, size_t failed, size_t parts);
// Says on the window that `failed` of `parts` attachments could not be
// written for opening; `then` runs once the sheet is answered.
QMessageBox* tell_unopened_attachments(QWidget* window, size_t failed, size_t parts, std::function<void()> then = nullptr);

} // namespace KsMessageAttachmentCommands
