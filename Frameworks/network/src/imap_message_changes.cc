// The actions that change messages on the server: storing flags and Gmail
// labels, and deleting messages.
//
// A deletion must remove the messages of the action and nothing else. With
// UIDPLUS, UID EXPUNGE says exactly which. Without it EXPUNGE removes every
// message marked \Deleted, also those another client or the user marked and
// still wants to see, so the marks of the others are taken off first, the
// marks are looked at once more right before EXPUNGE, and when the server
// cannot tell which messages are marked the messages stay marked and the
// action reports it instead of expunging.
#include "imap.h"

#include "imap_helpers.h"

#include <network/action.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace ks {
namespace {

inline constexpr std::uint64_t max_scaled_timeout = 120;

// Large sets take the server longer: the timeouts grow with the number of
// messages.
std::uint64_t scaled_timeout(std::uint64_t read_timeout, std::size_t count)
{
  std::uint64_t const scaled = read_timeout * (count / 100 + 1);
  return std::min(scaled, std::max(max_scaled_timeout, read_timeout));
}

int store_code(int code)
{
  return code == imap_code::bad || code == imap_code::no ? imap_code::store_refused : code;
}

char const* plural(std::size_t count)
{
  return count == 1 ? "" : "s";
}

} // namespace

int imap_t::store_flags()
{
  imap_action_t* const action = imap_action();
  if(int const code = select_mailbox(0))
    return code;
  log_line(text::format("Storing flags (enable: '%s', disable: '%s')", text::join(action->flags_to_add, " ").c_str(),
    text::join(action->flags_to_remove, " ").c_str()));
  if(_read_only && !_permanent_flags.empty())
    std::fputs("Warning: Mailbox claims to be “read only”, but it still allows permanent flags.", stderr);
  bool const debug = vez::defaults::get_bool("KsDebugFlags");
  if(debug)
  {
    log_line("Msg IDs: " + string_of_numbers(action->message_ids));
    std::vector<std::uint32_t> uids;
    for(auto const& pair : action->uid_sizes)
      uids.push_back(pair.first);
    log_line("UIDs: " + string_of_numbers(uids));
  }
  std::vector<std::uint32_t> uids;
  std::string set;
  if(int const code = prepare_uids_for_current_action(uids, set))
    return code;
  if(uids.empty())
    return result_code::success;
  if(debug)
    log_line("String: " + set);

  fixed_timeouts_t const timeouts(*this, scaled_timeout(read_timeout, uids.size()));
  auto const has_draft = [](std::vector<std::string> const& flags) {
    return std::find(flags.begin(), flags.end(), "\\Draft") != flags.end();
  };
  if(has_draft(action->flags_to_add))
    log_line("Warning: Enabling draft flag for message. Not supported by all servers.");
  if(has_draft(action->flags_to_remove))
    log_line("Warning: Disabling draft flag for message. Not supported by all servers.");

  std::vector<std::string> const wanted_set = legal_flags(action->flags_to_add, _permanent_flags);
  std::vector<std::string> const wanted_cleared = legal_flags(action->flags_to_remove, _permanent_flags);
  std::vector<std::string> const set_flags = permitted_subset_of_flags(wanted_set);
  std::vector<std::string> const cleared_flags = permitted_subset_of_flags(wanted_cleared);
  // Left out silently, a change the mailbox does not keep would pass the
  // verification below and the account take it for stored: in a read-only
  // mailbox none is kept, in another the system flags it does not permit
  // (an ACL that lets the user store \Seen only). Keywords it does not
  // permit are left out, with a note (below).
  std::vector<std::string> refused = refused_flags(wanted_set, set_flags);
  std::vector<std::string> const refused_cleared = refused_flags(wanted_cleared, cleared_flags);
  refused.insert(refused.end(), refused_cleared.begin(), refused_cleared.end());
  if(!refused.empty())
  {
    if(_read_only)
      set_error_string(text::format("Mailbox is in a “read only” state. Cannot store the flags of %zu message%s.",
        uids.size(), plural(uids.size())));
    else
      set_error_string(text::format("The mailbox does not let %s be stored for %zu message%s.",
        text::join(refused, " ").c_str(), uids.size(), plural(uids.size())));
    return _read_only ? imap_code::read_only : imap_code::store_refused;
  }
  note_unpermitted_keywords(wanted_set, set_flags, uids.size());
  std::vector<std::string> stored_set = without_refused_keywords(set_flags);
  std::vector<std::string> stored_cleared = without_refused_keywords(cleared_flags);
  if(int const code = store_flag_change(set, '+', stored_set))
    return code;
  if(int const code = store_flag_change(set, '-', stored_cleared))
    return code;
  if(int const code = verify_stored_flags(uids, set, stored_set, stored_cleared))
    return code;
  return store_gmail_labels(uids, set);
}

