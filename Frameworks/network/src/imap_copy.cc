// Copying and moving messages of the selected mailbox into another mailbox of
// the same server: UID MOVE where the server has it, UID COPY otherwise. The
// UIDs of the copies come from COPYUID; where the server does not tell them,
// or tells them in sets that do not pair up, each copy is looked for in the
// destination by its Message-ID.
//
// Once the server has made the copies, nothing that goes wrong afterwards
// fails the action: the account would copy the messages again. Copies whose
// UIDs could not be learnt are reported with UID 0.
#include "imap.h"

#include "imap_helpers.h"

#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace ks {

int imap_t::copy_messages(std::string const& key, std::string const& name)
{
  std::vector<std::uint32_t> uids;
  std::string set;
  if(int const code = prepare_uids_for_current_action(uids, set))
    return code;
  if(imap_action_t const* const action = imap_action(); action && action->before_upload && !action->before_upload())
    return unrecorded_upload();
  // In a retry, a message gone from the source may be the one an earlier
  // attempt moved before its answer was lost: it is looked for in the
  // destination, never taken for lost.
  std::vector<std::uint32_t> const vanished = vanished_in_retry(uids);
  if(uids.empty())
    return find_moved_copies(vanished, name);
  imap_result_t& result = this->result();
  bool const gmail_move = has_capability("MOVE") && has_capability("X-GM-EXT-1");
  for(bool created = false;;)
  {
    bool const move = has_capability("MOVE") && !_move_failed;
    result.source_uids.clear();
    result.destination_uids.clear();
    int code = result_code::success;
    {
      fixed_timeouts_t const timeouts(*this, add_messages_timeout);
      _continuation_expected = false;
      code = write_command_and_read_responses(move ? "UID MOVE %s %s" : "UID COPY %s %s", set.c_str(), name.c_str());
    }
    if(code == imap_code::try_create && !created)
    {
      if(int const create = create_missing_target(name))
        return create;
      created = true;
      continue;
    }
    if(code == imap_code::bad && move)
    {
      // Refused by a server that offers it: failed here, the move would be
      // tried again and again. Without MOVE the account deletes the source
      // once the copy is in.
      log_line("Warning: The server refused UID MOVE, though it offers it; copying instead.");
      _capabilities.erase("MOVE");
      set_error_string(std::string());
      continue;
    }
    if(code == imap_code::alert && gmail_move)
    {
      if(_move_failed)
        return code;
      log_line("Warning: UID MOVE failed, now trying UID COPY");
      _move_failed = true;
      continue;
    }
    if(code == imap_code::no || code == imap_code::alert)
      return explain_refusal(code, key, name);
    if(code != result_code::success)
      return code;
    break;
  }
  // The copies exist from here on: a failure now must not make the account
  // copy them again, so it leaves their UIDs unknown (0) instead.
  if(int const code = check_target_known(key, name))
    log_line(text::format("Warning: The copies' mailbox could not be listed (%d).", code));

  auto& sources = result.source_uids;
  auto& destinations = result.destination_uids;
  if(!sources.empty() || !destinations.empty())
  {
    // A server may name the copied messages with a range that also covers
    // UIDs without a message; the copies pair with the messages it copied.
    std::set<std::uint32_t> const copied(uids.begin(), uids.end());
    if(sources.size() > destinations.size())
    {
      sources.erase(std::remove_if(sources.begin(), sources.end(),
                      [&](std::uint32_t uid) { return copied.count(uid) == 0; }),
        sources.end());
    }
    // Sets that name other messages, or one twice, would give the copies to
    // messages that were never copied.
    bool const same_messages = std::set<std::uint32_t>(sources.begin(), sources.end()) == copied;
    if(same_messages && sources.size() == destinations.size() && sources.size() == uids.size())
    {
      if(!has_capability("UIDPLUS"))
        log_line("Note: Retrieved COPY UIDs even though no UIDPLUS capability was advertised.");
    }
    else
    {
      log_line("Warning: Unexpected UID sets after COPY command.");
      sources.clear();
      destinations.clear();
    }
  }
  if(sources.empty())
  {
    if(int const code = find_copies(uids, set, name))
    {
      log_line(text::format("Warning: The copies could not be looked for (%d): their UIDs stay unknown.", code));
      for(std::size_t i = sources.size(); i < uids.size(); ++i)
      {
        sources.push_back(uids[i]);
        destinations.push_back(0);
      }
    }
  }
  if(sources.empty())
  {
    set_error_string("Unable to find any UIDs for copied messages.");
    return result_code::internal;
  }
  if(int const code = find_moved_copies(vanished, name))
    log_line(text::format("Warning: Copies made before the retry could not be looked for (%d).", code));
  // Moved out of All Mail on Gmail, a message has left the account.
  if(gmail_move && imap_action()->is_all_mail)
  {
    for(std::uint32_t const uid : sources)
    {
      auto& records = result.message_updates[uid];
      records.clear();
      records.push_back(std::make_shared<message_expunge_t>());
    }
  }
  return result_code::success;
}

