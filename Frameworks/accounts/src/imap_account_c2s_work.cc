// Turning one batch of local changes into one queued protocol action: flags
// to store, copies or moves within the server, uploads, deletions at the
// current or the old location, and verifications. Nothing here talks to the
// server; the results come back through handle_data and did_fail.
//
// Each operation leaves in the batch exactly the ids its action covers: the
// planner marks those as in flight and plans the rest again later.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <network/action.h>
#include <accounts/imap_mailbox.h>
#include <accounts/deletion_marks.h>
#include <accounts/imap_lifted_marks.h>
#include <accounts/imap_marked_deletions.h>
#include <accounts/imap_resync_matches.h>
#include <accounts/imap_sent_uploads.h>
#include <accounts/uid_values.h>
#include <network/smtp_message.h>
#include <query/persistent_set_query.h>
#include <query/tags_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/placeholder.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

constexpr std::int32_t default_batch_size = 100;
// Trace label of the UID-map update made when a fetched copy is an upload.
constexpr uid::kind_t uploaded_copy_found_kind = 24;
// Trace label of the one made when it is the copy of a move taken back.
constexpr uid::kind_t withdrawn_move_found_kind = 25;
// Marks a message whose move within the account went back before its
// answer, until the copy that move may have made is met.
constexpr char withdrawn_move_mark[] = "#move-withdrawn";
// An upload stops taking messages once this many bytes of text are in it.
constexpr std::uint64_t upload_byte_limit = 100000;

std::uint32_t stored_uid(std::string const& text)
{
  if(!has_header_value(text))
    return 0;
  return std::uint32_t(std::strtoul(text.c_str(), nullptr, 10));
}

bool is_recent(std::string const& flag)
{
  return text::ascii_iequals(flag, "\\Recent");
}

// A flags text without the session flag \Recent, the others in their order.
std::string flags_without_recent(std::string const& flags)
{
  std::vector<std::string> kept = text::split(flags, " ");
  std::erase_if(kept, [](std::string const& flag) { return flag.empty() || is_recent(flag); });
  return text::join(kept, " ");
}

std::vector<std::string> minus(case_insensitive_set_t const& a, case_insensitive_set_t const& b)
{
  std::vector<std::string> result;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result), a.key_comp());
  return result;
}

bool gmail_labels_enabled()
{
  return vez::defaults::get_bool("KsGmailLabelsEnabled", true);
}

// The body a message is uploaded from: a private copy of its stored text,
// so that edits made while the upload runs do not reach it; none when the
// message has no text of its own (a placeholder, a file gone).
std::shared_ptr<body_part_t> private_copy(database_t& database, std::int32_t id)
{
  std::shared_ptr<body_part_t> const stored = database.body_part_ptr_for_msg(id, false);
  if(!stored || !stored->header_begin || !stored->body_end || stored->body_end <= stored->header_begin)
    return nullptr;
  if(database::is_own_placeholder(database, id, *stored))
    return nullptr;
  byte_vector_t bytes(stored->header_begin, stored->body_end);
  std::shared_ptr<body_part_t> copy = create_body_part(bytes, false);
  if(!copy || !outgoing::stored_text(*copy))
    return nullptr;
  // The upload sees only the copy: it must know whose header it carries.
  database::note_outside_arrival(*copy);
  copy->unique_id = id;
  return copy;
}

} // namespace

std::int32_t imap_batch_size()
{
  std::optional<plist::any_t> const value = vez::defaults::get("KsIMAPBatchSize");
  std::int32_t number = default_batch_size;
  if(value && plist::convert_to(*value, number))
    return number;
  return default_batch_size;
}

void reduce_set(id_set_t& batch)
{
  // Widened: a negative size limits nothing; 0 still keeps the first member.
  std::uint64_t const limit = std::max<std::uint64_t>(std::uint64_t(std::int64_t(imap_batch_size())), 1);
  if(batch.size() <= limit)
    return;
  auto cut = batch.begin();
  std::advance(cut, std::ptrdiff_t(limit));
  batch.erase(cut, batch.end());
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> imap_account_t::uids_with_imap_sizes(id_set_t const& batch,
  std::vector<std::uint32_t> const& uids, bool with_sizes)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(batch.size());
  std::size_t i = 0;
  for(std::int32_t const id : batch)
  {
    std::uint32_t size = 0;
    if(with_sizes)
    {
      std::string const text = database->get_header_string(id, "#imap-size");
      if(has_header_value(text))
        size = std::uint32_t(std::strtol(text.c_str(), nullptr, 10));
    }
    pairs.emplace_back(i < uids.size() ? uids[i] : 0, size);
    ++i;
  }
  return pairs;
}

