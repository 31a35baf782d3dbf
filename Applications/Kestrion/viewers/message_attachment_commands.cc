/*
 * Carries out the selection's mail commands: sending drafts or taking them back, moving and
 * copying to standard mailboxes, and saving, opening and removing attachments. register_commands
 * ties the command names to the functions below, each with a check that tells whether the command
 * applies at the moment. The functions read the selection when they run. Where work that finishes
 * later (a dialog, a background write, a sheet) needs the viewer again, it keeps a raw pointer and
 * tests the viewer's alive token before using it. The launcher and the preview panel query are
 * shared by the whole process and can be replaced.
 */
#include "message_attachment_commands.h"

#include "application_delegate.h"
#include "message_selection_controller.h"
#include "messages_window_controller.h"

#include <model/attachment_files.h>
#include <model/core_facade.h>
#include <model/message.h>
#include <model/message_actions.h>
#include <model/pasteboard.h>

#include <toolkit/application_window.h>
#include <toolkit/open_url.h>
#include <toolkit/open_with_menu.h>
#include <toolkit/sheet.h>

#include <platform/input_event.h>

#include <foundation/user_defaults.h>

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <cstdio>

namespace {

// Each path becomes a fully encoded file URL, so spaces and non-ASCII characters in a name survive
// the trip. A document that fails to open is reported on stderr and the rest are still tried.
void launch_with_default_applications(QStringList const& documents, bool)
{
  // The desktop's opener decides whether the application comes to the
  // front; it cannot be asked to open one behind.
  for(QString const& document : documents)
    if(!vez::toolkit::open_url(QUrl::fromLocalFile(document).toString(QUrl::FullyEncoded).toStdString()))
      std::fprintf(stderr, "Warning: Could not open %s\n", QFile::encodeName(document).constData());
}

KsAttachmentOpener::launch_t& installed_attachment_launch()
{
  // Made on first use and never left empty: it starts with the default launcher, and set_launch
  // puts that back when given null. Callers may therefore invoke launch() without testing it.
  static KsAttachmentOpener::launch_t launch = launch_with_default_applications;
  return launch;
}

QWidget* attachment_sheet_window(KsMessageSelectionViewController const& viewer)
{
  // Null when there is no controller or its window is not loaded yet. Asking first keeps a mere
  // lookup from touching window() on a controller that has none loaded.
  KsWindowController* const controller = viewer.window_controller();
  return controller && controller->is_window_loaded() ? controller->window() : nullptr;
}

// With `exactly` only the layout type "composer" itself counts. Without it any type that begins
// with that word does, as rfind with position 0 is a prefix test.
bool attachment_in_composer(KsMessageSelectionViewController const& viewer, bool exactly)
{
  if(!viewer.window_controller())
    return false;
  std::string const& type = viewer.window_controller()->layout_type();
  return exactly ? type == "composer" : type.rfind("composer", 0) == 0;
}

KsAttachmentOpener::preview_panel_t& installed_preview_panel()
{
  // Starts out empty, unlike the launcher, so it has to be tested before it is called.
  static KsAttachmentOpener::preview_panel_t panel;
  return panel;
}

} // namespace

void KsAttachmentOpener::set_preview_panel(preview_panel_t panel) { installed_preview_panel() = std::move(panel); }

KsAttachmentOpener::previewing_t KsAttachmentOpener::preview_panel()
{
  // Asks the installed function anew on each call, so the result is the panel's state at this
  // moment. With none installed the answer is key = false and part = 0, which open_attachments
  // takes as "use the selection".
  return installed_preview_panel() ? installed_preview_panel()() : previewing_t{};
}

KsAttachmentOpener::launch_t const& KsAttachmentOpener::launch() { return installed_attachment_launch(); }

void KsAttachmentOpener::set_launch(launch_t launch)
{
  installed_attachment_launch() = launch ? std::move(launch) : launch_t(launch_with_default_applications);
}

