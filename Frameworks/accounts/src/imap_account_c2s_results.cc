// Completing what the account asked the server to do with messages:
// uploads get their new UIDs, copies and moves land in their destination
// or are undone, deleted server copies leave the store and the UID map, and
// pending deletions leave the destination's list. A message whose server
// copy cannot be matched is handled alone; only a result that makes no
// sense as a whole (COPYUID lists of different lengths, an APPEND without
// any UID) takes the destination to "failed".
#include "imap_account.h"
#include <platform/main_thread.h>
#include "imap_failure.h"

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/imap_mailbox.h>
#include <accounts/imap_resync_matches.h>
#include <accounts/imap_sent_uploads.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/connection_result.h>
#include <network/smtp_message.h>
#include <platform/alert.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/placeholder_marker.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace ks {

// A body the upload can never send: none at all, a placeholder for a
// message the server could not deliver, or one without stored text. The
// bodies given here are the upload's private copies, which carry the mark
// of a placeholder header their sender wrote.
bool unusable_for_upload(std::shared_ptr<body_part_t> const& body)
{
  if(!body)
    return true;
  if(placeholder::is_placeholder_tree(*body))
    return true;
  return !outgoing::stored_text(*body);
}

namespace {

// Trace labels of the UID-map updates made here.
constexpr uid::kind_t cancelled_copy_kind = 3;
constexpr uid::kind_t received_uid_kind = 2;
constexpr uid::kind_t moved_back_kind = 9;
constexpr uid::kind_t deleted_current_kind = 15;
constexpr uid::kind_t deleted_old_kind = 4;

std::uint32_t leading_decimal_uid(std::string const& text)
{
  return std::uint32_t(std::strtoul(text.c_str(), nullptr, 10));
}

// The store id of message `index` of an upload: the appended body knows it.
std::int32_t uploaded_id(imap_action_t const& action, std::size_t index)
{
  if(index < action.messages_to_append.size() && action.messages_to_append[index]
    && action.messages_to_append[index]->unique_id > 0)
    return action.messages_to_append[index]->unique_id;
  return index < action.message_ids.size() ? action.message_ids[index] : -1;
}

std::shared_ptr<body_part_t> appended_body(imap_action_t const& action, std::int32_t id)
{
  for(auto const& body : action.messages_to_append)
    if(body && body->unique_id == id)
      return body;
  return nullptr;
}

std::string joined_flags_without_recent(database_t& database, std::int32_t id)
{
  std::string joined;
  for(std::string const& flag : database.get_flags(id, false))
  {
    if(text::ascii_iequals(flag, "\\Recent"))
      continue;
    joined += joined.empty() ? flag : " " + flag;
  }
  return joined;
}

template <typename T>
void keep_from(std::vector<T>& values, std::size_t first, std::size_t count)
{
  if(values.size() == count)
    values.erase(values.begin(), values.begin() + std::ptrdiff_t(first));
}

template <typename T>
void drop_at(std::vector<T>& values, std::size_t index, std::size_t count)
{
  if(values.size() == count)
    values.erase(values.begin() + std::ptrdiff_t(index));
}

} // namespace

bool imap_account_t::apply_client_to_server_result(imap_action_t const& action, imap_result_t const& result)
{
  KS_MAIN_THREAD_ONLY();
  if(!database || !uid_values)
    return true;
  switch(action.kind)
  {
    case action_kind::append_messages:
    case action_kind::copy_messages: return apply_upload_or_copy(action, result);
    case action_kind::delete_messages: apply_message_deletions(action); return true;
    case action_kind::expunge_uids:
    {
      std::set<std::uint32_t> expunging = uids_to_expunge(action.mailbox_name);
      for(auto const& [uid, size] : action.uid_sizes)
        expunging.erase(uid);
      set_uids_to_expunge(action.mailbox_name, expunging);
      return true;
    }
    default: return true;
  }
}