std::vector<std::uint32_t> imap_account_t::uids_of(id_set_t const& batch, char const* field)
{
  std::vector<std::uint32_t> uids;
  uids.reserve(batch.size());
  for(std::int32_t const id : batch)
    uids.push_back(stored_uid(database->get_header_string(id, field)));
  return uids;
}

void imap_account_t::store_flags(id_set_t& batch)
{
  KS_MAIN_THREAD_ONLY();
  // A member without local flags has no change of its own to send: it takes
  // the server's flags, which loses nothing the user set.
  for(auto it = batch.begin(); it != batch.end();)
  {
    if(database->exists_header(*it, "#flags"))
    {
      ++it;
      continue;
    }
    std::fprintf(stderr, "Warning: Message %d has server flags to store but no flags of its own; taking the server's.\n",
      int(*it));
    database->set_flags_header(*it, database->get_header_string(*it, "#server-flags"));
    database->clear_header(*it, "#server-flags");
    it = batch.erase(it);
  }
  if(batch.empty())
    return;
  std::string const key = database->get_header_string(*batch.begin(), "#source.path");
  std::vector<std::string> first_add;
  std::vector<std::string> first_remove;
  for(auto it = batch.begin(); it != batch.end(); ++it)
  {
    std::int32_t const id = *it;
    case_insensitive_set_t server =
      database->exists_header(id, "#server-flags") ? database->get_flags(id, true) : case_insensitive_set_t();
    case_insensitive_set_t local = database->get_flags(id, false);
    if(server.contains("\\Recent") && !local.contains("\\Recent"))
      database->set_flag_state(id, "\\Recent", true);
    std::erase_if(server, is_recent);
    std::erase_if(local, is_recent);
    std::vector<std::string> add = minus(local, server);
    std::vector<std::string> remove = minus(server, local);
    if(it == batch.begin())
    {
      first_add = std::move(add);
      first_remove = std::move(remove);
    }
    else if(add != first_add || remove != first_remove)
    {
      // One action stores one change: the rest goes in a later pass.
      batch.erase(it, batch.end());
      break;
    }
  }
  auto action = std::make_shared<imap_action_t>(action_kind::store_flags, key);
  action->message_ids.assign(batch.begin(), batch.end());
  action->uid_sizes = uids_with_imap_sizes(batch, uids_of(batch, "#uid"), true);
  if(is_gimap() && gmail_labels_enabled() && tags_manager)
  {
    action->labels_to_add = tags_manager->convert_keywords_to_gmail_labels(tags_manager->get_gmail_keywords(first_add));
    action->labels_to_remove =
      tags_manager->convert_keywords_to_gmail_labels(tags_manager->get_gmail_keywords(first_remove));
  }
  action->flags_to_add = std::move(first_add);
  action->flags_to_remove = std::move(first_remove);
  set_action(key, std::move(action));
}

bool imap_account_t::destination_of_batch(id_set_t const& batch, std::string& destination)
{
  destination = database->get_header_string(*batch.begin(), "#source.path");
  if(has_header_value(destination))
    return true;
  std::fprintf(stderr, "IMAP mailbox problem (%s): No destination mailbox exists", "");
  set_state(std::string(), "failed");
  return false;
}

