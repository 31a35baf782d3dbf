// Resynchronising a mailbox without losing the local work that depends on
// it (see imap_resync_matches.h): which stored messages stay, how a
// re-fetched message finds its stored one, and what happens to those never
// found.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/imap_mailbox.h>
#include <accounts/imap_resync_matches.h>
#include <accounts/uid_values.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

constexpr char matches_key[] = "resync_matches";
constexpr char listed_key[] = "resync_listed";
// Trace label of the UID-map updates made here.
constexpr uid::kind_t found_again_kind = 23;

bool has_numeric_uid(database_t& database, std::int32_t id, char const* field)
{
  std::string const text = database.get_header_string(id, field);
  return has_header_value(text) && !text.empty() && text.front() >= '0' && text.front() <= '9'
    && std::strtoul(text.c_str(), nullptr, 10) != 0;
}

// Local work on a server copy that a plain re-fetch would throw away.
bool has_pending_work(database_t& database, std::int32_t id)
{
  for(char const* field : { "#server-flags", "#imap-expunge", "#verify", "#old-uid" })
    if(database.exists_header(id, field))
      return true;
  return false;
}

resync::entry_t entry_for(database_t& database, std::int32_t id, resync::role_t role)
{
  resync::entry_t entry{ id, role, std::string(), 0 };
  std::string const message_id = database.get_header_string(id, "message-id");
  if(has_header_value(message_id))
    entry.message_id = resync::message_id_key(message_id);
  if(std::shared_ptr<body_part_t> const body = database.body_part_ptr_for_msg(id, false))
    entry.size = resync::raw_text(*body).size();
  return entry;
}

bool is_stored(database_t& database, std::int32_t id)
{
  return database.msgs->contains(id) && !database.deleted_msgs->contains(id);
}

// Every kept message is found: the probes not fetched yet are not needed.
// They stay marked, so that one already on its way is still not stored.
void stop_probing(imap_mailbox_t* mailbox)
{
  if(!mailbox)
    return;
  for(std::uint32_t const uid : mailbox->resync_probes)
    mailbox->uids_to_fetch.erase(uid);
}

} // namespace

void imap_account_t::reset_mailbox_keeping_local_work(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  // The user's pending operations on the mailbox and its settings stay too.
  plist::dictionary_t settled;
  if(plist::dictionary_t const* entry = find_mailbox_dict(name))
  {
    for(char const* key : { "delete", "new_mailbox_name", "schedule", "windowInDays" })
      if(auto const found = entry->find(key); found != entry->end())
        settled[key] = found->second;
  }

  resync::matches_t matches;
  id_set_t kept;
  std::string const server_name = get_server_name();
  for(std::int32_t const id : current_ids(*database, query_string_for_source_mailbox(server_name, name)))
  {
    // Without a UID there the message may have reached the server before
    // its answer was lost: found again, it is not stored twice.
    if(!has_numeric_uid(*database, id, "#uid"))
      matches.add(entry_for(*database, id, resync::role_t::local_copy));
    else if(has_pending_work(*database, id))
      matches.add(entry_for(*database, id, resync::role_t::server_copy));
    else
      continue;
    kept.insert(id);
  }
  for(std::int32_t const id : current_ids(*database, query_string_for_old_location(server_name, name)))
  {
    if(kept.contains(id) || !database->exists_header(id, "#old-uid"))
      continue;
    matches.add(entry_for(*database, id, resync::role_t::moved_out));
    kept.insert(id);
  }
  // Messages that exist only here stay anyway (the local deletion keeps
  // them).
  did_delete_mailbox(name, true, false, kept);

  // Their UIDs in the mailbox mean nothing any more; the UID map forgot the
  // mailbox with the rest of its state.
  {
    database::coalesce_t const scope(*database, "keep_for_resynchronization");
    std::string const url = mailbox_url(name);
    for(resync::entry_t const& entry : matches.entries())
    {
      if(entry.role == resync::role_t::server_copy)
        database->clear_header(entry.id, "#uid");
      else if(entry.role == resync::role_t::moved_out)
        database->clear_header(entry.id, "#old-uid");
      else if(database->get_header_string(entry.id, "#old-source") == url)
      {
        // Moved out and back: its old UID here is gone with the others, and
        // whether it is still here is what the resynchronisation finds out.
        for(char const* field : { "#old-uid", "#old-source", "#old-source-stale", "#old-server-flags" })
          if(database->exists_header(entry.id, field))
            database->clear_header(entry.id, field);
      }
    }
  }
  if(matches.empty() && settled.empty())
    return;
  plist::dictionary_t* entry = get_mailbox_dict(name, true);
  for(auto& [key, value] : settled)
    (*entry)[key] = std::move(value);
  if(!matches.empty())
  {
    (*entry)[matches_key] = matches.to_plist();
    log_line(text::format("Resynchronizing '%s' keeps %zu messages with local changes", name.c_str(), kept.size()));
  }
  mark_changed();
}

bool imap_account_t::is_resynchronizing(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  return entry && entry->contains(matches_key);
}