namespace KsMessageAttachmentCommands {

void register_commands(KsMessageSelectionViewController& viewer)
{
  // The commands are registered on the viewer they point to, so the lambdas keep a plain pointer
  // to it. In each registration the first function acts, the second tells whether the command
  // applies and the third, where given, supplies the menu title.
  KsMessageSelectionViewController* const self = &viewer;
  auto sends = [self] { return can_send(*self); };
  auto attachments = [self] { return can_save_attachments(*self); };
  viewer.register_command("send:", { [self] { send(*self); }, sends, [self] { return send_menu_title(*self); }, {} });
  // In a window whose type is exactly "composer" the send-later setting is cleared first, before
  // the message is handed over for sending. The empty mailbox name leaves the answered messages
  // where they are.
  viewer.register_command("sendNow:", { [self] {
    if(attachment_in_composer(*self, true))
      self->window_controller()->perform("clearSendLater:");
    send_and_move_parents(*self, QString());
  }, sends, {}, {} });
  viewer.register_command("sendAndArchiveParent:", { [self] { send_and_move_parents(*self, QStringLiteral("archive")); }, sends, {}, {} });
  viewer.register_command("editAsNewMessage:", { [self] { edit_as_new_message(*self); }, [self] { return self->can_act_on_messages(); }, {}, {} });
  viewer.register_command("saveAttachments:", { [self] {
    // Asked again here, because the selection may have changed since the command was last
    // validated.
    if(!can_save_attachments(*self))
      return;
    auto* const dialog = new QFileDialog(attachment_sheet_window(*self), QObject::tr("Save Attachments"));
    // Nothing keeps a pointer to the dialog, so it has to delete itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, QObject::tr("Save"));
    dialog->setWindowModality(Qt::WindowModal);
    // open() below returns at once, so the viewer may be gone by the time a folder is picked. The
    // token is held weakly: it reports the viewer's end without prolonging it.
    std::weak_ptr<bool> const alive = self->alive_token();
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [self, alive](QString const& folder) {
      if(!alive.expired())
        save_attachments_in_folder(*self, folder);
    });
    dialog->open();
  }, attachments, {}, {} });
  viewer.register_command("saveAttachmentsInDownloads:", { [self] {
    // The empty folder name stands for the Downloads folder all the way down to the message shown
    // on failure.
    if(can_save_attachments(*self))
      save_attachments_in_folder(*self, QString());
  }, attachments, {}, {} });
  viewer.register_command("openAttachments:", { [self] {
    // Ctrl (the desktop's Command bit) held on a key press opens behind this window.
    constexpr std::uint64_t command_key_mask = std::uint64_t(1) << 20;
    // Only a key press can ask for opening behind. A menu click, or a call with no current event,
    // leaves `behind` false and so activates the application.
    std::optional<vez::input_event_t> const event = vez::current_event();
    bool const behind = event && event->kind == vez::input_event_t::kind_t::key && VezIsAlternateKeyOrMouseEvent(command_key_mask, event);
    open_attachments(*self, !behind);
  }, attachments, {}, {} });
  viewer.register_command("removeAttachments:", { [self] { remove_attachments(*self); }, attachments, {}, {} });
  viewer.register_command("copy:", { [self] { copy_messages(*self, true); }, [self] { return self->number_of_selected_body_parts() > 0; }, {}, {} });
  // Links need whole messages: one selected part that is not a root body part, hidden children
  // included, turns the command off. "copy:" is content with any selection.
  viewer.register_command("copyAsLink:", { [self] { copy_messages(*self, false); }, [self] {
    return self->all_selected_messages(true, [](KsMessage const& message) { return message.isRootBodyPart(); });
  }, {}, {} });
}

// --- standard mailboxes and copies -----------------------------------------------------

void move_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name)
{
  // Only "toggleJunk" is translated, and any other name is passed on as it is. If three messages
  // are selected and two are in junk, the result is "junk", so the third joins them. Only when all
  // three are there do they move out.
  QString destination = name;
  if(name == QLatin1String("toggleJunk"))
    destination = viewer.all_selected_messages(true, [](KsMessage const& message) { return message.isInJunk(); }) ? QStringLiteral("previousOrInbox")
                                                                                                                 : QStringLiteral("junk");
  KsMessages const messages = viewer.selected_body_parts_including_unexpanded_children();
  if(!messages.empty())
    viewer.move_messages(messages, destination);
}

