/*
 * Hands the work that windows and viewers ask for to the model: moves, copies, keyword changes,
 * deletions, imports, synchronising and sending. Callers reach it through `shared()`, which gives
 * the installed delegate or else a static plain one, whose window-opening calls do nothing.
 * Sending is the path with the most steps: the drafts go to the core one at a time, refusals come
 * back through a notification while their draft is the current one, and one sheet at the end names
 * them together.
 */
#include "application_delegate.h"

#include "message_io_hooks.h"

#include <model/live_query.h>
#include <model/message.h>

#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/sources_manager.h>

#include <model/attachment_files.h>
#include <model/message.h>
#include <model/message_actions.h>
#include <model/threading.h>

#include <toolkit/sheet.h>

#include <controller/controller.h>
#include <foundation/notification_center.h>
#include <foundation/plist.h>
#include <platform/alert.h>

#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns the pointer by reference, so `set_shared` assigns through the same call that `shared`
// reads. Being local to the function, it is initialised on first use, whatever the order in which
// other statics are set up.
KsApplicationDelegate*& installed()
{
  static KsApplicationDelegate* delegate = nullptr;
  return delegate;
}

// Drafts the user sent that the core would not queue: they are still here,
// unsent, which nothing else on the screen says.
void tell_not_sent(std::vector<std::pair<QString, QString>> const& refused, QWidget* window)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  QStringList lines;
  // One refusal puts the draft's title in the header and the bare reason below it. With two or
  // more, the header gives the number and each line pairs a title with its reason, since the
  // reasons may differ.
  if(refused.size() == 1) {
    request.header = QStringLiteral("The message “%1” was not sent").arg(refused.front().first).toStdString();
    lines << refused.front().second;
  }
  else {
    request.header = QStringLiteral("%1 messages were not sent").arg(refused.size()).toStdString();
    for(auto const& [title, reason] : refused)
      lines << QStringLiteral("“%1”: %2").arg(title, reason);
  }
  request.message = lines.join(QLatin1Char('\n')).toStdString();
  request.buttons = { "OK" };
  // The sheet belongs to the top-level window, while callers may pass a widget inside it. The
  // answer is ignored because OK is the one button.
  vez::toolkit::show_sheet(window ? window->window() : nullptr, request, std::string(), [](vez::toolkit::sheet_answer_t const&) {});
}

} // namespace

KsApplicationDelegate& KsApplicationDelegate::shared()
{
  // Built at the first call even when a delegate is installed, so setting the installed one back
  // to null has the plain one to fall back on.
  static KsApplicationDelegate plain;
  return installed() ? *installed() : plain;
}

void KsApplicationDelegate::set_shared(KsApplicationDelegate* delegate)
{
  installed() = delegate;
}

void KsApplicationDelegate::open_message(KsMessageRef const&) { }
void KsApplicationDelegate::open_messages(KsMessages const&) { }
void KsApplicationDelegate::open_messages_at_source(KsMessages const&) { }
void KsApplicationDelegate::open_body_part_in_mailbox(KsMessageRef const&, std::shared_ptr<KsMailbox> const&) { }
bool KsApplicationDelegate::can_new_message() const { return false; }
void KsApplicationDelegate::new_message(KsMessagesWindowController*) { }
KsMessagesWindowController* KsApplicationDelegate::new_messages_viewer_window() { return nullptr; }

void KsApplicationDelegate::move_messages(KsMessages const& messages, QString const& destination, bool copy)
{
  if(copy)
    KsMessageActions::copyMessages(messages, destination);
  else
    KsMessageActions::moveMessages(messages, destination);
}

bool KsApplicationDelegate::import_files(QStringList const& paths, std::shared_ptr<KsMailbox> const& mailbox)
{
  if(paths.isEmpty() || !mailbox)
    return false;
  // Taken by reference from the installed hooks at each call, so a hook filled in after start-up
  // is found by the next drop.
  auto const& importer = KsMessageIOHooks::installed().import_files;
  if(!importer) {
    std::fprintf(stderr, "Note: No importer takes the %lld dropped files.\n", static_cast<long long>(paths.size()));
    return false;
  }
  return importer(paths, mailbox->URL(), mailbox->fullName());
}

void KsApplicationDelegate::change_keyword(QString const& keyword, bool state, KsMessages const& messages)
{
  KsMessageActions::changeKeyword(messages, keyword, state);
}

void KsApplicationDelegate::cancel_deletion_of_messages(KsMessages const& messages)
{
  KsMessageActions::cancelDeletion(messages);
}

bool KsApplicationDelegate::can_synchronize_all_accounts() const
{
  return bool(KsMailboxManager::sharedInstance().sources().rootMailbox());
}

void KsApplicationDelegate::synchronize_all_accounts()
{
  if(KsMailboxRef const root = KsMailboxManager::sharedInstance().sources().rootMailbox())
    root->synchronize();
}