std::string imap_account_t::without_refused_keywords(std::string const& flags, std::string const& mailbox) const
{
  plist::dictionary_t const* entry = find_mailbox_dict(mailbox);
  if(!entry)
    return flags;
  case_insensitive_set_t const refused = set_of_case_insensitive_strings(string_entry(*entry, "refused_keywords"));
  if(refused.empty())
    return flags;
  std::string kept;
  for(std::string const& flag : text::split(flags, " "))
  {
    if(!flag.empty() && !refused.contains(flag))
      kept += kept.empty() ? flag : " " + flag;
  }
  return kept;
}

bool imap_account_t::refused_elsewhere(std::string const& keyword, std::string const& mailbox) const
{
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all)
    return false;
  for(auto const& [name, value] : *all)
  {
    plist::dictionary_t const* entry = name == mailbox ? nullptr : std::get_if<plist::dictionary_t>(&value);
    if(entry && set_of_case_insensitive_strings(string_entry(*entry, "refused_keywords")).contains(keyword))
      return true;
  }
  return false;
}

void imap_account_t::learn_refused_keywords(imap_action_t const& action, imap_result_t const& result)
{
  KS_MAIN_THREAD_ONLY();
  if(result.refused_keywords.empty() || action.mailbox_name.empty())
    return;
  // A mailbox known only as a parent, or made for this upload, has no entry
  // yet: it gets one, or the refusal would be met again at every upload and
  // the next synchronisation would take the tags off the messages here.
  plist::dictionary_t* entry =
    mailbox_object(action.mailbox_name) ? get_mailbox_dict(action.mailbox_name, true) : nullptr;
  if(!entry)
    return;
  case_insensitive_set_t known = set_of_case_insensitive_strings(string_entry(*entry, "refused_keywords"));
  std::vector<std::string> learnt;
  for(std::string const& keyword : result.refused_keywords)
  {
    if(known.insert(keyword).second && !refused_elsewhere(keyword, action.mailbox_name))
      learnt.push_back(keyword);
  }
  if(string_entry(*entry, "refused_keywords") != text::join(known, " "))
  {
    (*entry)["refused_keywords"] = text::join(known, " ");
    mark_changed();
  }
  if(learnt.empty())
    return;
  std::string const list = text::join(learnt, "”, “");
  std::fprintf(stderr, "Note: The mailbox “%s” refuses the keyword%s “%s”; the tags stay on the messages here\n",
    action.mailbox_name.c_str(), learnt.size() == 1 ? "" : "s", list.c_str());
  vez::alert::request_t request;
  request.level = vez::alert::level_t::note;
  request.header = text::format("IMAP problem for “%s” account", get_name().c_str());
  request.message = text::format("The server does not keep the keyword%s “%s” in the mailbox “%s”. The other flag "
                                 "changes and uploads went through; the tag%s stay%s on the messages in Kestrion only.",
    learnt.size() == 1 ? "" : "s", list.c_str(), action.mailbox_name.c_str(), learnt.size() == 1 ? "" : "s",
    learnt.size() == 1 ? "s" : "");
  request.buttons = { "OK" };
  request.timeout = alert_timeout;
  // Told in the middle of the account's results: the rest of them, and every
  // other account's work, go on while it is up.
  request.waits_for_answer = false;
  vez::alert::show(request);
}

