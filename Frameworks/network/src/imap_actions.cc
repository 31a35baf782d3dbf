// The action dispatcher: what happens before every action, the kinds that
// take a few lines (disconnect, full and quick synchronisation), and the
// ending every successful action shares: the UIDs of messages that arrived
// meanwhile and, on Gmail, the labels.
#include "imap.h"

#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>

namespace ks {
namespace {

bool debug_all_mail()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugAllMail");
  return enabled;
}

} // namespace

bool imap_t::labels_active() const
{
  imap_action_t const* const action = imap_action();
  return is_gimap && _gmail_labels_enabled && action && action->fetch_gmail_labels;
}

char const* imap_t::flags_item() const
{
  return labels_active() ? "FLAGS X-GM-LABELS" : "FLAGS";
}

int imap_t::run_action()
{
  imap_action_t* const action = imap_action();
  if(!action)
  {
    set_error_string(text::format("Not an IMAP action (kind %d).", action_kind()));
    return result_code::internal;
  }
  // A connection lost since the last action is closed for good first, and
  // the mailbox selected on it forgotten (a transport that found the loss
  // itself closed only its own half), so that the action logs in and selects
  // again instead of writing into the void.
  if(!internal_is_connected())
  {
    if(is_connected())
      disconnect();
    reset_mailbox_data();
  }

  result().complete_set_of_mailboxes = false;
  _destination_mailbox = false;
  result().highest_modseq = action->highest_modseq;

  int code = result_code::success;
  switch(action->kind)
  {
    case action_kind::disconnect:
      log_line("Disconnecting");
      disconnect();
      break;
    case action_kind::synchronize_mailbox:
    case action_kind::quick_synchronize_mailbox:
    {
      bool const quick = action->kind == action_kind::quick_synchronize_mailbox;
      log_line((quick ? "Synchronizing mailbox (attempting to do it quickly): " : "Synchronizing mailbox: ")
        + action->get_key());
      if(!quick && is_mailbox_selected())
      {
        // Selected anew, so that the whole table is read again.
        reset();
        result().highest_modseq = action->highest_modseq;
      }
      code = select_mailbox(quick ? select_option::by_modseq | select_option::fast | select_option::synchronizing
                                  : select_option::by_modseq | select_option::synchronizing);
      break;
    }
    case action_kind::fetch_bodies: code = fetch_bodies(); break;
    case action_kind::store_flags: code = store_flags(); break;
    case action_kind::delete_messages:
    case action_kind::expunge_uids: code = delete_messages(); break;
    case action_kind::idle: code = idle(); break;
    case action_kind::list_mailboxes:
    case action_kind::list_subscriptions: code = list_mailboxes(); break;
    case action_kind::create_mailbox: code = create_mailbox(); break;
    case action_kind::delete_mailbox: code = delete_mailbox(); break;
    case action_kind::rename_mailbox: code = rename_mailbox(); break;
    case action_kind::append_messages:
    case action_kind::copy_messages: code = add_messages(); break;
    default:
      // Reporting success for work that was never done would let the account
      // take it as done.
      set_error_string(text::format("Unknown IMAP action kind %d.", action->kind));
      log_line("Error: " + get_error_string());
      return result_code::internal;
  }
  if(code != result_code::success)
    return code;
  return finish_action();
}

int imap_t::finish_action()
{
  // An upload or copy that lost its connection after messages reached the
  // server ends with what it made: the account must get that result as a
  // success, or it would send the messages again.
  bool const adds = action_kind() == action_kind::append_messages || action_kind() == action_kind::copy_messages;
  if(adds && !internal_is_connected())
    return result_code::success;
  if(is_mailbox_selected())
  {
    if(int const code = fetch_new_uids())
      return code;
  }
  imap_action_t* const action = imap_action();
  if(debug_all_mail())
    log_line(text::format("Mailbox name: %s, type: %s (%d/%d/%d)", action->get_key().c_str(),
      action->mailbox_type.c_str(), int(_gmail_labels_enabled), int(is_gimap), int(action->is_all_mail)));
  if(!is_gimap || !_gmail_labels_enabled)
    return result_code::success;
  if(!action->is_all_mail && !action->fetch_gmail_labels)
    return result_code::success;
  return complete_gmail_labels();
}