void copy_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name)
{
  // Takes the same messages as a move, with the children of collapsed ones. The `true` in the call
  // below is what makes it a copy.
  KsMessages const messages = viewer.selected_body_parts_including_unexpanded_children();
  if(!messages.empty())
    viewer.move_messages(messages, name, true);
}

void move_threads_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name)
{
  // Goes by whole threads: the selection only names the threads, and messages in them that are not
  // selected move too.
  KsMessages const messages = viewer.messages_in_threads_of_messages(viewer.selected_body_parts());
  if(!messages.empty())
    viewer.move_messages(messages, name);
}

void move_parents_to_standard_mailbox(KsMessageSelectionViewController& viewer, QString const& name)
{
  viewer.move_parents_of_messages(viewer.selected_body_parts(), name);
}

bool is_temporary(KsMessageSelectionViewController const& viewer)
{
  return viewer.all_selected_messages(true, [](KsMessage const& message) { return message.isTemporary(); });
}

bool can_expunge_message(KsMessageSelectionViewController const& viewer)
{
  // The empty selection is turned away first, so the answer never depends on what a test over no
  // messages yields.
  if(viewer.number_of_selected_body_parts() == 0 || is_temporary(viewer))
    return false;
  return viewer.all_selected_messages(true, [](KsMessage const& message) { return message.isRootBodyPart(); });
}

bool can_archive(KsMessageSelectionViewController const& viewer)
{
  // One message outside the archive is enough to keep the command available. With three selected
  // and two archived this is true, with all three archived it is false. can_move_to_junk follows
  // the same pattern.
  return can_expunge_message(viewer) && !viewer.all_selected_messages(true, [](KsMessage const& message) { return message.isInArchive(); });
}

bool can_move_to_junk(KsMessageSelectionViewController const& viewer)
{
  return can_expunge_message(viewer) && !viewer.all_selected_messages(true, [](KsMessage const& message) { return message.isInJunk(); });
}

QString toggle_junk_mailbox_menu_title(KsMessageSelectionViewController const& viewer)
{
  // Uses the same test as move_to_standard_mailbox does for "toggleJunk", so the title and the
  // move agree. Change the two together.
  return viewer.all_selected_messages(true, [](KsMessage const& message) { return message.isInJunk(); }) ? QStringLiteral("Move Out of Junk")
                                                                                                         : QStringLiteral("Move to Junk");
}

bool copy_messages(KsMessageSelectionViewController& viewer, bool with_files)
{
  KsMessages const messages = viewer.selected_body_parts_including_unexpanded_children();
  // Null either because nothing is selected or because no data could be made for the messages.
  // Both end in the beep, with the clipboard left as it was.
  std::unique_ptr<QMimeData> data = messages.empty() ? nullptr : KsPasteboard::mimeDataForMessages(messages, with_files);
  if(!data) {
    QApplication::beep();
    return false;
  }
  // The clipboard takes ownership of the data, hence release() and not get().
  QApplication::clipboard()->setMimeData(data.release());
  return true;
}

// --- sending ---------------------------------------------------------------------

bool can_send(KsMessageSelectionViewController const& viewer)
{
  // One message can always be sent in some form, since send() falls back to a new draft. Several
  // must be all drafts or all delayed: two drafts pass, while one plain draft together with one
  // delayed message that is not a draft fails both tests and then the count.
  size_t const count = viewer.number_of_selected_body_parts();
  if(count == 0)
    return false;
  if(viewer.all_selected_messages(false, [](KsMessage const& message) { return message.isKestrionDraft(); }) ||
     viewer.all_selected_messages(false, [](KsMessage const& message) { return message.isRelayDelayed(); }))
    return true;
  return count == 1;
}