void imap_account_t::copy_messages(id_set_t& batch)
{
  KS_MAIN_THREAD_ONLY();
  reduce_set(batch);
  std::string destination;
  if(!destination_of_batch(batch, destination))
    return;
  std::string const key = database->get_header_string(*batch.begin(), "#old-source.path");
  std::vector<std::uint32_t> const old_uids = uids_of(batch, "#old-uid");
  auto action = std::make_shared<imap_action_t>(action_kind::copy_messages, key);
  action->message_ids.assign(batch.begin(), batch.end());
  action->uid_sizes = uids_with_imap_sizes(batch, old_uids, true);
  std::size_t i = 0;
  for(std::int32_t const id : batch)
  {
    std::string message_id = database->get_header_string(id, "message-id.split");
    if(!has_header_value(message_id) || message_id.size() <= 4)
    {
      std::fprintf(stderr, "Note: Trying to copy message %d with Message-ID: '%s'\n", int(id),
        has_header_value(message_id) ? text::visible_controls(message_id).c_str() : "");
      if(!has_header_value(message_id))
        message_id.clear();
    }
    action->message_id_by_old_uid[old_uids[i++]] = std::move(message_id);
  }
  action->destination_mailbox = destination;
  action->destination_known = mailbox_object(destination) != nullptr;
  // A move is recorded as an upload is, on the disk before the UID MOVE goes
  // out: should the server make it and the process end before its answer,
  // the old UIDs are gone after the restart. The copies are then looked for
  // in the destination, and one fetched from there is taken for the message
  // moved, not stored as a second one.
  sent_uploads_t& sent = sent_uploads();
  for(std::int32_t const id : batch)
    if(sent.contains(id) && !upload_settled(id))
      action->look_for_earlier_uploads = true;
  sent_uploads_t::durable_t const recorded =
    sent.record(action->message_ids, [&](std::int32_t id) { return upload_settled(id); });
  action->before_upload = [recorded] { return recorded.wait(); };
  set_action(key, std::move(action));
}

void imap_account_t::add_messages(id_set_t& batch)
{
  KS_MAIN_THREAD_ONLY();
  std::string destination;
  if(!destination_of_batch(batch, destination))
    return;
  bool const labels = is_gimap() && gmail_labels_enabled() && tags_manager;
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, destination);
  sent_uploads_t& sent = sent_uploads();
  std::uint64_t total = 0;
  for(auto it = batch.begin(); it != batch.end();)
  {
    if(total > upload_byte_limit)
    {
      batch.erase(it, batch.end());
      break;
    }
    std::int32_t const id = *it;
    if(database->exists_header(id, "security-generation-detail"))
    {
      // Signing or encryption left problems unresolved: such a text never
      // leaves the machine. The planner does not offer it; should it come
      // all the same, it stays out and local.
      std::fprintf(stderr, "Note: Message %d has unresolved signing or encryption problems and is not uploaded.\n", int(id));
      it = batch.erase(it);
      continue;
    }
    database->add_event(id, "add_messages");
    std::shared_ptr<body_part_t> const body =
      database->exists_header(id, "#dummy-message") ? nullptr : private_copy(*database, id);
    if(!body)
    {
      leave_out_of_upload(id, destination);
      it = batch.erase(it);
      continue;
    }
    std::string const edition = database->get_header_string(id, "#draft-edition");
    if(has_header_value(edition))
      body->set_header("#draft-edition", edition);

    std::vector<std::string> flags;
    if(database->exists_header(id, "#flags"))
    {
      for(std::string const& flag : database->get_flags(id, false))
        if(!is_recent(flag))
          flags.push_back(flag);
    }
    else
    {
      std::fprintf(stderr, "Warning: No flags headers exists for message to be uploaded %d (assuming empty flags)\n", int(id));
      database->set_header(id, "#flags", "");
    }
    body->set_header("#flags", text::join(flags, " "));
    if(labels)
    {
      std::vector<std::string> const keywords = tags_manager->get_gmail_keywords(flags);
      std::erase_if(flags, [&](std::string const& flag) {
        return std::find(keywords.begin(), keywords.end(), flag) != keywords.end();
      });
      for(std::string const& label : tags_manager->convert_keywords_to_gmail_labels(keywords))
        body->add_header("#gm-label", label);
    }
    body->set_header("#imap-keywords", text::join(flags, " "));
    // Sent before: should its UID not have come back, it is looked for in
    // the destination before it goes again. One with a UID goes again on
    // purpose (a new text): its old copy is not the one to find.
    if(sent.contains(id) && !upload_settled(id))
      action->look_for_earlier_uploads = true;
    if(database->exists_header(id, "#uid"))
      database->clear_header(id, "#uid");
    total += std::uint64_t(body->body_end - body->header_begin);
    action->messages_to_append.push_back(body);
    ++it;
  }
  if(batch.empty())
    return;
  action->message_ids.assign(batch.begin(), batch.end());
  action->destination_known = mailbox_object(destination) != nullptr;
  if(uid_values)
  {
    std::set<std::uint32_t> held;
    uid_values->set_primary_value(mailbox_url(destination));
    uid_values->get_known_uids(held);
    action->uids_held_at_destination.assign(held.begin(), held.end());
  }
  // On the disk before anything goes out: a crash between the APPEND and
  // its answer, or before the store saved the UID, must not lead to a second
  // copy after the restart. The record's writer syncs it while the action
  // waits for its connection; the connection waits for the sync, if it is
  // not done by then, before the first APPEND.
  sent_uploads_t::durable_t const recorded =
    sent.record(action->message_ids, [&](std::int32_t id) { return upload_settled(id); });
  action->before_upload = [recorded] { return recorded.wait(); };
  set_action(destination, std::move(action));
}