// One side of a flag change. When the server refuses the STORE and it names
// a keyword, the flags go again one at a time: a keyword the mailbox will
// not take (too long for it, one too many for a mailbox full of keywords)
// must not hold back \Seen and the other tags of the change. A keyword
// refused on its own is left out of `flags` and reported in the result;
// any other refusal refuses the change, as the whole STORE was refused.
int imap_t::store_flag_change(std::string const& set, char sign, std::vector<std::string>& flags)
{
  if(flags.empty())
    return result_code::success;
  int const code =
    write_command_and_read_responses("UID STORE %s %cFLAGS.SILENT (%s)", set.c_str(), sign, text::join(flags, " ").c_str());
  bool const names_keyword =
    std::any_of(flags.begin(), flags.end(), [](std::string const& flag) { return !flag.empty() && flag.front() != '\\'; });
  if(code == result_code::success || (code != imap_code::no && code != imap_code::bad) || !names_keyword)
    return store_code(code);
  std::vector<std::string> system;
  std::vector<std::string> keywords;
  for(std::string const& flag : flags)
    (!flag.empty() && flag.front() == '\\' ? system : keywords).push_back(flag);
  if(!system.empty())
  {
    if(int const refused = write_command_and_read_responses("UID STORE %s %cFLAGS.SILENT (%s)", set.c_str(), sign,
         text::join(system, " ").c_str()))
      return store_code(refused);
  }
  std::vector<std::string> kept = system;
  for(std::string const& keyword : keywords)
  {
    int const answer =
      write_command_and_read_responses("UID STORE %s %cFLAGS.SILENT (%s)", set.c_str(), sign, keyword.c_str());
    if(answer == result_code::success)
      kept.push_back(keyword);
    else if(refuses_keyword(answer))
      note_refused_keyword(keyword);
    else
      return store_code(answer);
  }
  flags = std::move(kept);
  return result_code::success;
}

// The server's answer to a command naming one keyword says that the mailbox
// will not have it: NO [CANNOT] ("Keyword length too long"), NO [LIMIT] (too
// many keywords), or BAD for a name it does not take.
bool imap_t::refuses_keyword(int code) const
{
  if(code == imap_code::bad)
    return true;
  return code == imap_code::no && (_last_response_code == "CANNOT" || _last_response_code == "LIMIT");
}

void imap_t::note_refused_keyword(std::string const& keyword)
{
  log_line(text::format("Note: The mailbox refuses the keyword “%s” (server response: “%s”); it is left out.",
    keyword.c_str(), response_text().c_str()));
  result().refused_keywords.insert(keyword);
}

// The flags without the keywords the mailbox refused before or in this run.
std::vector<std::string> imap_t::without_refused_keywords(std::vector<std::string> const& flags)
{
  imap_action_t const* const action = imap_action();
  std::vector<std::string> kept;
  for(std::string const& flag : flags)
  {
    bool const refused = !flag.empty() && flag.front() != '\\'
      && (result().refused_keywords.contains(flag)
        || std::any_of(action->refused_keywords.begin(), action->refused_keywords.end(),
          [&](std::string const& other) { return text::ascii_lowercase(other) == text::ascii_lowercase(flag); }));
    if(!refused)
      kept.push_back(flag);
  }
  return kept;
}

