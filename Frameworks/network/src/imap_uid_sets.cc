// Messages by UID: compact UID set texts for commands, the UIDs of an action
// that still exist, the UIDs of messages the server announced, the search for
// a message just uploaded or copied, and the flags a mailbox keeps.
#include "imap.h"

#include "imap_helpers.h"

#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cmath>

namespace ks {
namespace {

bool safety_catch_enabled()
{
  static bool const enabled = vez::defaults::get_bool("KsIMAPSafetyCatchEnabled");
  return enabled;
}

// The end of the known part of the table: unknown UIDs stand only at its end.
std::vector<std::uint32_t>::const_iterator known_end(std::vector<std::uint32_t> const& table)
{
  auto end = table.end();
  while(end != table.begin() && *(end - 1) == 0)
    --end;
  return end;
}

bool differs_by_more_than_a_percent(std::uint32_t local, std::uint32_t server)
{
  double const difference = std::fabs(double(local) - double(server));
  return difference / double(local) > 0.01;
}

} // namespace

std::optional<std::size_t> imap_t::index_of_uid(std::uint32_t uid) const
{
  auto const& table = _sequence_number_to_uid.values();
  auto const end = known_end(table);
  auto const found = std::lower_bound(table.begin(), end, uid);
  if(uid == 0 || found == end || *found != uid)
    return std::nullopt;
  return static_cast<std::size_t>(found - table.begin());
}

std::string imap_t::uids_string_for_uids(std::vector<std::uint32_t> const& uids) const
{
  std::vector<std::uint32_t> sorted = uids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  auto const& table = _sequence_number_to_uid.values();
  auto const end = known_end(table);
  std::string text;
  for(std::size_t i = 0; i < sorted.size();)
  {
    std::uint32_t const first = sorted[i];
    std::uint32_t last = first;
    ++i;
    // A UID the table does not know stands alone: a range is only safe over
    // messages the table shows to be neighbours.
    auto position = std::lower_bound(table.begin(), end, first);
    if(position != end && *position == first)
    {
      while(i < sorted.size() && position + 1 != end && *(position + 1) == sorted[i])
      {
        ++position;
        last = sorted[i];
        ++i;
      }
    }
    if(!text.empty())
      text += ',';
    text += std::to_string(first);
    if(last != first)
      text += ':' + std::to_string(last);
  }
  return text;
}

int imap_t::prepare_uids_for_current_action(std::vector<std::uint32_t>& uids, std::string& text)
{
  imap_action_t* const action = imap_action();
  uids.clear();
  text.clear();
  if(!action)
    return result_code::success;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  bool dropped = false;
  for(auto const& pair : action->uid_sizes)
  {
    if(!index_of_uid(pair.first))
    {
      dropped = true;
      if(action->retry_count != 0)
        std::fprintf(stderr, "Note: UID %u does not exist in mailbox (%s)\n", pair.first, action->get_key().c_str());
      continue;
    }
    kept.push_back(pair);
    uids.push_back(pair.first);
  }
  // An action that went out in an earlier run counts as a retry: what is
  // gone may be what that run moved.
  if(dropped && action->retry_count == 0 && !action->look_for_earlier_uploads && !is_gimap)
  {
    set_error_string(text::format("Some messages no longer exist in the mailbox “%s”.", action->get_key().c_str()));
    return imap_code::uids_vanished;
  }
  if(uids.empty())
    return result_code::success;

  std::size_t const before = uids.size();
  text = uids_string_for_uids(uids);
  while(text.size() > imap_limit::max_uid_set_text && uids.size() > 1)
  {
    uids.resize(uids.size() / 2);
    text = uids_string_for_uids(uids);
  }
  if(uids.size() != before)
  {
    log_line(text::format("Reduced set of UIDs from %zu to %zu", before, uids.size()));
    kept.resize(uids.size());
  }

  bool const any_size = std::any_of(kept.begin(), kept.end(), [](auto const& pair) { return pair.second != 0; });
  if(!safety_catch_enabled() || !any_size)
    return result_code::success;
  if(int const code = write_command_and_read_responses("UID FETCH %s (RFC822.SIZE)", text.c_str()))
    return code;

  std::vector<std::uint32_t> local_sizes;
  std::vector<std::uint32_t> server_sizes;
  bool mismatch = false;
  auto const& updates = result().message_updates;
  for(auto const& [uid, local] : kept)
  {
    auto const found = updates.find(uid);
    if(local == 0 || found == updates.end())
      continue;
    for(auto const& update : found->second)
    {
      if(!update->has_size())
        continue;
      local_sizes.push_back(local);
      server_sizes.push_back(update->get_size());
      mismatch = mismatch || differs_by_more_than_a_percent(local, update->get_size());
      break;
    }
  }
  if(mismatch)
  {
    set_error_string(text::format("Unexpected large mismatch detected between local/server size of a message in the "
                                  "mailbox “%s” (%s != %s).",
      action->get_key().c_str(), string_of_numbers(local_sizes).c_str(), string_of_numbers(server_sizes).c_str()));
    return imap_code::size_mismatch;
  }
  return result_code::success;
}

int imap_t::fetch_new_uids()
{
  std::optional<std::size_t> checked;
  for(int round = 0;; ++round)
  {
    auto const& table = _sequence_number_to_uid.values();
    if(table.empty() || table.back() != 0)
      return result_code::success;
    if(checked == table.size())
    {
      set_error_string(text::format("Failed to fetch all new messages in “%s”.", get_key().c_str()));
      return result_code::internal;
    }
    if(round == imap_limit::max_new_uid_rounds)
    {
      set_error_string(text::format("The server kept announcing new messages in “%s”; their UIDs are still unknown.",
        get_key().c_str()));
      return result_code::internal;
    }
    // What arrives while these run is asked for in the next round.
    checked = table.size();
    std::size_t const first_unknown = static_cast<std::size_t>(known_end(table) - table.begin()) + 1;
    if(int const code = write_command_and_read_responses("FETCH %zu:* (UID)", first_unknown))
      return code;
    // The dates go to the result only: kept on the connection, one for
    // every message ever delivered would stay for as long as the mailbox
    // is selected (an idling inbox, for weeks). A look-up fetches its own.
    _dates_to_result_only = true;
    int const code = write_command_and_read_responses("FETCH %zu:* (INTERNALDATE)", first_unknown);
    _dates_to_result_only = false;
    if(code != result_code::success)
      return code;
  }
}

int imap_t::search_for_message([[maybe_unused]] bool destination, std::string const& internal_date, std::string const& message_id,
  std::uint32_t uid_floor, std::set<std::uint32_t>& taken, std::uint32_t& uid)
{
  uid = 0;
  if(_message_ids.empty() && uid_floor != 0xFFFFFFFF)
  {
    if(int const code = write_command_and_read_responses("NOOP"))
      return code;
    // PEEK: looking for a message must not mark it as read. A destination's
    // sizes come along: a copy is told from another message of its
    // Message-ID by its size, one command for the batch.
    if(int const code = write_command_and_read_responses(_destination_mailbox
           ? "UID FETCH %u:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] INTERNALDATE RFC822.SIZE)"
           : "UID FETCH %u:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] INTERNALDATE)",
         uid_floor + 1))
      return code;
  }

  bool const have_date = has_header_value(internal_date);
  for(int pass = 0; pass < 2 && uid == 0; ++pass)
  {
    bool const compare_dates = pass == 0 && have_date;
    // Each Message-ID carries the UID of the response it came in.
    for(auto const& [found, id] : _message_ids)
    {
      if(id != message_id)
        continue;
      if(found == 0 || found <= uid_floor || taken.count(found) != 0)
        continue;
      if(compare_dates)
      {
        auto const date = _internal_dates.find(found);
        if(date != _internal_dates.end() && date->second != internal_date)
          continue;
      }
      uid = found;
      log_line(text::format("Found UID %u with matching data (%s/%s).", uid, message_id.c_str(),
        have_date ? internal_date.c_str() : "-"));
      break;
    }
  }
  if(uid != 0)
  {
    taken.insert(uid);
    return result_code::success;
  }
  log_line(text::format("Failed to find UID matching data (%s/%s).", message_id.c_str(),
    have_date ? internal_date.c_str() : "-"));
  return result_code::success;
}

std::vector<std::string> imap_t::permitted_subset_of_flags(std::vector<std::string> const& flags) const
{
  std::vector<std::string> permitted;
  bool const any_keyword = _permanent_flags.count("\\*") != 0;
  for(std::string const& flag : flags)
  {
    auto const found = _permanent_flags.find(flag);
    if(found != _permanent_flags.end())
      permitted.push_back(*found);
    else if(any_keyword)
      permitted.push_back(flag);
  }
  return permitted;
}

} // namespace ks