sent_uploads_t& imap_account_t::sent_uploads()
{
  KS_MAIN_THREAD_ONLY();
  if(!uploads_sent)
  {
    std::string const file = database && !database->root_path.empty()
      ? path::join(database->root_path, get_account_folder() + "/Uploads Sent.txt")
      : std::string();
    uploads_sent = std::make_shared<sent_uploads_t>(file);
  }
  return *uploads_sent;
}

bool imap_account_t::upload_settled(std::int32_t id)
{
  return !database->msgs->contains(id) || stored_uid(database->get_header_string(id, "#uid")) != 0;
}

void imap_account_t::settle_sent_uploads()
{
  if(!database || !database->msgs)
    return;
  sent_uploads_t& sent = sent_uploads();
  sent.settle([&](std::int32_t id) { return upload_settled(id); });
  std::map<std::int32_t, std::string> first;
  for(std::int32_t const id : sent.ids())
  {
    if(!database->msgs->contains(id))
      continue;
    if(std::optional<std::string> const kept = sent.flags_at_first_start(id))
    {
      upload_flags_at_start[id] = *kept;
      continue;
    }
    char const* const known = database->exists_header(id, "#old-server-flags") ? "#old-server-flags" : "#flags";
    upload_flags_at_start[id] = flags_without_recent(header_value_or(database->get_header_string(id, known), ""));
    first[id] = upload_flags_at_start[id];
  }
  // On the disk before the store can save a change of the user's made in
  // this run: a later start that read the changed flags as these would take
  // the change for what the server holds.
  if(!first.empty())
    sent.note_first_start(first).wait();
}

std::shared_ptr<marked_deletions_t> const& imap_account_t::marked_deletions()
{
  KS_MAIN_THREAD_ONLY();
  if(!deletions_marked)
  {
    std::string const file = database && !database->root_path.empty()
      ? path::join(database->root_path, get_account_folder() + "/Deletions Marked.txt")
      : std::string();
    deletions_marked = std::make_shared<marked_deletions_t>(file);
  }
  return deletions_marked;
}

std::shared_ptr<lifted_marks_t> const& imap_account_t::lifted_marks()
{
  KS_MAIN_THREAD_ONLY();
  if(!marks_lifted)
  {
    std::string const file = database && !database->root_path.empty()
      ? path::join(database->root_path, get_account_folder() + "/Deletion Marks Lifted.txt")
      : std::string();
    marks_lifted = std::make_shared<lifted_marks_t>(file);
  }
  return marks_lifted;
}

bool imap_account_t::deletion_may_have_marked(std::int32_t id, std::uint32_t uid)
{
  return marked_deletions()->contains({ id, uid });
}

void imap_account_t::settle_marked_deletions()
{
  KS_MAIN_THREAD_ONLY();
  if(!database || !database->msgs || !database->deleted_msgs)
    return;
  // Still waiting: the message keeps the copy, at its place ("#uid") while
  // its deletion stands, or as the old copy of its move ("#old-uid").
  auto const current = [&](marked_deletions_t::copy_t const& copy) {
    return database->exists_header(copy.first, "#imap-expunge")
      && stored_uid(database->get_header_string(copy.first, "#uid")) == copy.second;
  };
  auto const old = [&](marked_deletions_t::copy_t const& copy) {
    return stored_uid(database->get_header_string(copy.first, "#old-uid")) == copy.second;
  };
  auto const waiting = [&](marked_deletions_t::copy_t const& copy) {
    return database->msgs->contains(copy.first) && !database->deleted_msgs->contains(copy.first)
      && (current(copy) || old(copy));
  };
  std::vector<marked_deletions_t::copy_t> const pending = marked_deletions()->settle(waiting);
  if(pending.empty())
    return;
  database::coalesce_t const scope(*database, "settle_marked_deletions");
  for(marked_deletions_t::copy_t const& copy : pending)
  {
    if(current(copy))
      deletion_marks::marked_copy(*database, copy.first);
    if(old(copy))
      deletion_marks::marked_old_copy(*database, copy.first);
  }
}