void KsApplicationDelegate::expunge_deleted_messages_in_query(KsQuery& query)
{
  // The flagged messages are collected first and deleted in one call afterwards, so the deletion
  // does not run while the query's ids are being walked. With no flagged message the core is not
  // called.
  KsMessages deleted;
  for(KsMessageRef const& message : KsMessagesManager::sharedInstance().messagesForMsgIDs(query.bodyPartIDs()))
    if(message && message->deletedFlag())
      deleted.push_back(message);
  if(!deleted.empty())
    KsMessageActions::deleteMessages(deleted, true);
}

void KsApplicationDelegate::send_messages(KsMessages const& messages, QString const& mailbox, QWidget* window)
{
  // The core says why a draft was not queued (no outgoing server, a
  // signature that cannot be made) while it refuses it.
  std::vector<std::pair<QString, QString>> refused;
  // The draft being handed to the core right now. The refusal handler takes its title from here,
  // and a null value makes it ignore notifications that arrive between two sends.
  KsMessageRef sending;
  // Observes until the function returns. The handler refers to the locals `sending` and `refused`,
  // so the observation must not outlive them; declared after both, it is destroyed before them.
  notification_center::observation_t const refusals(ks::message_not_queued_notification,
    [&](std::string const&, plist::dictionary_t const& info) {
      std::string result, description;
      plist::get_key_path(info, "result", result);
      plist::get_key_path(info, "description", description);
      // Already on its way: nothing for the user to do.
      if(!sending || result == ks::send_result_name(ks::controller_t::send_result_t::already_queued))
        return;
      refused.emplace_back(sending->title(), QString::fromStdString(description));
    });
  for(KsMessageRef const& message : messages) {
    sending = message;
    bool const queued = message && KsSending::send(message->msgID()) == KsSending::Result::queued;
    // Cleared at once, so a refusal posted while the parents are moved below is not put down to
    // this draft.
    sending = nullptr;
    // A draft that was not queued leaves the messages it answers where they are. So does an empty
    // mailbox name.
    if(!queued || mailbox.isEmpty())
      continue;
    // Virtual: the plain delegate answers no parents, so the move happens when a derived delegate
    // supplies them.
    KsMessages const parents = parents_of_message(message);
    if(!parents.empty())
      move_messages(parents, mailbox, false);
  }
  if(!refused.empty())
    tell_not_sent(refused, window);
}

KsMessages KsApplicationDelegate::messages_in_thread_of_message(KsMessageRef const& message)
{
  if(!message)
    return {};
  std::vector<int32_t> const thread = KsThreading::storeThreadOf(message->msgID());
  // When the store knows no thread for the message, the message stands as a thread of one, so the
  // answer is empty for a null message but not for an unknown thread.
  if(thread.empty())
    return { message };
  return KsMessagesManager::sharedInstance().messagesForMsgIDs(id_set_t(thread.begin(), thread.end()));
}

KsMessages KsApplicationDelegate::parents_of_message(KsMessageRef const&)
{
  return {};
}

bool KsApplicationDelegate::is_auto_reading() const
{
  return false;
}

KsMessages KsApplicationDelegate::messages_in_subthreads_of_messages(KsMessages const& messages)
{
  std::vector<int32_t> ids;
  for(KsMessageRef const& message : messages) {
    if(!message)
      continue;
    std::vector<int32_t> const below = KsThreading::storeSubthreadOf(message->msgID());
    ids.insert(ids.end(), below.begin(), below.end());
  }
  // The ids were appended one subthread after another, so they are not in order across messages.
  // Sorting gives the id set one ascending range.
  std::sort(ids.begin(), ids.end());
  return KsMessagesManager::sharedInstance().messagesForMsgIDs(id_set_t(ids.begin(), ids.end()));
}

QIcon KsApplicationDelegate::flag_image_for_value(int row)
{
  // The colours the message list shows flags in, red to gray.
  static QColor const colors[] = { QColor(0xff, 0x3b, 0x30), QColor(0xff, 0x95, 0x00), QColor(0xff, 0xcc, 0x00),
    QColor(0x34, 0xc7, 0x59), QColor(0x00, 0x7a, 0xff), QColor(0xaf, 0x52, 0xde), QColor(0x8e, 0x8e, 0x93) };
  // Seven colours make rows 0 to 6 valid; a row of -1 or 7 gives a null icon instead of reading
  // outside the array.
  if(row < 0 || row >= static_cast<int>(std::size(colors)))
    return {};
  QIcon icon;
  // Two sizes, so the icon has a picture for normal and for doubled resolution. The dot takes the
  // middle 60 percent: at 16 pixels it starts at 3.2 and is 9.6 wide, at 32 it starts at 6.4 and
  // is 19.2 wide.
  for(int size : { 16, 32 }) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors[row]);
    painter.drawEllipse(QRectF(size * 0.2, size * 0.2, size * 0.6, size * 0.6));
    // The painter must let go of the pixmap before the icon takes it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void KsApplicationDelegate::show_preferences_pane(QString const& identifier)
{
  std::fprintf(stderr, "Note: No preferences window to show the pane \"%s\" in\n", identifier.toUtf8().constData());
}

void KsApplicationDelegate::notify_copied(QString const&, QString const&, id_set_t const&, QString const&) { }