bool imap_account_t::adopt_resynchronized_copy(std::string const& path, std::string const& url, std::uint32_t uid,
  body_part_t const& body)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t* entry = get_mailbox_dict(path, false);
  plist::array_t const* listed = entry ? plist::get_array(*entry, matches_key) : nullptr;
  if(!listed || listed->empty() || !database || !uid_values)
    return false;
  resync::matches_t matches = resync::matches_t::from_plist(*listed);
  std::string_view const server_text = resync::raw_text(body);
  std::optional<resync::entry_t> const found =
    matches.take(body.get_header("message-id", std::string()), server_text.size(), [&](resync::entry_t const& kept) {
      std::shared_ptr<body_part_t> const local = database->body_part_ptr_for_msg(kept.id, false);
      return local && resync::same_message(server_text, resync::raw_text(*local));
    });
  if(!found)
    return false;
  (*entry)[matches_key] = matches.to_plist();
  mark_changed();
  if(matches.empty())
    stop_probing(mailbox_object(path));

  std::int32_t const id = found->id;
  if(!is_stored(*database, id))
    return false;
  // Moved out of the mailbox while it was being fetched again: what was its
  // copy there is now its old one.
  bool const lies_here = database->get_header_string(id, "#source") == url;
  bool const moved_out = found->role == resync::role_t::moved_out || !lies_here;
  if(moved_out)
  {
    if(database->get_header_string(id, "#old-source") != url || database->exists_header(id, "#old-uid"))
      return false;
    database->set_header(id, "#old-uid", std::to_string(uid));
    uid_values->update_message_location(found_again_kind, id, url, 1, std::string(), 0, uid, true);
  }
  else
  {
    if(has_numeric_uid(*database, id, "#uid"))
      return false;
    database->set_header(id, "#uid", std::to_string(uid));
    uid_values->update_message_location(found_again_kind, id, std::string(), 0, url, 1, uid, true);
  }
  database->add_event(id, "Found again on the server after its mailbox was resynchronized");
  return true;
}

void imap_account_t::probe_outside_window(std::string const& path, std::vector<std::uint32_t> const& outside)
{
  KS_MAIN_THREAD_ONLY();
  imap_mailbox_t* const mailbox = mailbox_object(path);
  if(!mailbox)
    return;
  plist::dictionary_t const* entry = find_mailbox_dict(path);
  plist::array_t const* listed = entry ? plist::get_array(*entry, matches_key) : nullptr;
  if(!listed)
  {
    mailbox->resync_probes.clear();
    return;
  }
  if(listed->empty() || !uid_values)
    return;
  // A kept message's server copy may lie before the window: only its text
  // tells, so each unknown UID there is fetched once and kept only if it is
  // one of them. The cost is paid once, and only while local work waits.
  std::size_t added = 0;
  std::set<std::uint32_t> const expunging = uids_to_expunge(path);
  for(std::uint32_t const uid : outside)
  {
    if(uid_values->contains(uid) || mailbox->ignored_uids.contains(uid) || expunging.contains(uid))
      continue;
    if(!mailbox->resync_probes.insert(uid).second)
      continue;
    mailbox->uids_to_fetch.insert(uid);
    ++added;
  }
  if(added != 0)
    log_line(text::format(" %zu UIDs outside the download window fetched to find kept messages", added));
}

void imap_account_t::finish_resynchronization(std::string const& path, bool complete)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t* entry = get_mailbox_dict(path, false);
  plist::array_t const* listed = entry ? plist::get_array(*entry, matches_key) : nullptr;
  if(!listed)
    return;
  if(complete && !plist::get_boolean(*entry, listed_key, false))
  {
    (*entry)[listed_key] = true;
    mark_changed();
  }
  imap_mailbox_t const* mailbox = mailbox_object(path);
  if(!plist::get_boolean(*entry, listed_key, false) || (mailbox && !mailbox->uids_to_fetch.empty()))
    return;

  resync::matches_t const left = resync::matches_t::from_plist(*listed);
  entry->erase(matches_key);
  entry->erase(listed_key);
  mark_changed();
  std::string const url = mailbox_url(path);
  id_set_t gone;
  {
    database::coalesce_t const scope(*database, "finish_resynchronization");
    for(resync::entry_t const& kept : left.entries())
    {
      std::int32_t const id = kept.id;
      if(!is_stored(*database, id))
        continue;
      if(kept.role == resync::role_t::moved_out || database->get_header_string(id, "#source") != url)
      {
        // Its old copy is no longer there: the move ends, and the message
        // reaches its new place by upload if it is not there yet.
        if(database->get_header_string(id, "#old-source") != url || database->exists_header(id, "#old-uid"))
          continue;
        for(char const* field : { "#old-source", "#old-source-stale", "#old-server-flags" })
          if(database->exists_header(id, field))
            database->clear_header(id, field);
        database->add_event(id, "Old copy not found after its mailbox was resynchronized");
        continue;
      }
      if(kept.role == resync::role_t::local_copy || has_numeric_uid(*database, id, "#uid"))
        continue; // still to be uploaded or copied, as before
      if(database->exists_header(id, "#old-uid"))
      {
        // Moved in, and its copy here is gone: copied again from its old
        // place, which still has it.
        database->add_event(id, "Copy not found after its mailbox was resynchronized");
        continue;
      }
      // The server no longer has it, as for any message gone from a
      // mailbox.
      std::fprintf(stderr, "Note: Message %d (%llu bytes) is no longer in '%s' on the server; it goes here too.\n",
        int(id), static_cast<unsigned long long>(kept.size), path.c_str());
      gone.insert(id);
    }
  }
  log_line(text::format("Resynchronized '%s': %zu kept messages not found, %zu of them gone", path.c_str(),
    left.entries().size(), gone.size()));
  if(!gone.empty())
    database->delete_messages_with_delay(gone);
}

} // namespace ks