std::vector<std::int32_t> imap_account_t::recorded_uploads_with_message_id(body_part_t const& body)
{
  std::set<std::int32_t> const& recorded = sent_uploads().ids();
  std::string const value = header_value_or(body.get_header("message-id", ""), "");
  std::string const key = resync::message_id_key(value);
  header_oracle_t* const column = database->oracle_manager.oracle_for_field_string("message-id");
  if(key.empty() || !column->finds_ids_by_value())
    return std::vector<std::int32_t>(recorded.begin(), recorded.end());
  // The stored message's Message-ID is compared trimmed: a copy with the
  // same text holds the same value, and the trimmed one finds the rest.
  std::set<std::int32_t> found;
  for(std::string const& text : { value, key })
  {
    column->get_unsorted_msg_ids_for_value(text, [&](std::int32_t id) {
      if(recorded.contains(id))
        found.insert(id);
    });
  }
  return std::vector<std::int32_t>(found.begin(), found.end());
}

bool imap_account_t::adopt_uploaded_copy(std::string const& url, std::uint32_t uid, body_part_t const& body,
  std::optional<std::string> const& server_flags_reported)
{
  if(!database || !uid_values || sent_uploads().ids().empty())
    return false;
  // Without a Message-ID the whole text alone tells the copy: the server
  // then names no UID for the upload, and a copy not taken for the message
  // would leave it to go up again, and again.
  std::string const message_id = resync::message_id_key(header_value_or(body.get_header("message-id", ""), ""));
  std::string_view const server_text = resync::raw_text(body);
  if(server_text.empty())
    return false;
  auto const flag_set = [](std::string const& flags) {
    std::vector<std::string> words = text::split(flags_without_recent(flags), " ");
    return case_insensitive_set_t(words.begin(), words.end());
  };
  std::optional<case_insensitive_set_t> const reported =
    server_flags_reported ? std::optional(flag_set(*server_flags_reported)) : std::nullopt;
  std::int32_t chosen = 0;
  // How surely the chosen one is the copy: the first of any (1), one moved
  // here with the flags the copy came with (2), one uploaded from here with
  // them (3). A move's copy has the flags its old copy had on the server,
  // which another client may have changed since the store read them: two
  // messages with the same flags here, a copy uploaded and the original
  // moved after it, would otherwise both match the upload's copy.
  int certainty = 0;
  std::string const server = get_server_name();
  for(std::int32_t const id : recorded_uploads_with_message_id(body))
  {
    if(!database->msgs->contains(id) || database->get_header_string(id, "#source") != url
      || stored_uid(database->get_header_string(id, "#uid")) != 0
      || resync::message_id_key(header_value_or(database->get_header_string(id, "message-id"), "")) != message_id)
      continue;
    std::shared_ptr<body_part_t> const local = database->body_part_ptr_for_msg(id, false);
    if(!local || !resync::same_message(server_text, resync::raw_text(*local)))
      continue;
    // Of several, the first unless another has the flags the copy came
    // with (each upload carried its message's own).
    bool const same_flags =
      reported && *reported == flag_set(header_value_or(database->get_header_string(id, "#flags"), ""));
    bool const moved = database->get_header_string(id, "#old-source.server") == server;
    int const sureness = !same_flags ? 1 : moved ? 2 : 3;
    if(sureness > certainty)
    {
      chosen = id;
      certainty = sureness;
    }
    if(certainty == 3 || !reported)
      break;
  }
  if(chosen == 0)
    return false;
  std::int32_t const id = chosen;
  database->set_header(id, "#uid", std::to_string(uid));
  uid_values->update_message_location(uploaded_copy_found_kind, id, std::string(), 0, url, 1, uid, true);
  // The server holds the flags the upload sent; local ones set since then
  // are stored there later.
  std::string const server_flags = header_value_or(body.get_header("#flags", ""), "");
  if(auto const start = upload_flags_at_start.find(id); start != upload_flags_at_start.end())
  {
    take_flags_of_earlier_upload(id, start->second);
    upload_flags_at_start.erase(start);
  }
  else if(server_flags != header_value_or(database->get_header_string(id, "#flags"), ""))
    database->set_header(id, "#server-flags", server_flags);
  sent_uploads().answered(id);
  copies_sought_by_text.erase(id);
  database->add_event(id, "Found its upload on the server");
  std::fprintf(stderr, "Note: Message %u of %s is the upload of message %d, not a new one.\n", uid, url.c_str(),
    int(id));
  return true;
}