QString send_menu_title(KsMessageSelectionViewController const& viewer)
{
  // Only a single selected message can be pending here. For several the title stays "Send", in
  // step with send(), which takes back one message at most.
  KsMessageRef const message = viewer.number_of_selected_body_parts() == 1 ? viewer.selected_body_part() : nullptr;
  return message && message->isPending() ? QStringLiteral("Cancel Send") : QStringLiteral("Send");
}

void send(KsMessageSelectionViewController& viewer)
{
  if(!can_send(viewer))
    return;
  // The cases are tried in a fixed order: a single pending message is opened or taken back, a
  // composer sends, drafts are opened for editing, and anything else becomes a new draft. The
  // pending case comes first so that such a message is not sent a second time.
  KsMessageRef const single = viewer.number_of_selected_body_parts() == 1 ? viewer.selected_body_part() : nullptr;
  if(single && single->isPending()) {
    // A delayed message is opened without being taken back from the queue.
    if(single->isRelayDelayed()) {
      KsApplicationDelegate::shared().open_message(single);
      return;
    }
    // Queued for now: taken back unless the queue is sending it already.
    if(!KsSending::takeBack(single->msgID())) {
      // When the message could not be taken back it is not opened either, so the user does not
      // edit something that is already going out.
      QApplication::beep();
      return;
    }
    KsApplicationDelegate::shared().open_message(single);
    return;
  }
  // The prefix test is used here, so every composer-like layout sends directly. Elsewhere "send:"
  // on a draft only opens it.
  if(attachment_in_composer(viewer, false)) {
    send_and_move_parents(viewer, QString());
    return;
  }
  if(viewer.all_selected_messages(false, [](KsMessage const& message) { return message.isKestrionDraft(); })) {
    viewer.open_messages();
    return;
  }
  edit_as_new_message(viewer);
}

void send_and_move_parents(KsMessageSelectionViewController& viewer, QString const& mailbox)
{
  if(!can_send(viewer))
    return;
  // In a composer the selection is sent without asking what kind of message it is. In other
  // windows it must be all drafts or all delayed messages, otherwise edit_as_new_message takes
  // over and `mailbox` plays no part.
  KsMessagesWindowController* const window = viewer.messages_window_controller();
  bool const composer = window && window->layout_type().rfind("composer", 0) == 0;
  if(composer || viewer.all_selected_messages(false, [](KsMessage const& message) { return message.isKestrionDraft(); }) ||
     viewer.all_selected_messages(false, [](KsMessage const& message) { return message.isRelayDelayed(); })) {
    KsApplicationDelegate::shared().send_messages(viewer.selected_body_parts(), mailbox, attachment_sheet_window(viewer));
    return;
  }
  edit_as_new_message(viewer);
}

void edit_as_new_message(KsMessageSelectionViewController& viewer)
{
  // Falls back to the context message when nothing is selected. A selection of 20 or more is
  // ignored as a whole, not cut down to the first 19.
  std::optional<KsMessages> const messages = viewer.selected_body_parts_or_context_message();
  if(!messages || messages->size() >= 20)
    return;
  for(KsMessageRef const& message : *messages)
    KsSending::editAsNew(message->msgID(), [](int32_t draft) {
      // Runs once for each message, when its draft exists. An id of 0 or less means no draft was
      // made, and nothing opens. The lambda captures nothing, so it does not depend on the viewer
      // still being there.
      if(draft > 0)
        KsApplicationDelegate::shared().open_message(KsMessagesManager::sharedInstance().messageForMsgID(draft));
    });
}

// --- attachments -------------------------------------------------------------------

bool can_save_attachments(KsMessageSelectionViewController const& viewer)
{
  // With several messages the answer is true without looking at their attachments. The commands
  // behind it must therefore cope with finding none: open_attachments and remove_all_attachments
  // both return quietly in that case.
  size_t const count = viewer.number_of_selected_body_parts();
  if(count == 0)
    return false;
  if(count > 1)
    return true;
  return !KsAttachmentFiles::attachmentPartIDs(*viewer.selected_body_part_ids().begin()).empty();
}

