/*
 * Carries out the windows' requests on stored messages by calling the core controller and the
 * store. The bulk commands share one shape: they reduce their list to the ids the store still
 * counts as messages, stop there if none is left, and otherwise make a single controller call for
 * the whole set. Stripping attachments, listing previewable parts and detaching an embedded
 * message work below that level, on the parsed part trees the database returns. Missing header
 * values arrive as the no_header_value marker and are tested for before they are used as text. A
 * KsCoalescingScope held by the caller can span several of these calls.
 */
#include "message_actions.h"

#include "core_facade.h"
#include "message.h"

#include <accounts/imap_account_manager.h>
#include <composition/construct_reply.h>
#include <controller/controller.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_oracle.h>
#include <VezMIME/body_part.h>
#include <VezMIME/display_selection.h>
#include <VezMIME/field_path.h>
#include <VezMIME/transfer_encode.h>

#include <foundation/application.h>
#include <foundation/path.h>

#include <foundation/no_header_value.h>

#include <QtCore/QUrl>

#include <algorithm>

#include <unistd.h>

namespace KsMessageActions {
namespace {

// The ids of the messages that are still stored.
id_set_t stored_ids(KsMessages const& messages)
{
  std::shared_ptr<database_t> const store = KsController::database();
  id_set_t ids;
  // Null entries are dropped and repeats collapse in the set: 42, null, 42 with 42 still stored
  // gives the single id 42. The bulk commands test the result for emptiness, so a list of vanished
  // messages never reaches the controller.
  for(KsMessageRef const& message : messages)
    if(message && store->is_part_of_msgs(message->msgID()))
      ids.insert(message->msgID());
  return ids;
}

} // namespace

bool isStoredMessage(KsMessage const& message)
{
  return KsController::database()->is_part_of_msgs(message.msgID());
}

bool isStoredOrNewMessageID(int32_t id)
{
  std::shared_ptr<database_t> const store = KsController::database();
  return store->is_part_of_msgs(id) || store->is_part_of_new_msgs(id);
}

bool flagState(KsMessage const& message, QString const& flag)
{
  return KsController::controller()->get_flag_state(message.msgID(), flag.toStdString());
}

void moveMessages(KsMessages const& messages, QString const& destination)
{
  id_set_t const ids = stored_ids(messages);
  if(ids.empty())
    return;
  // The comparison is exact: "trash" becomes a deletion without expunge, while any other text,
  // such as "archive" or a mailbox URL, is handed to move_messages as it stands.
  if(destination == QLatin1String("trash"))
    KsController::controller()->delete_messages(ids, false);
  else
    KsController::controller()->move_messages(ids, destination.toStdString());
}

void copyMessages(KsMessages const& messages, QString const& destination)
{
  id_set_t const ids = stored_ids(messages);
  if(!ids.empty())
    KsController::controller()->copy_messages(ids, destination.toStdString());
}

void changeKeyword(KsMessages const& messages, QString const& keyword, bool state)
{
  id_set_t const ids = stored_ids(messages);
  if(ids.empty())
    return;
  // change_flags takes the flags to set and the flags to clear as two lists, so the one keyword
  // goes into the first or the second and the other list stays empty.
  std::vector<std::string> const flag{ keyword.toStdString() };
  if(state)
    KsController::controller()->change_flags(ids, flag, {});
  else
    KsController::controller()->change_flags(ids, {}, flag);
}

void deleteMessages(KsMessages const& messages, bool expunge)
{
  id_set_t const ids = stored_ids(messages);
  if(!ids.empty())
    KsController::controller()->delete_messages(ids, expunge);
}

void cancelDeletion(KsMessages const& messages)
{
  id_set_t const ids = stored_ids(messages);
  if(!ids.empty())
    KsController::controller()->cancel_deletion_of_messages(ids);
}

QString nameForSource(QString const& source)
{
  return QString::fromStdString(KsController::controller()->name_for_source(source.toStdString()));
}

QString mailboxPathOfSource(QString const& source)
{
  // Percent escapes are resolved before the slash is cut, and only one leading slash goes: a URL
  // path of "/INBOX/Sent%20Items" gives "INBOX/Sent Items".
  QString path = QUrl(source).path(QUrl::FullyDecoded);
  if(path.startsWith(QLatin1Char('/')))
    path.remove(0, 1);
  return path;
}

QString deleteBehaviorOfSource(QString const& source)
{
  // Sources outside the "imap:" scheme, and a core without an account manager, answer with an
  // empty string before any account is asked. The marker is turned into the same empty string
  // below, so callers have one value to test.
  ks::imap_account_manager_t* const accounts = KsController::controller()->imap_manager();
  if(!accounts || !source.startsWith(QLatin1String("imap:")))
    return QString();
  std::string const behavior = accounts->get_delete_behavior(source.toStdString());
  if(behavior == no_header_value)
    return QString();
  return QString::fromStdString(behavior);
}

std::map<QString, KsMessages> messagesBySource(KsMessages const& messages)
{
  // The column is found once and each value read in place: a move of tens
  // of thousands of messages groups them while the user waits. Neighbours
  // mostly share a mailbox, so a text is made only where the source changes.
  header_oracle_t* const column = KsController::store().oracle_manager.oracle_for_field_path(string_to_field_path("#source"));
  std::map<QString, KsMessages> groups;
  // Points at a list inside the map. It stays valid while further groups are added, because
  // std::map does not move its elements on insertion.
  KsMessages* group = nullptr;
  std::string last;
  for(KsMessageRef const& message : messages) {
    if(!message)
      continue;
    bool same = false;
    // Compares the source with the previous message's and copies the text only when it differs.
    // The test of group matters for the first message: if its source were empty it would equal the
    // still empty last, and the push below would go through a null pointer.
    auto const read = [&](std::string_view source) {
      same = group && source == last;
      if(!same)
        last.assign(source);
    };
    bool found = false;
    // Ids of zero or less are not looked up; they fall through to the marker like a message
    // without a source. Returning true from the callback ends the walk at the first value.
    if(message->msgID() > 0)
      column->apply(message->msgID(), [&](header_string_t const& value) {
        found = true;
        read(value.view());
        return true;
      }, header::apply_stop_when_true);
    if(!found)
      read(no_header_value_view);
    // For sources A, A, B, A the map is searched three times and ends with two groups; the last A
    // joins the first group again, behind its earlier members. The marker is filed under the empty
    // key.
    if(!same)
      group = &groups[is_no_header_value(last) ? QString() : QString::fromUtf8(last.data(), qsizetype(last.size()))];
    group->push_back(message);
  }
  return groups;
}

struct KsCoalescingScope::state_t {
  // The order of these two members counts: store is constructed before scope, which is opened on
  // it, and destroyed after it, so the database outlives the scope even if nobody else holds it.
  std::shared_ptr<database_t> store;
  database::coalesce_t scope;
  state_t(std::shared_ptr<database_t> held, char const* name) : store(std::move(held)), scope(*store, name) { }
};

KsCoalescingScope::KsCoalescingScope(char const* name) : _state(std::make_unique<state_t>(KsController::database(), name)) { }

// Defined here rather than in the header because unique_ptr needs the complete state_t to delete
// it.
KsCoalescingScope::~KsCoalescingScope() = default;

KsReplyInspection inspectReplyToAll(KsMessages const& messages)
{
  KsReplyInspection inspection;
  std::vector<int32_t> const ids = make_vector(messages);
  // Reply to all, headers only: the core hands the reply over before it
  // returns and stores nothing.
  KsController::controller()->reply_to_messages(ids, 0x802, std::nullopt, [&](std::shared_ptr<body_part_t> const& reply) {
    // Set before the null check, so built tells that the core called back, even when it brought no
    // reply; cc is then empty and followUp false. The result is captured by reference, which
    // relies on the callback running before this function returns.
    inspection.built = true;
    if(!reply)
      return;
    std::vector<std::string> cc;
    reply->get_header_bodies(field_path_t{ "cc", "split" }, cc);
    for(std::string const& entry : cc)
      inspection.cc << QString::fromStdString(entry);
    // A reply without this header yields the marker, which differs from "follow-up" and so reads
    // as false.
    inspection.followUp = reply->get_header("#reply-type", no_header_value) == "follow-up";
  });
  return inspection;
}

size_t removeAttachments(KsMessage const& message, std::vector<KsAttachmentRemoval>& attachments, bool reverse, bool linkSavedFile)
{
  std::shared_ptr<database_t> const store = KsController::database();
  size_t changed = 0;
  for(KsAttachmentRemoval& attachment : attachments) {
    // The root is fetched anew for each attachment instead of being reused after an earlier pass
    // has changed the tree.
    std::shared_ptr<body_part_t> const root = store->body_part_ptr_for_msg(message.msgID(), true);
    if(!root)
      continue;
    // The parts of the tree carry the store's ids, which name the attachment.
    store->update_subpart_ids(root.get());
    // The encoded bytes must be taken before the part is stripped. They stay in the caller's
    // record, so passing the same vector again with reverse set supplies the content to put back
    // without computing it a second time.
    if(!attachment.hasEncodedData) {
      body_part_t* const part = store->body_part_for_body_part_id(attachment.attachmentID, false, nullptr);
      if(part) {
        if(attachment.data) {
          // Decoded content is encoded again in the transfer encoding noted under the "removed-"
          // name, with 7bit standing in when none is noted.
          std::string encoding = part->get_header_lowercased("removed-content-transfer-encoding", no_header_value);
          if(encoding == no_header_value)
            encoding = "7bit";
          std::string encoded;
          encode_transfer_encoding(attachment.data->data(), attachment.data->data() + attachment.data->size(), encoded, encoding);
          attachment.encodedData = std::move(encoded);
        } else if(part->body_begin && part->body_end && part->body_end >= part->body_begin) {
          // Without decoded data the body is copied as it lies in the message, still
          // transfer-encoded.
          attachment.encodedData.assign(part->body_begin, part->body_end);
        }
        attachment.hasEncodedData = true;
      }
    }
    // Reached without bytes only when the store found no part for the id; that attachment is
    // skipped and not counted.
    if(!attachment.hasEncodedData)
      continue;
    std::string saved_url;
    if(linkSavedFile && !reverse) {
      std::string const url = store->get_header_string(attachment.attachmentID, "#save-url");
      if(url != no_header_value)
        saved_url = url;
    }
    if(!root->strip_subpart_or_undo_with_id(attachment.attachmentID, reverse, saved_url, attachment.encodedData.data(),
         attachment.encodedData.size()))
      continue;
    ++changed;
    // Putting an attachment back ends here; the file removal below belongs to stripping only.
    if(reverse)
      continue;
    // The cached copy of the attachment goes with it, and a file of the old
    // attachments folder.
    std::string const cached = store->get_new_attachment_path(attachment.attachmentID, message.msgID());
    if(!cached.empty() && cached != no_header_value)
      ::unlink(cached.c_str());
    // Looked up once per run of the program, at the first attachment stripped; a folder created
    // after that is not noticed.
    static bool const old_folder = path::exists(vez::application_t::support("Attachments"));
    if(old_folder) {
      std::string const name = store->get_header_string(attachment.attachmentID, "#attachment-name");
      // Only a plain file name is joined to the folder: an empty name, one with a slash or ".."
      // could lead to something other than a file directly in it.
      if(name != no_header_value && !name.empty() && name.find('/') == std::string::npos && name != "..") {
        ::unlink(path::join(vez::application_t::support("Attachments"), name).c_str());
        store->clear_header(attachment.attachmentID, "#attachment-name");
      }
    }
  }
  // One update covers the whole loop. With three attachments of which one is refused, the message
  // is updated once and 2 is returned; with no change it is left alone.
  if(changed > 0)
    KsController::controller()->update_message(message.msgID());
  return changed;
}

namespace {

// Whether a part previews as an attachment.
bool non_inline_filter(body_part_t const& part)
{
  std::string const type = part.mime_type();
  if(type.rfind("multipart/", 0) == 0)
    return false;
  // Text normally shows in the message itself, so it counts only when its disposition says
  // "attachment"; a missing disposition gives the marker and therefore false.
  if(type == "text/plain" || type == "text/html")
    return part.get_header_lowercased("content-disposition.type", no_header_value) == "attachment";
  return true;
}

// Lists a part before its children and descends even into parts the filter rejects; otherwise
// nothing inside a multipart would be found. The pointers lead into the tree and are good only as
// long as it is.
void collect(body_part_t& part, std::vector<body_part_t*>& out)
{
  if(non_inline_filter(part))
    out.push_back(&part);
  for(body_part_t& child : part.subparts)
    collect(child, out);
}

} // namespace

std::vector<int32_t> previewablePartIDs(id_set_t const& messageIDs)
{
  std::shared_ptr<database_t> const store = KsController::database();
  std::vector<int32_t> ids;
  // An index into ids, not a part id: it records where the first attachment is about to be
  // appended.
  std::optional<size_t> first_attachment;
  for(int32_t id : messageIDs) {
    body_part_t* const message = store->body_part_for_body_part_id(id, false, nullptr);
    if(!message)
      continue;
    store->update_subpart_ids(message);
    std::vector<body_part_t*> parts;
    collect(*message, parts);
    for(body_part_t* part : parts) {
      if(part->unique_id <= 0)
        continue;
      if(!first_attachment && get_disposition(*part, false) == "attachment")
        first_attachment = ids.size();
      ids.push_back(part->unique_id);
    }
  }
  // With ids 11, 12, 13, 14 and the first attachment at index 2 the result is 13, 14, 11, 12. An
  // index of 0 needs no turning, and with several messages a rotation would tear one message's
  // parts apart.
  if(messageIDs.size() == 1 && first_attachment && *first_attachment > 0)
    std::rotate(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(*first_attachment), ids.end());
  return ids;
}

void dumpMessage(int32_t messageID)
{
  std::shared_ptr<database_t> const store = KsController::database();
  store->dump_virtual_headers(messageID);
  if(body_part_t* const message = store->body_part_for_body_part_id(messageID, false, nullptr))
    message->dump(true, 0);
}

KsMessageRef detachEmbeddedMessage(KsMessage const& message)
{
  std::shared_ptr<database_t> const store = KsController::database();
  body_part_t* const part = store->body_part_for_body_part_id(message.msgID(), false, nullptr);
  // Both bounds of the raw text are needed, in the right order, because the range from
  // header_begin to body_end is copied next.
  if(!part || !part->parent || !part->parent->is_message() || !part->header_begin || !part->body_end ||
     part->body_end < part->header_begin)
    return nullptr;
  byte_vector_t bytes(part->header_begin, part->body_end);
  std::shared_ptr<body_part_t> const copy = copy_body_part(bytes);
  if(!copy)
    return nullptr;
  // The flags and source are read from the root message, not from the embedded part. They go onto
  // the copy before add_message so that it is stored with them; a missing value is left unset
  // rather than written as the marker.
  int32_t const root = store->root_msg_id(message.msgID(), false);
  for(char const* header : { "#flags", "#source" }) {
    std::string const value = store->get_header_string(root, header);
    if(value != no_header_value)
      copy->set_header(header, value);
  }
  int32_t const id = store->add_message(copy, database::add_none);
  return id > 0 ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr;
}

} // namespace KsMessageActions