void imap_account_t::take_flags_of_earlier_upload(std::int32_t id, std::string const& at_start)
{
  // A change the user made before the move (or since the start, while the
  // store still had the old copy) is known against the old copy's flags,
  // as they are now or, once that copy was found gone, as the store opened
  // with them; without such a change the store's flags as it opened are no
  // change of the user's. The flags the server reports for the copy are
  // merged against this.
  std::string const known = database->exists_header(id, "#old-server-flags")
    ? header_value_or(database->get_header_string(id, "#old-server-flags"), "")
    : at_start;
  database->set_header(id, "#server-flags", flags_without_recent(known));
}

void imap_account_t::withdraw_open_upload(std::int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(database && !upload_settled(id) && sent_uploads().contains(id))
    sent_uploads().withdraw(id);
}

bool imap_account_t::drop_withdrawn_upload(std::string const& path, std::string const& url, std::uint32_t uid,
  body_part_t const& body)
{
  KS_MAIN_THREAD_ONLY();
  if(!database || !uid_values || sent_uploads().ids().empty() || !mailbox_object(path))
    return false;
  std::string const message_id = resync::message_id_key(header_value_or(body.get_header("message-id", ""), ""));
  if(message_id.empty())
    return false; // a size alone says too little
  std::string_view const server_text = resync::raw_text(body);
  sent_uploads_t& sent = sent_uploads();
  std::string const server = get_server_name();
  for(std::int32_t const id : recorded_uploads_with_message_id(body))
  {
    // Only an upload whose answer never came, of a message now on another
    // server: an APPEND leaves the original where it was, and the message
    // went back there (or on elsewhere) with its text. A move within this
    // server may have taken the original itself, which is never a stray.
    if(!(sent.withdrawn(id) || sent.contains(id)) || !database->msgs->contains(id) || database->deleted_msgs->contains(id)
      || database->get_header_string(id, "#source.server") == server
      || resync::message_id_key(header_value_or(database->get_header_string(id, "message-id"), "")) != message_id)
      continue;
    std::shared_ptr<body_part_t> const local = database->body_part_ptr_for_msg(id, false);
    if(!local || !resync::same_message(server_text, resync::raw_text(*local)))
      continue;
    // Our upload's copy, left behind when the message went back: the
    // message lives on where it is, and this copy leaves the server.
    delete_uid_in_mailbox(path, uid);
    database->add_event(id, "Its withdrawn upload's copy left the server");
    std::fprintf(stderr, "Note: Message %u of %s is the upload of message %d, which went back before its answer; it is "
                         "deleted.\n", uid, url.c_str(), int(id));
    return true;
  }
  return false;
}

void imap_account_t::withdraw_open_move(std::int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(!database || upload_settled(id) || !sent_uploads().contains(id))
    return;
  moves_withdrawn.try_emplace(id);
  // Saved with the move back itself: a process ended after that save and
  // before the copy was met looks for it again.
  if(database->get_header_string(id, withdrawn_move_mark) != "yes")
    database->set_header(id, withdrawn_move_mark, "yes");
}

void imap_account_t::load_withdrawn_moves()
{
  KS_MAIN_THREAD_ONLY();
  if(!database || !database->msgs || !database->deleted_msgs)
    return;
  std::vector<std::int32_t> const marked =
    database->oracle_manager.oracle_for_persistent_header(withdrawn_move_mark)->get_unsorted_msg_ids_for_value("yes");
  for(std::int32_t const id : marked)
  {
    if(database->msgs->contains(id) && !database->deleted_msgs->contains(id))
      moves_withdrawn[id] = withdrawn_move_t();
  }
}

void imap_account_t::settle_withdrawn_move(std::int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  moves_withdrawn.erase(id);
  if(database && database->exists_header(id, withdrawn_move_mark))
    database->clear_header(id, withdrawn_move_mark);
}

void imap_account_t::note_mailbox_listed(std::string const& path)
{
  KS_MAIN_THREAD_ONLY();
  for(auto& [id, sought] : copies_sought_by_text)
    if(sought.path == path)
      sought.listed = true;
  for(auto& [id, move] : moves_withdrawn)
    move.listed.insert(path);
}