bool imap_account_t::apply_upload_or_copy(imap_action_t const& action, imap_result_t const& result)
{
  bool const copy = action.kind == action_kind::copy_messages;
  std::string const destination = copy ? action.destination_mailbox : action.mailbox_name;
  std::map<std::int32_t, std::uint32_t> new_uids;
  if(copy)
  {
    if(result.source_uids.size() != result.destination_uids.size())
    {
      std::fprintf(stderr, "IMAP mailbox problem (%s): Mismatch in number of UIDs reported by COPY command\n",
        destination.c_str());
      set_state(destination, "failed");
      return false;
    }
    std::map<std::uint32_t, std::uint32_t> copied;
    for(std::size_t i = 0; i < result.source_uids.size(); ++i)
      copied.emplace(result.source_uids[i], result.destination_uids[i]);
    for(std::size_t i = 0; i < action.message_ids.size(); ++i)
    {
      std::int32_t const id = action.message_ids[i];
      std::uint32_t const source_uid = i < action.uid_sizes.size() ? action.uid_sizes[i].first : 0;
      if(auto const found = copied.find(source_uid); found != copied.end())
        new_uids[id] = found->second;
      else
        cancel_failed_copy(id, destination);
    }
  }
  else
  {
    if(result.destination_uids.empty())
    {
      std::fprintf(stderr, "IMAP mailbox problem (%s): No UIDs reported after APPEND command\n", destination.c_str());
      set_state(destination, "failed");
      return false;
    }
    std::size_t const count = std::max(action.messages_to_append.size(), action.message_ids.size());
    std::size_t const mapped = std::min(count, result.destination_uids.size());
    for(std::size_t i = 0; i < mapped; ++i)
      if(std::int32_t const id = uploaded_id(action, i); id > 0)
        new_uids[id] = result.destination_uids[i];
    if(mapped < count)
      std::fprintf(stderr, "Warning: Only %zu out of %zu messages successfully uploaded to '%s'.\n", mapped, count,
        destination.c_str());
  }
  if(new_uids.empty())
    return true;

  std::string const url = mailbox_url(destination);
  uid_values->set_primary_value(url);
  bool resynchronize = false;
  for(auto const& [id, uid] : new_uids)
    resynchronize |= apply_new_uid(action, result, destination, url, id, uid);
  // Asked for once the connection is handed back: a destination that is
  // the connection's own key would not be queued while it runs.
  if(resynchronize)
    destinations_to_resynchronize.insert(destination);
  return true;
}

void imap_account_t::cancel_failed_copy(std::int32_t id, std::string const& destination)
{
  std::fprintf(stderr, "Warning: Cancelling failed copy operation for msg %d to %s.\n", int(id), destination.c_str());
  if(!database->exists_header(id, "#old-uid"))
    return;
  std::string const old_source = database->get_header_string(id, "#old-source");
  std::string const old_uid = database->get_header_string(id, "#old-uid");
  database::coalesce_t const scope(*database, "handle_data", 0);
  database->clear_header(id, "#old-source");
  database->clear_header(id, "#old-uid");
  uid_values->update_message_location(cancelled_copy_kind, id, old_source, 0, std::string(), 0,
    leading_decimal_uid(old_uid), true);
  uid_values->verify_values(old_source);
  for(char const* field : { "#old-source-stale", "#old-server-flags" })
    if(database->exists_header(id, field))
      database->clear_header(id, field);
}

bool imap_account_t::still_wants_server_copy(imap_action_t const& action, std::string const& url, std::int32_t id)
{
  if(database->get_header_string(id, "#source") != url || database->get_header_string(id, "#uid") == "*")
    return false;
  if(action.kind == action_kind::copy_messages)
    return !database->exists_header(id, "#old-source-stale");
  std::shared_ptr<body_part_t> const body = appended_body(action, id);
  std::string const sent_edition = body ? body->get_header("#draft-edition", no_header_value) : no_header_value;
  // A draft edited again while its upload ran: the server holds an outdated edition.
  return !has_header_value(sent_edition) || sent_edition.empty()
    || sent_edition == database->get_header_string(id, "#draft-edition");
}

void imap_account_t::give_up_server_copy(std::string const& destination, std::uint32_t uid)
{
  if(uid == 0)
    return;
  if(mailbox_object(destination))
  {
    delete_uid_in_mailbox(destination, uid);
    return;
  }
  // Without a mailbox object there is no list to delete it from: the copy
  // stays on the server, where the next synchronisation brings it in.
  std::fprintf(stderr, "Warning: Unwanted copy (UID %u) left in mailbox '%s', which is no longer known.\n", uid,
    destination.c_str());
}