// The copies are found by the Message-IDs the action knows for the source
// UIDs, above the highest UID the destination was known to hold.
int imap_t::find_copies(std::vector<std::uint32_t> const& uids, std::string const& set, std::string const& name)
{
  imap_action_t* const action = imap_action();
  _internal_dates.clear();
  if(int const code = write_command_and_read_responses("UID FETCH %s (INTERNALDATE)", set.c_str()))
    return code;
  // The source's dates, apart: UIDs of the two mailboxes are not comparable.
  std::map<std::uint32_t, std::string> const source_dates = _internal_dates;
  reset_mailbox_data();
  _destination_mailbox = true;
  if(int const code = write_command_and_read_responses("SELECT %s", name.c_str()))
    return code;

  std::uint32_t const floor = action->destination_last_seen_uid == 0xFFFFFFFF ? 0 : action->destination_last_seen_uid;
  std::set<std::uint32_t> taken;
  forget_message_ids();
  for(std::uint32_t const uid : uids)
  {
    std::uint64_t const size = source_size(uid);
    std::string date = no_header_value;
    auto const dated = source_dates.find(uid);
    if(dated != source_dates.end())
    {
      std::vector<std::string> const words = text::split(text::trim(dated->second, " \t\r\n"), " ");
      if(!words.empty() && !words.front().empty())
        date = words.front();
    }
    if(!has_header_value(date))
      log_line(text::format("INTERNALDATE unavailable for UID %u.", uid));
    auto const named = action->message_id_by_old_uid.find(uid);
    std::string const message_id = named == action->message_id_by_old_uid.end() ? std::string() : named->second;
    std::uint32_t found = 0;
    // Without a Message-ID any other message without one would match.
    if(!message_id.empty())
    {
      if(int const code = search_for_copy(date, message_id, size, floor, taken, found))
        return code;
      if(found == 0 && has_header_value(date))
      {
        if(int const code = search_for_copy(no_header_value, message_id, size, floor, taken, found))
          return code;
      }
    }
    if(found == 0)
      std::fprintf(stderr, "No destination UID found for UID: %u (%s)\n", uid, text::visible_controls(message_id).c_str());
    result().source_uids.push_back(uid);
    result().destination_uids.push_back(found);
  }
  return result_code::success;
}

std::uint64_t imap_t::source_size(std::uint32_t uid) const
{
  imap_action_t const* const action = imap_action();
  if(!action)
    return 0;
  for(auto const& [known, size] : action->uid_sizes)
  {
    if(known == uid)
      return size;
  }
  return 0;
}

int imap_t::search_for_copy(std::string const& internal_date, std::string const& message_id, std::uint64_t size,
  std::uint32_t floor, std::set<std::uint32_t>& taken, std::uint32_t& uid)
{
  // The Message-ID is the sender's: another message with it may have come
  // into the destination while the copy went, or be the copy of another
  // message of the batch, sent again under the same id with a new text. A
  // copy has the size of its message; the ones passed over stay for the
  // others.
  std::vector<std::uint32_t> passed;
  int code = result_code::success;
  for(std::size_t round = 0; round <= _message_ids.size(); ++round)
  {
    code = search_for_message(true, internal_date, message_id, floor, taken, uid);
    if(code != result_code::success || uid == 0 || size == 0)
      break;
    std::map<std::uint32_t, std::uint64_t> sizes;
    code = server_sizes({ uid }, sizes);
    if(code != result_code::success)
      break;
    if(auto const found = sizes.find(uid); found != sizes.end() && found->second == size)
      break;
    log_line(text::format("UID %u has another size than the copied message (%llu); passed over.", uid,
      static_cast<unsigned long long>(size)));
    passed.push_back(uid);
    uid = 0;
  }
  for(std::uint32_t const other : passed)
    taken.erase(other);
  if(code != result_code::success)
    uid = 0;
  return code;
}

std::vector<std::uint32_t> imap_t::vanished_in_retry(std::vector<std::uint32_t> const& kept) const
{
  std::vector<std::uint32_t> vanished;
  imap_action_t const* const action = imap_action();
  // An action the account knows went out before (in an earlier run of the
  // program) counts as a retry.
  if(!action || (action->retry_count == 0 && !action->look_for_earlier_uploads))
    return vanished;
  std::set<std::uint32_t> const present(kept.begin(), kept.end());
  for(auto const& [uid, size] : action->uid_sizes)
    if(!present.contains(uid))
      vanished.push_back(uid);
  return vanished;
}

// Only copies found are reported: a message not found in the destination
// left the source some other way (another client), and its move is undone.
int imap_t::find_moved_copies(std::vector<std::uint32_t> const& vanished, std::string const& name)
{
  imap_action_t* const action = imap_action();
  if(vanished.empty() || !action)
    return result_code::success;
  reset_mailbox_data();
  _destination_mailbox = true;
  if(int const code = write_command_and_read_responses("SELECT %s", name.c_str()))
    return code;
  std::uint32_t const floor = action->destination_last_seen_uid == 0xFFFFFFFF ? 0 : action->destination_last_seen_uid;
  std::set<std::uint32_t> taken(result().destination_uids.begin(), result().destination_uids.end());
  forget_message_ids();
  for(std::uint32_t const uid : vanished)
  {
    auto const named = action->message_id_by_old_uid.find(uid);
    if(named == action->message_id_by_old_uid.end() || named->second.empty())
      continue;
    std::uint32_t found = 0;
    if(int const code = search_for_copy(no_header_value, named->second, source_size(uid), floor, taken, found))
      return code;
    if(found == 0)
      continue;
    log_line(text::format("Found the copy of UID %u, moved before the retry, as UID %u.", uid, found));
    result().source_uids.push_back(uid);
    result().destination_uids.push_back(found);
  }
  return result_code::success;
}

} // namespace ks
