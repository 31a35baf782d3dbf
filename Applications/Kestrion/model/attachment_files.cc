/*
 * Connects the interface to the store and the controller for attachments and drafts. Saving and
 * opening both hand a set of part ids to the store, whose answer holds one path per entry, with
 * the no-value marker where nothing was written; that answer is reduced and then passed to the
 * main thread. Sending, taking back and copying a draft go through the controller, with its result
 * codes mapped to a smaller set.
 */
#include "attachment_files.h"

#include "core_facade.h"
#include "message.h"

#include <accounts/smtp_account_manager.h>
#include <controller/controller.h>
#include <store/database.h>
#include <store/save_options.h>
#include <VezMIME/body_part.h>

#include <foundation/no_header_value.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <memory>

namespace KsAttachmentFiles {

// An id that is no stored message gives an empty set, which callers can treat like a message
// without attachments.
id_set_t attachmentPartIDs(int32_t messageID)
{
  std::shared_ptr<database_t> const store = KsController::database();
  if(!store->is_part_of_msgs(messageID))
    return {};
  std::vector<int32_t> const parts = store->attachments(messageID);
  return id_set_t(parts.begin(), parts.end());
}

bool saveAttachments(int32_t messageID, QString const& folder, std::function<void(size_t parts, size_t failed)> done)
{
  id_set_t const parts = attachmentPartIDs(messageID);
  if(parts.empty())
    return false;
  using namespace database;
  // An empty folder is expressed twice: by the downloads flag here and by the no-value marker
  // passed as the folder below.
  save_options_t const options = save_unique | save_notify_download | save_background | (folder.isEmpty() ? save_downloads : 0);
  // The store answers on a global queue; the counts go to the main thread.
  KsController::database()->new_save_body_parts(parts, folder.isEmpty() ? std::string(no_header_value) : folder.toStdString(), options,
    [done = std::move(done)](std::vector<std::string> const& written) {
      if(!done)
        return;
      // With three entries of which one is the marker, done hears 3 parts and 1 failed. The total
      // comes from the answer, not from the set that was asked for.
      size_t const failed = size_t(std::count_if(written.begin(), written.end(), [](std::string const& path) { return !has_header_value(path); }));
      vez::dispatch::main_queue().async([done, parts = written.size(), failed] { done(parts, failed); });
    });
  return true;
}

// With no parts it returns at once and done is not called, so a caller must not wait for it.
void writeForOpening(id_set_t const& parts, std::function<void(QStringList const& paths)> done)
{
  if(parts.empty())
    return;
  using namespace database;
  // The store answers on a global queue; what opens the files is the
  // interface's, so the answer goes to the main thread first.
  KsController::database()->new_save_body_parts(parts, no_header_value, save_background | save_in_place,
    [done = std::move(done)](std::vector<std::string> const& written) {
      // Just the paths survive, so the list may be shorter than the set of parts, or empty, and
      // its positions do not match the ids.
      QStringList paths;
      for(std::string const& path : written)
        if(has_header_value(path))
          paths.append(QString::fromStdString(path));
      vez::dispatch::main_queue().async([done, paths] {
        if(done)
          done(paths);
      });
    });
}

} // namespace KsAttachmentFiles

namespace KsSending {

Result send(int32_t messageID)
{
  using core = ks::controller_t::send_result_t;
  // One waiting for its send-later date goes now instead.
  bool const delayed = KsMessagesManager::sharedInstance().messageForMsgID(messageID)->isRelayDelayed();
  ks::controller_t& controller = *KsController::controller();
  switch(delayed ? controller.send_now(messageID) : controller.send_message(messageID, false)) {
    case core::queued: return Result::queued;
    case core::already_queued: return Result::alreadyQueued;
    case core::not_a_message: return Result::notAMessage;
    // Both mean that nothing can carry the message, so they share one result; codes without a case
    // of their own count as refused.
    case core::no_account:
    case core::no_smtp_server: return Result::noServer;
    default: return Result::refused;
  }
}

bool isBeingSent(int32_t messageID)
{
  // A null manager, or one of another type, fails the cast and counts as not sending.
  auto const manager = std::dynamic_pointer_cast<ks::smtp_account_manager_t>(KsController::controller()->smtp_account_manager);
  return manager && manager->sending.contains(messageID);
}

bool takeBack(int32_t messageID)
{
  KsMessageRef const message = KsMessagesManager::sharedInstance().messageForMsgID(messageID);
  // Checked before anything changes, so a false answer leaves the message as it was.
  if(!message->isPending() || isBeingSent(messageID))
    return false;
  message->clearHeader(QStringLiteral("#relay"));
  message->setDraftState(true);
  // Lost in a crash before the next save, "#relay" would come back and the
  // queue would send what the user took back.
  KsController::controller()->save_now();
  return true;
}

void editAsNew(int32_t messageID, std::function<void(int32_t draftID)> done)
{
  std::shared_ptr<database_t> const store = KsController::database();
  body_part_t* const part = store->body_part_for_body_part_id(messageID, false, nullptr);
  // A message without a part is answered with 0 before this returns, so done may run inside the
  // call.
  if(!part) {
    if(done)
      done(0);
    return;
  }
  store->update_subpart_ids(part);
  KsController::controller()->construct_new_message_based_on_message(*part, 0, [done](int32_t draft) {
    // Zero and negative ids both become 0, leaving callers a single failure value to test.
    if(done)
      done(draft > 0 ? draft : 0);
  });
}

} // namespace KsSending