bool imap_account_t::apply_new_uid(imap_action_t const& action, imap_result_t const& result,
  std::string const& destination, std::string const& url, std::int32_t id, std::uint32_t uid)
{
  bool const copy = action.kind == action_kind::copy_messages;
  if(uid != 0 && uid_values->contains(uid) && uid_values->msg_id_for_uid(uid) != id
    && std::find(result.earlier_uploads_found.begin(), result.earlier_uploads_found.end(), uid)
      != result.earlier_uploads_found.end())
  {
    // The look for the copy a killed run may have made met another
    // message's copy with the same text, which reached the destination
    // after this upload was planned (the original moved there meanwhile):
    // not this message's, nor a copy the server had of it. The message goes
    // up again, its own earlier copy still looked for; that UID is known at
    // the destination by then and left out.
    database->add_event(id, "Its look for an earlier upload met another message's copy");
    std::fprintf(stderr, "Note: UID %u of %s, found for the earlier upload of message %d, is message %d; it goes again.\n",
      uid, destination.c_str(), int(id), int(uid_values->msg_id_for_uid(uid)));
    return false;
  }
  // The answer names the upload's copy: the upload's open question is
  // settled, whether the message still wants the copy or not.
  if(uid != 0)
    sent_uploads().answered(id);
  if(!still_wants_server_copy(action, url, id))
  {
    give_up_server_copy(destination, uid);
    return false;
  }
  if(uid != 0 && uid_values->contains(uid) && uid_values->msg_id_for_uid(uid) == id)
  {
    // Its own server copy, found again by an upload that came back for it:
    // the message is that copy, and stays.
    database->add_event(id, "Upload found its own copy");
    return false;
  }
  if(uid == 0 || uid_values->contains(uid))
  {
    if(uid != 0)
    {
      std::fprintf(stderr, "Warning: UID %u already exists in the destination mailbox (%s) as message %d\n", uid,
        destination.c_str(), int(uid_values->msg_id_for_uid(uid)));
      database->add_event(id, "Exists on server (Gmail?)");
    }
    else
    {
      std::fprintf(stderr, "Warning: Message %d copied/added, but destination UID unknown. Resynchronizing destination.\n",
        int(id));
      database->add_event(id, "Unable to obtain UID at destination.");
    }
    if(uid == 0 && copy && database->exists_header(id, "#old-uid") && seeks_copy_by_text(id, destination))
      return true;
    if(database->exists_header(id, "#old-uid"))
      move_back_to_old_location(id);
    else if(uid != 0)
      database->delete_messages_with_delay(id_set_t({ id }));
    // With the UID unknown the message stays as it is, without "#uid": the
    // server copy is not confirmed until the destination is read again, and
    // an upload that comes back for it looks for its Message-ID first.
    return uid == 0;
  }
  if(database->exists_header(id, "#uid"))
  {
    give_up_server_copy(destination, uid);
    return false;
  }
  database->set_header(id, "#uid", std::to_string(uid));
  uid_values->update_message_location(received_uid_kind, id, std::string(), 0, url, 1, uid, true);
  uid_values->verify_values(url);
  database->add_event(id, "Received UID");
  if(copy)
  {
    // The old copy's known server state travels with the move;
    // "#old-server-flags" stays until the old copy is gone. Keywords the
    // old mailbox refused are not on the new copy: known as absent there,
    // they are offered to the new mailbox, and the next synchronisation
    // keeps them here instead of taking the server's word for them.
    bool const known = database->exists_header(id, "#old-server-flags");
    std::string const flags =
      known ? database->get_header_string(id, "#old-server-flags") : joined_flags_without_recent(*database, id);
    std::string const offered = without_refused_keywords(flags, action.mailbox_name);
    if(known || offered != flags)
      database->set_header(id, "#server-flags", offered);
    return false;
  }
  std::shared_ptr<body_part_t> const body = appended_body(action, id);
  if(!body)
    return false;
  // A body sent without "#flags" reached the server without flags.
  std::string sent_flags = body->get_header("#flags", no_header_value);
  if(!has_header_value(sent_flags))
    sent_flags.clear();
  // Keywords the upload could not store yet are not on the server.
  if(auto const unstored = result.unstored_keywords.find(uid); unstored != result.unstored_keywords.end())
  {
    std::string on_server;
    for(std::string const& flag : text::split(sent_flags, " "))
      if(!flag.empty() && !unstored->second.contains(flag))
        on_server += on_server.empty() ? flag : " " + flag;
    sent_flags = on_server;
  }
  std::string const local_flags = database->get_header_string(id, "#flags");
  bool const local_differs = local_flags != sent_flags
    && (!database->exists_header(id, "#flags") || joined_flags_without_recent(*database, id) != sent_flags);
  // The server got flags that are no longer the local ones: the difference
  // is stored there later.
  if(local_differs)
    database->set_header(id, "#server-flags", sent_flags);
  return false;
}