void save_attachments_in_folder(KsMessageSelectionViewController& viewer, QString const& folder)
{
  // The writes show no progress: a save that wrote nothing (the folder
  // cannot be made or written, the disk is full) looked done, and the user
  // went looking for files never made. What failed is said on the window
  // once every message's attachments are through.
  struct tally_t {
    size_t waiting = 0;
    size_t parts = 0;
    size_t failed = 0;
  };
  // Shared by all the callbacks and freed with the last of them, since they outlive this function.
  // With two messages reporting 1 failure in 3 parts and none in 2, the first leaves `waiting` at
  // 1 and stays silent. The second brings it to 0 and shows one sheet saying 1 of 5.
  auto const tally = std::make_shared<tally_t>();
  std::weak_ptr<bool> const alive = viewer.alive_token();
  KsMessageSelectionViewController* const self = &viewer;
  for(int32_t id : viewer.selected_body_part_ids()) {
    bool const started = KsAttachmentFiles::saveAttachments(id, folder, [tally, alive, self, folder](size_t parts, size_t failed) {
      tally->parts += parts;
      tally->failed += failed;
      // The counter has to go down on every report, so it stands first in the condition, where no
      // other test can skip it.
      if(--tally->waiting != 0 || tally->failed == 0 || alive.expired())
        return;
      tell_unsaved_attachments(attachment_sheet_window(*self), folder, tally->failed, tally->parts);
    });
    // Only saves that started are waited for. A message with nothing started would otherwise keep
    // the count above 0 and the sheet would never appear. The count rises after the call returns,
    // so this relies on the report arriving later.
    if(started)
      ++tally->waiting;
  }
}

QMessageBox* tell_unsaved_attachments(QWidget* window, QString const& folder, size_t failed, size_t parts)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  // Three wordings: 1 of 1 failed gives the singular, 3 of 3 the plural, and 1 of 3 "Some
  // attachments".
  request.header = failed == parts ? (parts == 1 ? "The attachment could not be saved" : "The attachments could not be saved")
                                   : "Some attachments could not be saved";
  QString const where = folder.isEmpty() ? QObject::tr("the Downloads folder") : QStringLiteral("“%1”").arg(folder);
  // The folder is filled in last. Were it filled in earlier, a name containing something like "%2"
  // would be taken for a placeholder by the next arg().
  request.message = QObject::tr("Kestrion could not write %1 of %2 files into %3. Check that the folder can be written to and that "
                                "the disk has room, then save again.")
                      .arg(failed).arg(parts).arg(where).toStdString();
  request.buttons = { "OK" };
  return vez::toolkit::show_sheet(window, request, std::string(), [](vez::toolkit::sheet_answer_t const&) {});
}

void open_attachments(KsMessageSelectionViewController& viewer, bool activate)
{
  id_set_t parts;
  // The preview panel in front opens only what it shows.
  if(KsAttachmentOpener::previewing_t const panel = KsAttachmentOpener::preview_panel(); panel.key) {
    if(panel.part > 0)
      parts.insert(panel.part);
  } else {
    // The parts of all selected messages go into one set, so a part reached through two selected
    // entries is written and opened once.
    for(int32_t id : viewer.selected_body_part_ids()) {
      id_set_t const attachments = KsAttachmentFiles::attachmentPartIDs(id);
      parts.insert(attachments.begin(), attachments.end());
    }
  }
  if(parts.empty())
    return;
  std::weak_ptr<bool> const alive = viewer.alive_token();
  KsMessageSelectionViewController* const self = &viewer;
  // Kept because the callback gets only the paths that were written. Asking for 3 and getting 2
  // back means that 1 failed.
  size_t const asked = parts.size();
  KsAttachmentFiles::writeForOpening(parts, [alive, self, activate, asked](QStringList const& paths) {
    if(alive.expired())
      return;
    // The token is tested a second time in here, because the sheet may be answered long after the
    // write finished and the viewer may have closed in between. When nothing at all was written
    // there is nothing to open.
    auto const open_written = [alive, self, activate, paths] {
      if(!alive.expired() && !paths.isEmpty())
        open_documents(*self, paths, activate);
    };
    // A part that could not be written (the disk is full, the cache cannot
    // be made) opened nothing, and nothing said why. The written ones open
    // once that is read, so that no question about them hides it.
    if(size_t(paths.size()) < asked)
      tell_unopened_attachments(attachment_sheet_window(*self), asked - size_t(paths.size()), asked, open_written);
    else
      open_written();
  });
}

