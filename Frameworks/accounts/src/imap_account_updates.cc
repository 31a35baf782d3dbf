// The message-update stage of an IMAP result: the download window, the
// per-message records (flags, sizes, bodies, failures) in one coalescing
// scope, the mailbox's recent UID, and the reconciliation of its UIDs with
// the server's: new UIDs are scheduled for download, UIDs the server no
// longer has leave the UID map and their messages are deleted after the
// store's delay.
//
// The download window keeps old messages from being downloaded. A message
// outside it still exists on the server: its UID counts as seen by a
// complete listing, so a stored message outside the window is never taken
// for one that vanished (and deleted with whatever local state it has).
#include "imap_message_updates.h"

#include <platform/main_thread.h>

#include <accounts/account_logs.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/imap_account.h>
#include <accounts/imap_mailbox.h>
#include <accounts/server_logs.h>
#include <accounts/uid_values.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/time_units.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace ks {

namespace {

using uid::leading_uid;

using uid_list_t = std::vector<std::uint32_t>; // ascending, unique

constexpr std::int64_t seconds_per_day = 86400;

std::int32_t window_in_days(plist::dictionary_t const& dictionary, std::int32_t fallback)
{
  std::int32_t value = fallback;
  auto const found = dictionary.find("windowInDays");
  if(found != dictionary.end() && !plist::convert_to(found->second, value))
    value = fallback;
  return value;
}

// The UIDs whose INTERNALDATE lies before the window: their records are not
// applied and their messages not downloaded.
uid_list_t outside_window(imap_result_t const& result, std::int32_t window)
{
  uid_list_t outside;
  if(window <= 0)
    return outside;
  for(auto const& [uid, date] : result.internal_dates)
  {
    if(!result.message_updates.contains(uid))
      continue;
    std::int64_t const now = std::int64_t(vez::clock::now_since_1970());
    if(seconds_since_epoch(date, "%e-%b-%Y %T") < now - std::int64_t(window) * seconds_per_day)
      outside.push_back(uid);
  }
  return outside;
}

bool contains(uid_list_t const& uids, std::uint32_t uid)
{
  return std::binary_search(uids.begin(), uids.end(), uid);
}

uid_list_t without(uid_list_t const& uids, uid_list_t const& removed)
{
  uid_list_t result;
  std::set_difference(uids.begin(), uids.end(), removed.begin(), removed.end(), std::back_inserter(result));
  return result;
}

uid_list_t merged(uid_list_t const& a, uid_list_t const& b)
{
  uid_list_t result;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
  return result;
}

uid_list_t sorted_uids(uid_list_t uids)
{
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// The UIDs the UID map holds for its primary mailbox, current and old
// locations: both tables are sorted, so one merge.
uid_list_t known_uids(uid::uid_values_t& uid_values)
{
  auto const* current = uid_values.current_values().primary_map();
  auto const* old = uid_values.old_values().primary_map();
  auto const first = [](auto const& entry) { return entry.first; };
  uid_list_t a, b;
  if(current)
    std::transform(current->begin(), current->end(), std::back_inserter(a), first);
  if(old)
    std::transform(old->begin(), old->end(), std::back_inserter(b), first);
  return merged(a, b);
}

// The account's logs into the private server-logs folder (debugging the
// deletion of missing messages), never a shared folder of /tmp.
void dump_logs(imap_account_t& account)
{
  std::string const folder = server_logs_folder();
  if(has_header_value(folder))
    account.dump_error_logs(folder);
}

// New UIDs go to the mailbox's downloads, unless the user chose to ignore
// them, the window left them out before (not above the last seen UID), or
// they are to be deleted on the server anyway.
void schedule_new_uids(imap_account_t& account, imap_mailbox_t& mailbox, std::string const& mailbox_url,
  uid_list_t const& observed, std::int32_t window, std::uint32_t last_seen_uid)
{
  uid::uid_values_t& uid_values = *account.uid_values;
  auto const log_line = [&](std::string const& line) { account.log_line(line); };
  bool const debug = vez::defaults::get_bool("KsDebugMissingMessages");
  if(debug)
  {
    log_line("Observed UIDs in mailbox: " + mailbox_url);
    log_line(" " + message_updates::join_uids(observed));
  }
  for(std::uint32_t const uid : observed)
  {
    if(debug)
      log_line(text::format(" Testing UID: %u", uid));
    if(uid_values.contains(uid) || mailbox.resync_probes.contains(uid))
      continue;
    if(debug)
      log_line(text::format(" New UID: %u", uid));
    if(mailbox.ignored_uids.contains(uid))
    {
      if(debug)
        log_line(text::format("  Ignored UID: %u\n", uid));
      continue;
    }
    if(window != 0 && uid <= last_seen_uid)
    {
      if(debug)
        log_line(text::format("  Ignored (%d, %u)", window, last_seen_uid));
      continue;
    }
    mailbox.uids_to_fetch.insert(uid);
  }
  for(std::uint32_t const uid : account.uids_to_expunge(mailbox.name))
  {
    if(debug)
      log_line(text::format(" Already scheduled to be deleted: %u\n", uid));
    mailbox.uids_to_fetch.erase(uid);
  }
  log_line(text::format(" %zu new UIDs", mailbox.uids_to_fetch.size()));
}

// The messages leave the UID map's current locations of the mailbox in one
// pass over its sorted table (one removal at a time would move the table's
// tail for each). Should the map miss one of them, each is removed on its
// own, so that the failing one is named (the logs gathered first when
// "KsGenerateServerLogsBeforeCrash" lets the program go on). Returns the
// messages whose removal failed: the map and the store disagree about them,
// and such a message may well live on elsewhere, so it is not deleted.
std::vector<std::int32_t> forget_current_locations(imap_account_t& account, std::string const& mailbox_url,
  std::vector<std::int32_t> const& ids, uid_list_t const& uids)
{
  std::vector<std::int32_t> failed;
  if(uids.empty())
    return failed;
  uid::uid_values_t& uid_values = *account.uid_values;
  uid::uid_values_t::map_t& current = uid_values.current_values(); // its primary table is the mailbox's
  std::vector<std::int32_t> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  bool const batch = std::adjacent_find(sorted_ids.begin(), sorted_ids.end()) == sorted_ids.end()
    && current.primary_value() == mailbox_url
    && std::all_of(uids.begin(), uids.end(), [&](std::uint32_t uid) { return current.contains(uid); });
  if(batch && current.did_remove_msg_ids(mailbox_url, id_set_t(::ks::sorted_unique, sorted_ids), uids))
    return failed;
  bool const gather_first = vez::defaults::get_bool("KsGenerateServerLogsBeforeCrash");
  for(std::size_t i = 0; i < uids.size(); ++i)
  {
    if(uid_values.update_message_location(6, ids[i], std::string(), 0, mailbox_url, 0, uids[i], !gather_first))
      continue;
    gather_server_logs(account);
    failed.push_back(ids[i]);
  }
  return failed;
}

// The UIDs the server no longer has: a moved message's old copy ends the
// move; any other stored message leaves the UID map and is deleted after
// the store's delay (all in one call, ids sorted).
void delete_gone_uids(imap_account_t& account, imap_mailbox_t& mailbox, std::string const& mailbox_url, uid_list_t const& gone)
{
  uid::uid_values_t& uid_values_ref = *account.uid_values;
  uid::uid_values_t* const uid_values = &uid_values_ref;
  database_t* const database = account.database.get();
  auto const log_line = [&](std::string const& line) { account.log_line(line); };
  bool const debug = vez::defaults::get_bool("KsDebugMissingMessages");
  log_line(text::format(" %zu deleted UIDs", gone.size()));
  if(debug)
  {
    log_line("Deleted UIDs in mailbox: " + mailbox_url);
    log_line(" " + message_updates::join_uids(gone));
  }
  oracle_manager_t& columns = database->oracle_manager;
  auto const value = [&](char const* field, std::int32_t id) { return columns.oracle_for_persistent_header(field)->get_value_for_msg_id(id); };
  auto const clear = [&](char const* field, std::int32_t id) { columns.oracle_for_persistent_header(field)->clear_header(id, header::with_callbacks); };

  std::vector<std::int32_t> doomed;
  uid_list_t doomed_uids; // ascending, like `gone`
  std::vector<std::int32_t> failed;
  doomed.reserve(gone.size());
  {
    database::coalesce_t const scope(*database, "handle_data", 0);
    for(std::uint32_t const uid : gone)
    {
      if(!uid_values->contains(uid))
      {
        if(debug)
          std::fprintf(stderr, "Ignoring UID of unknown deleted message: %u\n", uid);
        mailbox.uids_to_fetch.erase(uid);
        continue;
      }
      std::int32_t const id = uid_values->msg_id_for_uid(uid);
      if(mailbox.uids_to_fetch.contains(uid))
      {
        // A stored message cannot wait for its download: report and leave it.
        if(vez::defaults::get_bool("KsDebugDeletedUID"))
          gather_server_logs(account);
        std::fprintf(stderr, "Fatal: Unexpected state when dealing with deleted UID: %d\n", int(uid));
        continue;
      }
      std::string const old_source = value("#old-source", id);
      std::string const old_uid = value("#old-uid", id);
      if(has_header_value(old_uid) && old_source == mailbox_url)
      {
        // The old copy of a moved message is gone: the move is complete.
        // Moved back here before its answer came: a MOVE may have taken it,
        // and the copy it made elsewhere is the message's own.
        if(value("#source", id) == mailbox_url)
          account.withdraw_open_move(id);
        clear("#old-uid", id);
        clear("#old-source-stale", id);
        if(columns.oracle_for_persistent_header("#old-server-flags")->exists_header(id))
          clear("#old-server-flags", id);
        uid_values->update_message_location(5, id, old_source, 0, std::string(), 0, leading_uid(old_uid), true);
        continue;
      }
      if(has_header_value(old_uid))
      {
        std::fprintf(stderr, "Warning: A message (%d/%d) was deleted from its destination before it was deleted from its original location\n",
          id, int(uid));
        if(debug)
          database->dump_virtual_headers(id);
        uid_values->update_message_location(7, id, old_source, 0, std::string(), 0, leading_uid(old_uid), true);
      }
      if(debug)
        dump_logs(account);
      doomed.push_back(id);
      doomed_uids.push_back(uid);
    }
    failed = forget_current_locations(account, mailbox_url, doomed, doomed_uids);
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  std::sort(failed.begin(), failed.end());
  std::erase_if(doomed, [&](std::int32_t id) { return std::binary_search(failed.begin(), failed.end(), id); });
  if(!doomed.empty())
    database->delete_messages_with_delay(id_set_t(::ks::sorted_unique, std::move(doomed)));
}

} // namespace

void imap_account_t::handle_message_updates(imap_action_t const& action, imap_result_t const& result,
  std::string const& path, std::string const& mailbox_url, std::uint32_t previous_last_seen_uid)
{
  KS_MAIN_THREAD_ONLY();
  auto const& updates = result.message_updates;
  bool const complete = result.complete;
  log_line(text::format(" %zu message updates (%s)", updates.size(), complete || updates.empty() ? "complete" : "incomplete"));
  vez::timer_t const timer(text::format("handle message updates (%zu)", updates.size()));

  std::int32_t window = window_in_days(state, 0);
  if(plist::dictionary_t const* entry = find_mailbox_dict(path))
    window = window_in_days(*entry, window);
  uid_list_t const outside = outside_window(result, window);

  // Results come only for mailboxes the account knows: drop the rest.
  if(report_unknown_mailbox(result, path) || !uid_values || !database)
    return;
  imap_mailbox_t& mailbox_ref = *mailbox_object(path);
  imap_mailbox_t* const mailbox = &mailbox_ref;

  message_updates::stage_t stage(*this, *database, *uid_values, action, result, mailbox_url, *mailbox);
  stage.debug_flags = vez::defaults::get_bool("KsDebugFlags");
  stage.gmail = is_gimap() && tags_manager;
  if(action.kind == action_kind::store_flags)
    stage.stored_ids = std::vector<std::int32_t>(action.message_ids.begin(), action.message_ids.end());
  std::sort(stage.stored_ids.begin(), stage.stored_ids.end());
  uid_values->set_primary_value(mailbox_url);

  plist::dictionary_t const* const entry = find_mailbox_dict(path);
  std::uint32_t recent = entry ? plist::get_integer(*entry, "recent_uid", 0) : 0;
  if(!uid_values->contains(recent))
    recent = 0;

  uid_list_t expunged;
  uid_list_t listed; // every UID with records inside the window
  listed.reserve(updates.size());
  {
    database::coalesce_t const scope(*database, "handle_data", 1);
    for(auto const& [uid, records] : updates)
    {
      // The window holds back downloads and changes, never the news that a
      // message is gone.
      bool const applied = !contains(outside, uid);
      if(applied)
        listed.push_back(uid);
      for(std::shared_ptr<message_update_t> const& update : records)
      {
        if(update->is_expunged())
        {
          if(expunged.empty() || expunged.back() != uid)
            expunged.push_back(uid);
        }
        else if(!applied)
          continue;
        else if(update->has_flags())
        {
          bool has_recent = false;
          if(!message_updates::apply_flags(stage, uid, *update, has_recent))
            continue;
          if(has_recent && (recent == 0 || recent > uid))
            recent = uid;
          else if(!has_recent && uid == recent)
            recent = 0;
        }
        else if(update->has_size())
          message_updates::apply_size(stage, uid, *update);
        else if(update->has_body_part())
          message_updates::apply_body(stage, uid, *update);
        else if(update->did_fail())
          message_updates::apply_failure(stage, uid);
      }
    }
  }

  std::size_t const total = stage.added + stage.changed;
  if(total != 0 && !is_new_mailbox(path) && arbiter)
    arbiter->did_handle_server_activity(get_server_url(), path, std::int64_t(total));

  uid_values->verify_values(mailbox_url);

  if(action.kind == action_kind::synchronize_mailbox || action.kind == action_kind::quick_synchronize_mailbox || recent != 0)
  {
    if(plist::dictionary_t* dictionary = get_mailbox_dict(path, true); dictionary && plist::insert_integer(*dictionary, "recent_uid", recent))
      mark_changed();
  }

  // What the server has: the copies an upload made and every UID listed
  // inside the window. The upload stage registers its copies in the UID map
  // before this runs (a 0 entry is a copy whose UID is unknown: it never
  // counts); an unregistered copy would be downloaded as a new message.
  uid_list_t appended;
  if(action.kind == action_kind::append_messages)
  {
    for(std::uint32_t const uid : result.destination_uids)
    {
      if(uid != 0)
        appended.push_back(uid);
    }
  }
  uid_list_t const observed = without(merged(sorted_uids(std::move(appended)), listed), expunged);

  schedule_new_uids(*this, *mailbox, mailbox_url, observed, window, previous_last_seen_uid);
  if(complete)
    probe_outside_window(path, without(outside, expunged));

  uid_list_t gone = expunged;
  if(complete)
  {
    uid_list_t known = known_uids(*uid_values);
    if(result.listing_uidnext != 0)
      std::erase_if(known, [&](std::uint32_t uid) { return uid >= result.listing_uidnext; });
    uid_list_t const seen = merged(observed, without(outside, expunged));
    if(vez::defaults::get_bool("KsDebugMissingMessages"))
    {
      log_line("Known UIDs in mailbox: " + mailbox_url);
      log_line(" " + message_updates::join_uids(known));
    }
    gone = merged(gone, without(known, seen));
    // The server no longer has them: nothing left to expunge there.
    std::set<std::uint32_t> expunging = uids_to_expunge(path);
    std::erase_if(expunging, [&](std::uint32_t uid) { return !contains(seen, uid); });
    set_uids_to_expunge(path, expunging);
  }
  if(!gone.empty())
    delete_gone_uids(*this, *mailbox, mailbox_url, gone);
  finish_resynchronization(path, complete);
}

} // namespace ks