bool imap_account_t::seeks_copy_by_text(std::int32_t id, std::string const& destination)
{
  // With a Message-ID the search had what to look for and found nothing:
  // reading the destination again would find nothing either. A copy not
  // recorded as an upload is not looked for among the fetched messages.
  if(!resync::message_id_key(header_value_or(database->get_header_string(id, "message-id"), "")).empty()
    || !sent_uploads().contains(id))
    return false;
  copies_sought_by_text[id] = copy_sought_t{ destination, false };
  database->add_event(id, "Copied; its copy is looked for by its text");
  std::fprintf(stderr, "Note: Message %d, which has no Message-ID, was copied; its copy is looked for by its text.\n",
    int(id));
  return true;
}

void imap_account_t::give_up_copies_sought(std::string const& path)
{
  std::vector<std::int32_t> unmet;
  for(auto const& [id, sought] : copies_sought_by_text)
    if(sought.path == path && sought.listed)
      unmet.push_back(id);
  for(std::int32_t const id : unmet)
  {
    copies_sought_by_text.erase(id);
    // Moved on by the user meanwhile, it goes there from its old copy.
    if(!database->msgs->contains(id) || database->exists_header(id, "#uid") || !database->exists_header(id, "#old-uid")
      || database->get_header_string(id, "#source.path") != path)
      continue;
    std::fprintf(stderr, "Warning: The copy of message %d was not found in '%s' by its text; the message goes back.\n",
      int(id), path.c_str());
    move_back_to_old_location(id);
  }
}

void imap_account_t::move_back_to_old_location(std::int32_t id)
{
  std::string const old_source = database->get_header_string(id, "#old-source");
  std::string const old_uid = database->get_header_string(id, "#old-uid");
  std::uint32_t const uid = leading_decimal_uid(old_uid);
  if(uid == 0)
  {
    // No UID to put it back under: it stays where it is, without "#uid".
    std::fprintf(stderr, "Warning: Message %d has no usable old UID ('%s'); it stays where it is.\n", int(id),
      old_uid.c_str());
    return;
  }
  {
    database::coalesce_t const scope(*database, "handle_data", 0);
    database->clear_header(id, "#old-source");
    database->clear_header(id, "#old-uid");
    database->set_source(id, old_source);
    database->set_header(id, "#uid", old_uid);
    uid_values->update_message_location(moved_back_kind, id, old_source, 0, old_source, 1, uid, true);
    if(database->exists_header(id, "#old-server-flags"))
    {
      database->set_header(id, "#server-flags", database->get_header_string(id, "#old-server-flags"));
      database->clear_header(id, "#old-server-flags");
    }
    database->set_header(id, "#imap-expunge", "yes");
  }
  uid_values->verify_values(old_source);
}