QMessageBox* tell_unopened_attachments(QWidget* window, size_t failed, size_t parts, std::function<void()> then)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = failed == parts ? (parts == 1 ? "The attachment could not be opened" : "The attachments could not be opened")
                                   : "Some attachments could not be opened";
  request.message = QObject::tr("Kestrion could not write %1 of %2 files for opening. Check that the disk has room, then try again.")
                      .arg(failed).arg(parts).toStdString();
  request.buttons = { "OK" };
  // `then` runs whichever way the sheet is answered, and an empty function is allowed.
  return vez::toolkit::show_sheet(window, request, std::string(), [then = std::move(then)](vez::toolkit::sheet_answer_t const&) {
    if(then)
      then();
  });
}

QString runnable_question(QStringList const& runnable)
{
  // Shows file names without their folders, which are cache paths the user never chose.
  QStringList names;
  for(QString const& path : runnable)
    names.append(QStringLiteral("“%1”").arg(QFileInfo(path).fileName()));
  return runnable.size() == 1
           ? QObject::tr("%1 could run as a program or script when opened. Open it only if you trust who sent it.").arg(names.front())
           : QObject::tr("%1 could run as programs or scripts when opened. Open them only if you trust who sent them.")
               .arg(names.join(QStringLiteral(", ")));
}

void open_documents(KsMessageSelectionViewController& viewer, QStringList const& documents, bool activate)
{
  QStringList runnable;
  for(QString const& document : documents) {
    // The bits are cleared before is_runnable is asked, so the answer is about the file as it will
    // be opened. A failure is only logged, and the file still goes through the check below.
    if(!vez::toolkit::open_with::strip_execute_bits(document))
      std::fprintf(stderr, "Warning: Could not clear the execute bits of '%s'\n", QFile::encodeName(document).constData());
    if(vez::toolkit::open_with::is_runnable(document))
      runnable.append(document);
  }
  if(runnable.isEmpty()) {
    KsAttachmentOpener::launch()(documents, activate);
    return;
  }
  // One runnable document holds back the whole batch: with two pictures and a script, Cancel opens
  // none of the three. The lambda copies the list and does not touch the viewer, so it needs no
  // alive token.
  ask_before_opening(attachment_sheet_window(viewer), runnable, [documents, activate](bool open) {
    if(open)
      KsAttachmentOpener::launch()(documents, activate);
  });
}

QMessageBox* ask_before_opening(QWidget* window, QStringList const& runnable, std::function<void(bool open)> answer)
{
  vez::alert::request_t question;
  question.level = vez::alert::level_t::caution;
  question.header = (runnable.size() == 1 ? QObject::tr("Open a program?") : QObject::tr("Open programs?")).toStdString();
  question.message = runnable_question(runnable).toStdString();
  question.buttons = { "Open", "Cancel" };
  // Without a user nothing runnable is opened.
  question.headless_response = vez::alert::first_button + 1;
  // The answer counts as yes only for the first button, "Open". Any other response is a no.
  QMessageBox* const box = vez::toolkit::show_sheet(window, question, std::string(),
    [answer = std::move(answer)](vez::toolkit::sheet_answer_t const& reply) { answer(reply.response == vez::alert::first_button); });
  // The safe answer is the one Return gives; the names need a readable width.
  if(box) {
    // Adds a spacer 380 pixels wide in a new row across all columns, which forces the box to at
    // least that width.
    if(auto* grid = qobject_cast<QGridLayout*>(box->layout()))
      grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1, grid->columnCount());
    box->setObjectName(QStringLiteral("openRunnableAttachments"));
    box->setAccessibleName(QObject::tr("Open attachments that could run"));
    for(QAbstractButton* button : box->buttons())
      if(auto* push = qobject_cast<QPushButton*>(button); push && push->text() == QLatin1String("Cancel"))
        box->setDefaultButton(push);
  }
  return box;
}