// The wanted flags that the permitted subset left out and that the mailbox
// must keep for the change to count: every one in a read-only mailbox, the
// system flags in another.
std::vector<std::string> imap_t::refused_flags(std::vector<std::string> const& wanted,
  std::vector<std::string> const& permitted) const
{
  std::vector<std::string> refused;
  for(std::string const& flag : wanted)
  {
    bool const kept = std::any_of(permitted.begin(), permitted.end(),
      [&](std::string const& other) { return text::ascii_lowercase(other) == text::ascii_lowercase(flag); });
    if(!kept && (_read_only || (!flag.empty() && flag.front() == '\\')))
      refused.push_back(flag);
  }
  return refused;
}

// The keywords of `wanted` that a mailbox taking no new ones leaves out.
// They stay on the messages here, and the account does not offer them
// again; without a word the user would take the tag for being on the
// server, where other clients never see it.
void imap_t::note_unpermitted_keywords(std::vector<std::string> const& wanted,
  std::vector<std::string> const& permitted, std::size_t messages) const
{
  std::vector<std::string> left_out;
  for(std::string const& flag : wanted)
  {
    bool const kept = std::any_of(permitted.begin(), permitted.end(),
      [&](std::string const& other) { return text::ascii_lowercase(other) == text::ascii_lowercase(flag); });
    if(!kept && !flag.empty() && flag.front() != '\\')
      left_out.push_back(flag);
  }
  if(left_out.empty())
    return;
  std::fprintf(stderr, "Note: The mailbox “%s” takes no new keywords: %s stay%s on %zu message%s here and %s not sent to the server\n",
    imap_action()->mailbox_name.c_str(), text::join(left_out, " ").c_str(), left_out.size() == 1 ? "s" : "",
    messages, plural(messages), left_out.size() == 1 ? "is" : "are");
}

// Some servers report the old flags once after a STORE; a NOOP lets them
// catch up. Flags that are still wrong after that were not stored, and the
// account must not take them as stored.
int imap_t::verify_stored_flags(std::vector<std::uint32_t> const& uids, std::string const& set,
  std::vector<std::string> const& set_flags, std::vector<std::string> const& cleared_flags)
{
  for(int round = 0; round < 2; ++round)
  {
    if(round == 1)
    {
      log_line("Warning: Flags not as expected. Rechecking after NOOP (workaround for buggy servers).");
      if(int const code = write_command_and_read_responses("NOOP"))
        return code;
    }
    if(int const code = write_command_and_read_responses("UID FETCH %s (FLAGS)", set.c_str()))
      return code;
    std::uint32_t mismatch = 0;
    for(std::uint32_t const uid : uids)
    {
      auto const found = result().message_updates.find(uid);
      if(found == result().message_updates.end())
      {
        set_error_string(text::format("No updates for UID %u after storing flags.", uid));
        return imap_code::flags_unverified;
      }
      // The newest flags count: records of earlier commands may be older.
      auto const last = std::find_if(found->second.rbegin(), found->second.rend(),
        [](auto const& update) { return update->has_flags(); });
      if(last == found->second.rend())
      {
        set_error_string(text::format("No flags could be fetched for UID %u after storing flags.", uid));
        return imap_code::flags_unverified;
      }
      name_set_t const& flags = (*last)->get_flags();
      bool const all_set = std::all_of(set_flags.begin(), set_flags.end(),
        [&](std::string const& flag) { return flags.count(flag) != 0; });
      bool const none_cleared = std::none_of(cleared_flags.begin(), cleared_flags.end(),
        [&](std::string const& flag) { return flags.count(flag) != 0; });
      if(!all_set || !none_cleared)
      {
        mismatch = uid;
        break;
      }
    }
    if(mismatch == 0)
      return result_code::success;
    if(round == 1)
    {
      set_error_string(text::format("The flags of UID %u are not as stored.", mismatch));
      return imap_code::flags_unverified;
    }
  }
  return result_code::success;
}