void imap_account_t::apply_message_deletions(imap_action_t const& action)
{
  std::string const url = mailbox_url(action.mailbox_name);
  uid_values->set_primary_value(url);
  std::vector<std::int32_t> doomed;
  {
    database::coalesce_t const scope(*database, "handle_data", 0);
    for(auto const& [uid, size] : action.uid_sizes)
    {
      if(!uid_values->contains(uid))
        continue;
      std::int32_t const id = uid_values->msg_id_for_uid(uid);
      if(action.current_location)
      {
        if(database->get_header_string(id, "#source") != url)
          continue;
        uid_values->update_message_location(deleted_current_kind, id, std::string(), 0, url, 0, uid, true);
        if(database->exists_header(id, "#imap-expunge"))
          doomed.push_back(id);
        else
          keep_after_withdrawn_deletion(id);
        continue;
      }
      std::string const old_uid = database->get_header_string(id, "#old-uid");
      if(!has_header_value(old_uid) || database->get_header_string(id, "#old-source") != url
        || leading_decimal_uid(old_uid) != uid)
        continue;
      // The old copy of a moved message is gone; "#old-source" stays.
      database->clear_header(id, "#old-uid");
      uid_values->update_message_location(deleted_old_kind, id, url, 0, std::string(), 0, uid, true);
      for(char const* field : { "#old-source-stale", "#old-server-flags" })
        if(database->exists_header(id, field))
          database->clear_header(id, field);
    }
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  if(!doomed.empty())
    database->delete_messages_with_delay(id_set_t(::ks::sorted_unique, std::move(doomed)));
  uid_values->verify_values(url);
}

// The user took the deletion back while it was on its way: the server's copy
// is gone, the message is not. Without a UID it goes up again, with the flags
// it has here.
void imap_account_t::keep_after_withdrawn_deletion(std::int32_t id)
{
  std::fprintf(stderr, "Note: Message %d was deleted on the server after its deletion was cancelled; it goes up again.\n",
    int(id));
  database->clear_header(id, "#uid");
  if(database->exists_header(id, "#server-flags"))
    database->clear_header(id, "#server-flags");
  database->add_event(id, "Deletion cancelled after it reached the server");
}

void imap_account_t::resynchronize_destinations()
{
  KS_MAIN_THREAD_ONLY();
  std::set<std::string> names;
  names.swap(destinations_to_resynchronize);
  for(std::string const& name : names)
  {
    // A retried upload still runs on its key: the next hand-back asks again.
    if(is_active(name))
      destinations_to_resynchronize.insert(name);
    else
      synchronize_mailbox(name, false, false);
  }
}

bool imap_account_t::drop_settled_uploads(imap_action_t& action, imap_result_t const* result)
{
  KS_MAIN_THREAD_ONLY();
  std::size_t const count = action.messages_to_append.size();
  std::size_t const first = std::min(result ? result->destination_uids.size() : 0, count);
  if(first < count && unusable_for_upload(action.messages_to_append[first]))
  {
    // The batch goes on without it; the message stays local, unchanged.
    std::int32_t const id = uploaded_id(action, first);
    std::fprintf(stderr, "Warning: Message %d has no usable source and is left out of the upload to '%s'.\n",
      int(id), action.mailbox_name.c_str());
    if(id > 0 && database)
      database->add_event(id, "Left out of upload: no usable source");
    std::erase(action.message_ids, id);
    drop_at(action.uid_sizes, first, count);
    drop_at(action.message_id_headers, first, count);
    action.messages_to_append.erase(action.messages_to_append.begin() + std::ptrdiff_t(first));
    if(callbacks)
      callbacks->did_finish(this, std::set<std::int32_t>{ id });
  }
  std::size_t const now = action.messages_to_append.size();
  if(first == 0)
    return now != 0;
  std::set<std::int32_t> done;
  for(std::size_t i = 0; i < first; ++i)
    done.insert(uploaded_id(action, i));
  // The ids are listed sorted, not in the order of the upload.
  std::erase_if(action.message_ids, [&](std::int32_t id) { return done.contains(id); });
  keep_from(action.uid_sizes, first, now);
  keep_from(action.message_id_headers, first, now);
  action.messages_to_append.erase(action.messages_to_append.begin(),
    action.messages_to_append.begin() + std::ptrdiff_t(first));
  if(callbacks && !done.empty())
    callbacks->did_finish(this, done);
  return now != first;
}

bool imap_account_t::retry_rest_of_upload(std::shared_ptr<connection_t>& connection, imap_result_t const* result,
  bool may_retry)
{
  KS_MAIN_THREAD_ONLY();
  auto const action = std::dynamic_pointer_cast<imap_action_t>(connection->get_action());
  if(!action || action->kind != action_kind::append_messages || !may_retry)
    return false;
  // Without a retry the connection finishes and reports the ids still listed.
  if(!drop_settled_uploads(*action, result) || action->retry_count >= max_number_of_retries())
    return false;
  ++action->retry_count;
  rerun_action(std::move(connection));
  return true;
}

} // namespace ks