// Flags fetched without their labels get them; in a mailbox that shows only
// messages whose labels are all tag labels (All Mail), the others leave it.
int imap_t::complete_gmail_labels()
{
  imap_action_t* const action = imap_action();
  auto& updates = result().message_updates;

  std::vector<std::uint32_t> missing;
  for(auto const& [uid, records] : updates)
  {
    for(auto const& record : records)
    {
      if(record->has_flags() && !record->has_gm_labels())
        missing.push_back(uid);
    }
  }
  if(!missing.empty())
  {
    if(debug_all_mail())
      log_line(text::format("Fetching missing labels for %zu/%zu messages.", missing.size(), updates.size()));
    std::string const set = uids_string_for_uids(missing);
    if(int const code = write_command_and_read_responses("UID FETCH %s (X-GM-LABELS)", set.c_str()))
      return code;
  }

  if(!action->is_all_mail)
    return result_code::success;
  if(debug_all_mail())
  {
    for(std::string const& label : action->gmail_labels)
      log_line(" Tag label: " + label);
  }
  std::set<std::uint32_t> new_uids;
  if(int const code = scan_new_uids_for_labels(new_uids))
    return code;
  return drop_foreign_messages(new_uids);
}

// Messages learnt of without any record get their labels. A server that
// never answers for a UID would keep this going, hence the bound.
int imap_t::scan_new_uids_for_labels(std::set<std::uint32_t>& new_uids)
{
  auto& updates = result().message_updates;
  std::size_t previous = 0;
  for(int round = 0;; ++round)
  {
    if(debug_all_mail())
      log_line(" Scanning for new UIDs in: " + get_key());
    std::vector<std::uint32_t> to_check;
    for(auto const& [uid, records] : updates)
    {
      if(records.empty())
        to_check.push_back(uid);
    }
    if(debug_all_mail())
      log_line(text::format(" Found %zu UIDs to be checked.", to_check.size()));
    if(to_check.empty())
      return result_code::success;
    if(round == imap_limit::max_label_scan_rounds || (round != 0 && to_check.size() >= previous))
    {
      set_error_string(text::format("The server did not report the labels of %zu messages in “%s”.", to_check.size(),
        get_key().c_str()));
      log_line("Warning: " + get_error_string());
      return result_code::internal;
    }
    previous = to_check.size();
    std::string const set = uids_string_for_uids(to_check);
    int const code = to_check.size() == updates.size()
      ? truncated_write_command_and_read_responses("UID FETCH %s (UID X-GM-LABELS)", set.c_str())
      : write_command_and_read_responses("UID FETCH %s (UID X-GM-LABELS)", set.c_str());
    if(code != result_code::success)
      return code;
    new_uids.insert(to_check.begin(), to_check.end());
  }
}

int imap_t::drop_foreign_messages(std::set<std::uint32_t>& new_uids)
{
  imap_action_t* const action = imap_action();
  auto& updates = result().message_updates;
  if(debug_all_mail())
    log_line(" Scanning again: " + get_key());

  std::vector<std::uint32_t> ignored;
  for(auto& [uid, records] : updates)
  {
    if(records.empty())
    {
      if(log_details())
      {
        std::string const folder = path::logs();
        if(has_header_value(folder))
          dump_log_to_file(folder + "kestrion_protocol_dump.log", false);
      }
      std::fputs("Warning: Empty message_updates array (IMAP)\n", stderr);
      set_error_string(text::format("No data for the message with UID %u in “%s”.", uid, get_key().c_str()));
      return result_code::internal;
    }
    if(debug_all_mail())
      log_line(text::format(" Message uid %u", uid));
    bool foreign = false;
    for(auto const& record : records)
    {
      if(!record->has_gm_labels())
        continue;
      if(debug_all_mail())
      {
        log_line("  Labels:");
        for(std::string const& label : record->get_gm_labels())
          log_line("   " + label);
      }
      auto const& labels = record->get_gm_labels();
      foreign = std::any_of(labels.begin(), labels.end(),
        [&](std::string const& label) { return action->gmail_labels.count(label) == 0; });
      if(foreign)
        break;
    }
    if(!foreign)
      continue;
    if(new_uids.erase(uid) != 0)
    {
      if(debug_all_mail())
        log_line(text::format("  Ignore new UID %u", uid));
      ignored.push_back(uid);
    }
    else
    {
      if(debug_all_mail())
        log_line(text::format("  Ignore known UID %u", uid));
      records.clear();
      records.push_back(std::make_shared<message_expunge_t>());
    }
  }
  for(std::uint32_t const uid : ignored)
    updates.erase(uid);
  // The account takes these for new messages without data and fetches them.
  for(std::uint32_t const uid : new_uids)
  {
    auto const found = updates.find(uid);
    if(found != updates.end())
      found->second.clear();
  }
  return result_code::success;
}

} // namespace ks