int imap_t::store_gmail_labels(std::vector<std::uint32_t> const& uids, std::string const& set)
{
  imap_action_t* const action = imap_action();
  if(!is_gimap || !_gmail_labels_enabled)
    return result_code::success;
  for(bool const add : { true, false })
  {
    std::vector<std::string> labels = add ? action->labels_to_add : action->labels_to_remove;
    if(labels.empty())
      continue;
    encode_gm_labels(labels);
    if(int const code = write_command_and_read_responses("UID STORE %s %cX-GM-LABELS.SILENT (%s)", set.c_str(),
         add ? '+' : '-', text::join(labels, " ").c_str()))
      return store_code(code);
  }
  if(action->labels_to_add.empty() && action->labels_to_remove.empty())
    return result_code::success;
  for(std::uint32_t const uid : uids)
  {
    auto const found = result().message_updates.find(uid);
    if(found == result().message_updates.end())
      continue;
    for(auto& update : found->second)
    {
      auto* const record = dynamic_cast<message_flags_update_t*>(update.get());
      if(!record || !record->has_gm_labels())
        continue;
      record->gm_labels.insert(action->labels_to_add.begin(), action->labels_to_add.end());
      for(std::string const& label : action->labels_to_remove)
        record->gm_labels.erase(label);
    }
  }
  return result_code::success;
}

int imap_t::delete_messages()
{
  imap_action_t* const action = imap_action();
  if(int const code = select_mailbox(0))
    return code;
  if(_read_only)
  {
    std::size_t const count = action->uid_sizes.size();
    set_error_string(text::format("Mailbox is in a “read only” state. Cannot delete %zu %s.", count,
      count == 1 ? "message" : "messages"));
    return imap_code::read_only;
  }
  log_line("Deleting messages");
  std::vector<std::uint32_t> uids;
  std::string set;
  if(int const code = prepare_uids_for_current_action(uids, set))
    return code;
  if(uids.empty())
    return result_code::success;
  fixed_timeouts_t const timeouts(*this, scaled_timeout(read_timeout, uids.size()));
  if(has_capability("UIDPLUS"))
  {
    if(int const code = mark_deleted(set))
      return code;
    int const code = write_command_and_read_responses("UID EXPUNGE %s", set.c_str());
    if(code == result_code::success)
      return check_removed(uids);
    if(code != imap_code::bad)
      return code;
    // Refused by a server that offers it: failed here, the deletion would be
    // tried again and again. The messages are marked; the expunge goes the
    // way of a server without UIDPLUS, which spares the others.
    log_line("Warning: The server refused UID EXPUNGE, though it offers UIDPLUS; expunging the older way.");
    _capabilities.erase("UIDPLUS");
    set_error_string(std::string());
  }
  int const code = delete_without_uidplus(uids, set);
  return code == result_code::success ? check_removed(uids) : code;
}

// A server may answer OK and still keep messages whose rights do not let the
// user delete them (an ACL without the rights to mark or to expunge): taken
// for deleted, they would vanish here while the server holds them. Its
// EXPUNGE responses took the removed ones out of the sequence-number table;
// the action's UIDs were all in it when the action began.
int imap_t::check_removed(std::vector<std::uint32_t> const& uids)
{
  std::set<std::uint32_t> const ours(uids.begin(), uids.end());
  std::vector<std::uint32_t> const& table = _sequence_number_to_uid.values();
  std::size_t const kept =
    std::size_t(std::count_if(table.begin(), table.end(), [&](std::uint32_t uid) { return ours.count(uid) != 0; }));
  if(kept == 0)
    return result_code::success;
  set_error_string(text::format("The server kept %zu of %zu message%s to delete in “%s”; the mailbox does not let them "
                                "be deleted.",
    kept, uids.size(), plural(uids.size()), imap_action()->get_key().c_str()));
  return imap_code::no;
}

// The UIDs marked \Deleted that are not the action's, in the server's order.
int imap_t::search_other_deleted(std::vector<std::uint32_t> const& uids, std::vector<std::uint32_t>& others)
{
  others.clear();
  if(int const code = write_command_and_read_responses("UID SEARCH DELETED"))
    return code;
  std::set<std::uint32_t> const ours(uids.begin(), uids.end());
  for(std::uint32_t const uid : _search_results)
  {
    if(ours.count(uid) == 0)
      others.push_back(uid);
  }
  return result_code::success;
}