void remove_attachments(KsMessageSelectionViewController& viewer)
{
  if(!can_save_attachments(viewer))
    return;
  size_t const count = viewer.number_of_selected_body_parts();
  // One message is stripped without a question, as is any number once the warning has been
  // suppressed. The same key is given to the sheet below for its checkbox.
  if(vez::defaults::get_bool("KsSuppressRemoveAttachmentsAlert") || count == 1) {
    remove_all_attachments(viewer);
    return;
  }
  vez::alert::request_t question;
  question.level = vez::alert::level_t::caution;
  question.header = "Do you want to permanently remove the attachments of " + std::to_string(count) + " messages.";
  question.message = "Note that this change is also synchronized with the server. Removed attachments are lost if you have not "
                     "saved them elsewhere.";
  question.buttons = { "Remove Attachments", "Cancel" };
  // The second button, Cancel: where nobody can be asked, nothing is removed.
  question.headless_response = vez::alert::first_button + 1;
  std::weak_ptr<bool> const alive = viewer.alive_token();
  KsMessageSelectionViewController* const self = &viewer;
  // The answer is about the messages the question counted: while it is
  // open, another client or a rule may take them away and the selection
  // move on to messages the user never chose.
  KsMessages const asked = viewer.selected_body_parts();
  vez::toolkit::show_sheet(attachment_sheet_window(viewer), question, "KsSuppressRemoveAttachmentsAlert",
    [alive, self, asked](vez::toolkit::sheet_answer_t const& answer) {
      if(!alive.expired() && answer.response == vez::alert::first_button)
        remove_all_attachments(*self, &asked);
    },
    "Do not show this warning again");
}

void remove_all_attachments(KsMessageSelectionViewController& viewer, KsMessages const* asked)
{
  // With `asked` given the current selection is not looked at, not even for the initial check.
  // Without a messages window there is nothing to carry out the removal or undo it, so nothing
  // happens.
  KsMessagesWindowController* const window = viewer.messages_window_controller();
  if(!window || (!asked && !can_save_attachments(viewer)))
    return;
  std::vector<KsAttachmentsEntry> entries;
  size_t attachment_count = 0;
  for(KsMessageRef const& message : asked ? *asked : viewer.selected_body_parts()) {
    // Messages deleted while the question was open are passed over, and drafts are left alone.
    if(!message || message->isDraft() || !KsMessage::exists(message->msgID()))
      continue;
    id_set_t const parts = KsAttachmentFiles::attachmentPartIDs(message->msgID());
    if(parts.empty())
      continue;
    KsAttachmentsEntry entry{ message, {}, false };
    for(int32_t part : parts)
      entry.attachments.push_back({ part, {}, false, std::nullopt });
    attachment_count += parts.size();
    entries.push_back(std::move(entry));
  }
  if(attachment_count == 0)
    return;
  // Taken before the entries are moved into the call below, which leaves the vector without
  // dependable contents.
  size_t const message_count = entries.size();
  if(!window->remove_attachments_from_messages(std::move(entries)))
    return;
  // Three attachments in two messages read "Remove 3 Attachments From 2 Messages", and a single
  // one reads "Remove Attachment".
  QString name = attachment_count == 1 ? QStringLiteral("Remove Attachment") : QStringLiteral("Remove %1 Attachments").arg(attachment_count);
  if(message_count >= 2)
    name += QStringLiteral(" From %1 Messages").arg(message_count);
  // Set only after the removal was accepted. Naming it earlier could put this title on an
  // unrelated undo step.
  window->undo_manager().setActionName(name);
}

} // namespace KsMessageAttachmentCommands