void imap_account_t::note_mailbox_read(std::string const& path)
{
  KS_MAIN_THREAD_ONLY();
  if(moves_withdrawn.empty() && copies_sought_by_text.empty())
    return;
  imap_mailbox_t const* const mailbox = mailbox_object(path);
  if(!mailbox || !mailbox->uids_to_fetch.empty())
    return;
  give_up_copies_sought(path);
  if(moves_withdrawn.empty())
    return;
  for(auto& [id, move] : moves_withdrawn)
  {
    if(move.listed.contains(path))
      move.read.insert(path);
  }
  // Every mailbox that holds messages, read since: the move made no copy.
  std::vector<std::string> mailboxes;
  if(plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes"))
  {
    for(auto const& [name, entry] : *all)
    {
      imap_mailbox_t const* const known = mailbox_object(name);
      std::string const flags = known ? known->get_mailbox_flags() : std::string("virtual");
      if(flags.find("noselect") == std::string::npos && flags.find("virtual") == std::string::npos)
        mailboxes.push_back(name);
    }
  }
  std::vector<std::int32_t> done;
  for(auto const& [id, move] : moves_withdrawn)
  {
    std::set<std::string> const& read = move.read;
    if(std::all_of(mailboxes.begin(), mailboxes.end(), [&](std::string const& name) { return read.contains(name); }))
      done.push_back(id);
  }
  if(done.empty())
    return;
  database::coalesce_t const scope(*database, "note_mailbox_read");
  for(std::int32_t const id : done)
  {
    std::fprintf(stderr, "Note: No copy of the move of message %d, which went elsewhere before its answer, was found; "
                         "none is looked for any more.\n", int(id));
    settle_withdrawn_move(id);
  }
}

bool imap_account_t::adopt_withdrawn_move(std::string const& url, std::uint32_t uid, body_part_t const& body)
{
  KS_MAIN_THREAD_ONLY();
  if(!database || !uid_values || moves_withdrawn.empty())
    return false;
  std::string const message_id = resync::message_id_key(header_value_or(body.get_header("message-id", ""), ""));
  if(message_id.empty())
    return false; // a size alone says too little
  std::string_view const server_text = resync::raw_text(body);
  for(auto it = moves_withdrawn.begin(); it != moves_withdrawn.end(); ++it)
  {
    std::int32_t const id = it->first;
    // Only a copy outside the message's mailbox, of a message with no new
    // text to upload.
    if(!database->msgs->contains(id) || database->deleted_msgs->contains(id)
      || database->get_header_string(id, "#source") == url || database->get_header_string(id, "#uid") == "*"
      || resync::message_id_key(header_value_or(database->get_header_string(id, "message-id"), "")) != message_id)
      continue;
    std::shared_ptr<body_part_t> const local = database->body_part_ptr_for_msg(id, false);
    if(!local || !resync::same_message(server_text, resync::raw_text(*local)))
      continue;
    if(database->exists_header(id, "#old-uid"))
    {
      // The message still has the old copy its move left: moved on from
      // there, or moved back before that copy was found gone. This copy
      // takes its place, and that one goes: a COPY left it beside this one,
      // and a MOVE took it (its deletion finds nothing), so the server keeps
      // the message here either way until it has its copy where it lies.
      std::string const old_path = database->get_header_string(id, "#old-source.path");
      std::uint32_t const old_uid = stored_uid(database->get_header_string(id, "#old-uid"));
      if(database->get_header_string(id, "#old-source.server") != get_server_name() || !has_header_value(old_path)
        || old_uid == 0 || !mailbox_object(old_path))
        continue;
      std::string const old_source = database->get_header_string(id, "#old-source");
      uid_values->update_message_location(withdrawn_move_found_kind, id, old_source, 0, std::string(), 0, old_uid, true);
      delete_uid_in_mailbox(old_path, old_uid);
      if(database->exists_header(id, "#old-source-stale"))
        database->clear_header(id, "#old-source-stale");
      std::fprintf(stderr, "Note: Message %u of %s is the copy of message %d, whose move went elsewhere before its "
                           "answer, and takes the place of its old copy %u of %s, which is deleted.\n", uid, url.c_str(),
        int(id), old_uid, old_source.c_str());
    }
    // Its old copy, as if it had been moved from there: the planner deletes
    // it once the message has its copy where it lies (at once after a COPY,
    // which left the original there), or moves it there first when a MOVE
    // took the original. Deleted here before that, the server could be left
    // without the message.
    database->set_header(id, "#old-source", url);
    database->set_header(id, "#old-uid", std::to_string(uid));
    uid_values->update_message_location(withdrawn_move_found_kind, id, url, 1, std::string(), 0, uid, true);
    // Flags set here since the move went out are stored on the copy the
    // message keeps, should this one be moved there.
    std::string const server_flags = flags_without_recent(header_value_or(body.get_header("#flags", ""), ""));
    if(database->exists_header(id, "#old-server-flags"))
      database->clear_header(id, "#old-server-flags");
    if(server_flags != flags_without_recent(header_value_or(database->get_header_string(id, "#flags"), "")))
      database->set_header(id, "#old-server-flags", server_flags);
    database->add_event(id, "Found the copy of its move taken back");
    std::fprintf(stderr, "Note: Message %u of %s is the copy of message %d, whose move went elsewhere before its "
                         "answer; it is taken for its old copy.\n", uid, url.c_str(), int(id));
    settle_withdrawn_move(id); // one copy per move: another is not ours to take
    return true;
  }
  return false;
}

void imap_account_t::leave_out_of_upload(std::int32_t id, std::string const& destination)
{
  // Marked as refused, it leaves the candidates: planning it again would
  // only fail again. The message itself stays as it is.
  std::fprintf(stderr,
    "Error: Trying to add dummy message to a mailbox (message never fetched or disappeared on disk). Mailbox: '%s' "
    "(message %d is left out)\n",
    destination.c_str(), int(id));
  database->add_event(id, "Left out of upload: no usable source");
  database->set_header(id, "#imap-protocol-error", "The message has no text of its own that could be uploaded.");
}

void imap_account_t::delete_messages(std::string const& mailbox, id_set_t const& batch,
  std::vector<std::uint32_t> const& uids, bool current)
{
  KS_MAIN_THREAD_ONLY();
  auto action = std::make_shared<imap_action_t>(action_kind::delete_messages, mailbox);
  action->message_ids.assign(batch.begin(), batch.end());
  for(std::int32_t const id : batch)
    action->message_id_headers.push_back(database->get_header_string(id, "message-id"));
  action->uid_sizes = uids_with_imap_sizes(batch, uids, current);
  action->current_location = current;
  // On the disk before the STORE marks anything: a process killed before
  // the expunge leaves marks that the next start must know for its own.
  std::vector<marked_deletions_t::copy_t> copies;
  for(std::size_t i = 0; i < action->message_ids.size() && i < action->uid_sizes.size(); ++i)
    copies.emplace_back(action->message_ids[i], action->uid_sizes[i].first);
  action->before_marking = [record = marked_deletions(), copies = std::move(copies)] { return record->record(copies); };
  // Other clients' marks an EXPUNGE without UIDPLUS must spare come off
  // for it: a process killed before they are back leaves them off.
  action->before_unmarking = [record = lifted_marks(), mailbox](std::uint32_t uidvalidity,
                               std::vector<std::uint32_t> const& uids) {
    return record->record(mailbox, uidvalidity, uids);
  };
  action->after_remarking = [record = lifted_marks(), mailbox](std::uint32_t uidvalidity,
                              std::vector<std::uint32_t> const& uids) { record->forget(mailbox, uidvalidity, uids); };
  action->left_unmarked = [record = lifted_marks(), mailbox](std::uint32_t uidvalidity,
                             std::vector<std::uint32_t> const& uids) { record->left(mailbox, uidvalidity, uids); };
  set_action(mailbox, std::move(action));
}

void imap_account_t::delete_current_messages(id_set_t& batch)
{
  KS_MAIN_THREAD_ONLY();
  reduce_set(batch);
  delete_messages(database->get_header_string(*batch.begin(), "#source.path"), batch, uids_of(batch, "#uid"), true);
}

void imap_account_t::delete_old_messages(id_set_t& batch)
{
  KS_MAIN_THREAD_ONLY();
  reduce_set(batch);
  delete_messages(database->get_header_string(*batch.begin(), "#old-source.path"), batch, uids_of(batch, "#old-uid"),
    false);
}

void imap_account_t::verify_messages(id_set_t const& batch)
{
  KS_MAIN_THREAD_ONLY();
  std::string const key = database->get_header_string(*batch.begin(), "#source.path");
  std::vector<std::uint32_t> const uids = uids_of(batch, "#uid");
  for(std::int32_t const id : batch)
    database->add_event(id, "Verify on server");
  auto action = std::make_shared<imap_action_t>(action_kind::fetch_bodies, key,
    std::set<std::uint32_t>(uids.begin(), uids.end()));
  action->message_ids.assign(batch.begin(), batch.end());
  set_action(key, std::move(action));
}

} // namespace ks