int imap_t::delete_without_uidplus(std::vector<std::uint32_t> const& uids, std::string const& set)
{
  std::vector<std::uint32_t> others;
  if(_uid_search_works)
  {
    int const code = search_other_deleted(uids, others);
    if(code == imap_code::bad)
    {
      _uid_search_works = false;
      log_line("Warning: Server appears to not handle UID SEARCH. Messages are left marked as deleted.");
    }
    else if(code != result_code::success)
      return code;
  }
  if(!_uid_search_works)
    return leave_marked(uids, set, "the server cannot tell which other messages are marked as deleted");

  std::string const others_text = comma_list(others);
  imap_action_t const* const action = imap_action();
  if(!others.empty() && action->before_unmarking && !action->before_unmarking(action->uidvalidity, others))
  {
    set_error_string("The record of the messages other clients marked as deleted could not be written to the disk; "
                     "their marks stay, nothing was deleted, and it is tried again later.");
    return imap_code::temporary;
  }
  if(!others.empty())
  {
    if(int const code = write_command_and_read_responses("UID STORE %s -FLAGS.SILENT (\\Deleted)", others_text.c_str()))
      return code;
  }
  // Puts the marks of the others back, also when the deletion fails halfway.
  auto const restore = [&](int code) {
    if(others.empty())
      return code;
    bool const connected = is_connected();
    int const restored = connected
      ? write_command_and_read_responses("UID STORE %s +FLAGS.SILENT (\\Deleted)", others_text.c_str())
      : code;
    if(restored == result_code::success && action->after_remarking)
      action->after_remarking(action->uidvalidity, others);
    // The next synchronisation of the mailbox puts them back.
    else if(restored != result_code::success && action->left_unmarked)
      action->left_unmarked(action->uidvalidity, others);
    if(connected && code == result_code::success)
      code = restored;
    return code;
  };
  if(int const code = mark_deleted(set))
    return restore(code);
  // Another client may have marked a message since the search.
  std::vector<std::uint32_t> newcomers;
  if(int const code = search_other_deleted(uids, newcomers))
    return restore(code);
  if(!newcomers.empty())
  {
    int const code = leave_marked(uids, set, "another client marked messages as deleted meanwhile");
    return restore(code);
  }
  std::set<std::uint32_t> const ours(uids.begin(), uids.end());
  int code = write_command_and_read_responses("EXPUNGE");
  code = restore(code);
  for(auto const& [uid, updates] : result().message_updates)
  {
    bool const expunged = std::any_of(updates.begin(), updates.end(), [](auto const& u) { return u->is_expunged(); });
    if(expunged && ours.count(uid) == 0)
      log_line(text::format("Warning: UID %u was removed from the mailbox too (by another client).", uid));
  }
  return code;
}

int imap_t::mark_deleted(std::string const& set)
{
  // Recorded before it goes out: should the process die before the
  // expunge, the next start tells our mark from another client's.
  if(imap_action_t const* const action = imap_action(); action && action->before_marking && !action->before_marking())
  {
    set_error_string("The record of the messages about to be marked as deleted could not be written to the disk; "
                     "nothing was marked, and it is tried again later.");
    return imap_code::temporary;
  }
  // Counted from the moment it goes out: a connection lost before the
  // answer may have lost only the answer.
  result().deletion_marked = true;
  int const code = write_command_and_read_responses("UID STORE %s +FLAGS.SILENT (\\Deleted)", set.c_str());
  if(code == imap_code::no || code == imap_code::bad)
    result().deletion_marked = false;
  return code;
}

int imap_t::leave_marked(std::vector<std::uint32_t> const& uids, std::string const& set, char const* reason)
{
  if(int const code = mark_deleted(set))
    return code;
  set_error_string(text::format("%zu message%s in “%s” marked as deleted but not removed: %s.", uids.size(),
    plural(uids.size()), imap_action()->get_key().c_str(), reason));
  std::fprintf(stderr, "Warning: %s\n", get_error_string().c_str());
  return imap_code::left_marked;
}

} // namespace ks
