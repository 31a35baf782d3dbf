// Uploading stored messages into a mailbox with APPEND, and what uploads and
// copies share: the start, the meaning of a refusal, and the listing of a
// target the account does not know yet.
//
// Nothing of an upload is rolled back: messages appended before a failure
// stay on the server and their UIDs stay in the result, one for each message
// in order, so that the account never sends them again. A message whose
// upload was cut off after its text went out may be on the server without the
// client knowing; a retry of the action looks for it (Message-ID and size)
// before it sends it again.
//
// A server that refused a message as it was gets it rewritten the next time
// that same message is uploaded (re-encoded bodies or repaired headers); the
// rewriting is bound to the message's text, never to whatever comes next.
#include "imap.h"

#include "imap_helpers.h"
#include "smtp_message.h"

#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <VezMIME/placeholder_marker.h>
#include <VezMIME/reencode.h>
#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/time_units.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string_view>

namespace ks {
namespace {

// How long after a connection is made a message that may have gone on an
// earlier one is looked for (see upload_message).
constexpr std::chrono::milliseconds earlier_appends_settle{ 1000 };

namespace workaround {
inline constexpr unsigned reencode = 1;
inline constexpr unsigned sanitize_set = 2;   // headers repaired, encoded words written again
inline constexpr unsigned sanitize_clear = 4; // headers repaired only
} // namespace workaround

// Refused messages waiting for their retry; far more than are ever pending.
inline constexpr std::size_t max_workarounds = 64;
// Larger messages wait for the server's go-ahead even with LITERAL+.
inline constexpr std::uint64_t largest_non_synchronizing_literal = 4095;

bool debug_recursive_name()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugRecursiveName");
  return enabled;
}

bool debug_flags()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugIMAPFlags");
  return enabled;
}

bool safety_catch()
{
  static bool const enabled = vez::defaults::get_bool("KsIMAPSafetyCatchEnabled");
  return enabled;
}

// Bytes on the wire: every line feed goes out as CR LF.
std::uint64_t literal_size(std::string_view text)
{
  return text.size() + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// A Message-ID that can stand in a quoted search string as it is.
bool searchable(std::string const& message_id)
{
  return !message_id.empty() && message_id.size() <= 998
    && std::all_of(message_id.begin(), message_id.end(),
      [](char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; });
}

bool would_sanitize(std::string const& text, bool encoded_words)
{
  std::string dry_run = no_header_value;
  return sanitize_headers(text, dry_run, encoded_words);
}

// The key with the server's delimiter in place of "/".
std::string with_delimiter(std::string key, char delimiter)
{
  if(delimiter != '\0')
    std::replace(key.begin(), key.end(), '/', delimiter);
  return key;
}

} // namespace

int imap_t::add_messages()
{
  imap_action_t* const action = imap_action();
  bool const copy = action->kind == action_kind::copy_messages;
  _move_failed = false;
  if(debug_recursive_name())
  {
    clear_log();
    log_this_action = true;
  }
  log_line(copy ? text::format("Copying %zu message(s)", action->uid_sizes.size())
                : text::format("Adding %zu message(s)", action->messages_to_append.size()));
  if(copy && action->destination_mailbox.empty())
  {
    set_error_string("The copy names no destination mailbox.");
    return result_code::internal;
  }
  if(int const code = authorize())
    return code;
  // A selected mailbox learns about new messages (on a selected mailbox this
  // is a NOOP and the UIDs of new messages).
  if(copy || !has_capability("UIDPLUS") || safety_catch() || is_mailbox_selected())
  {
    int const code = select_mailbox(select_option::create);
    // A target that some servers refuse to select when it does not exist yet:
    // the APPEND's TRYCREATE leads to its creation.
    bool const missing_target = !copy && (code == imap_code::select_refused || code == imap_code::nonexistent);
    if(missing_target)
      log_line("Note: Uploading into a mailbox that cannot be selected (yet).");
    else if(code != result_code::success)
      return code;
  }
  if(_read_only && is_mailbox_semi_selected())
  {
    set_error_string("Mailbox is in a “read only” state.");
    return imap_code::read_only;
  }
  std::string const key = copy ? action->destination_mailbox : action->get_key();
  std::string name;
  if(int const code = resolve_mailbox_name(key, name))
    return code;
  return copy ? copy_messages(key, name) : upload_messages(key, name);
}

int imap_t::upload_messages(std::string const& key, std::string const& name)
{
  imap_action_t* const action = imap_action();
  std::size_t const count = action->messages_to_append.size();
  auto& uids = result().destination_uids;
  int code = action->before_upload && !action->before_upload() ? unrecorded_upload() : result_code::success;
  for(std::size_t i = 0; code == result_code::success && i < count; ++i)
  {
    bool last = false;
    code = upload_message(i, key, name, last);
    if(last)
      break;
  }
  std::size_t const uploaded = std::min(uids.size(), count);
  if(uploaded < count)
  {
    result().messages_not_uploaded = count - uploaded;
    std::string const why = code != result_code::success ? get_error_string()
                                                          : std::string("the rest is left for the next run.");
    set_error_string(text::format("%zu of %zu messages were not uploaded to “%s”: %s", count - uploaded, count,
      key.c_str(), why.c_str()));
    log_line("Warning: " + get_error_string());
  }
  // Once a message is on the server the result must reach the account, which
  // sees from it which messages are still to be uploaded.
  if(code != result_code::success && uploaded == 0)
    return code;
  return finish_upload();
}

// Sent without its record on the disk, a message the server took before the
// process ended would go up again after the restart: the action waits for a
// later run instead.
int imap_t::unrecorded_upload()
{
  set_error_string("The record of the messages about to go to the server could not be written to the disk; "
                   "nothing was sent, and it is tried again later.");
  return imap_code::temporary;
}

int imap_t::upload_message(std::size_t index, std::string const& key, std::string const& name, bool& last)
{
  imap_action_t* const action = imap_action();
  std::shared_ptr<body_part_t> const& message = action->messages_to_append[index];
  auto& uids = result().destination_uids;
  if(!message)
  {
    set_error_string(text::format("Message %zu of the upload is missing.", index + 1));
    return result_code::internal;
  }
  if(placeholder::is_placeholder_tree(*message))
  {
    set_error_string(text::format("Message %zu of the upload is a placeholder for a message the server could not "
                                  "deliver; placeholders are never uploaded.",
      index + 1));
    return result_code::internal;
  }
  std::optional<std::string> const stored = outgoing::stored_text(*message);
  if(!stored)
  {
    set_error_string(text::format("Message %zu of the upload has no stored text.", index + 1));
    return result_code::internal;
  }

  std::size_t const text_key = std::hash<std::string_view>{}(*stored);
  unsigned const workarounds = take_workarounds(text_key);
  std::string text = *stored;
  if(workarounds & workaround::reencode)
  {
    log_line("Warning: Attempting to reencode message before appending.");
    std::string out;
    reencode(text, reencode_none, out);
    text.swap(out);
  }
  for(bool const encoded_words : { true, false })
  {
    if(workarounds & (encoded_words ? workaround::sanitize_set : workaround::sanitize_clear))
    {
      std::string out;
      sanitize_headers(text, out, encoded_words);
      text.swap(out);
    }
  }

  std::string flags;
  if(int const code = flags_for_upload(*message, flags))
    return code;
  std::string const received = message->get_header("#date-received", "");
  std::int64_t const seconds = has_header_value(received) && !received.empty()
    ? seconds_since_epoch(received, "%F %T")
    : static_cast<std::int64_t>(std::time(nullptr));
  std::string const date = date_in_local_zone(seconds, "%e-%b-%Y %T");
  std::uint32_t const floor = action->last_seen_uid == 0xFFFFFFFF ? 0 : action->last_seen_uid;

  if(index > 0 && !has_capability("UIDPLUS"))
  {
    if(int const code = write_command_and_read_responses("NOOP"))
      return code;
  }
  std::uint64_t const size = literal_size(text);
  if(action->retry_count > 0 || action->look_for_earlier_uploads)
  {
    // The run before may have been cut off after this message went out.
    // The server still stores an APPEND whose whole text it had when the
    // connection went (Dovecot tens of milliseconds later, a few hundred for
    // 30 MB on a busy machine): looked for sooner, it is not there yet, and
    // the message would go a second time.
    wait_for_earlier_connections(earlier_appends_settle);
    std::string const message_id = message->get_header("message-id.split", "");
    std::uint32_t found = 0;
    if(int const code = find_earlier_upload(message_id, size, found))
      return code;
    if(found == 0 && size != literal_size(*stored))
    {
      if(int const code = find_earlier_upload(message_id, literal_size(*stored), found))
        return code;
    }
    if(found != 0)
    {
      log_line(text::format("Message %zu is on the server already (UID %u) and is not uploaded again.", index + 1,
        found));
      uids.push_back(found);
      result().earlier_uploads_found.push_back(found);
      return result_code::success;
    }
  }
  if(_append_limit != 0 && size > _append_limit)
  {
    set_error_string(text::format("Cannot upload message with size larger than allowed by the server (%zu > %llu).",
      static_cast<std::size_t>(size), static_cast<unsigned long long>(_append_limit)));
    return imap_code::too_big;
  }

  std::vector<std::string> held_keywords;
  for(bool created = false;;)
  {
    std::string tag;
    bool const non_synchronizing = sends_non_synchronizing(size);
    int code = send_append(name, flags, date, text, tag);
    bool const answered = code == result_code::success;
    if(answered)
      code = read_append_responses(tag);
    if(non_synchronizing && non_synchronizing_refused(code, tag))
      continue;
    if(!non_synchronizing)
      settle_synchronizing_literals(code);
    if(held_keywords.empty() && hold_back_keywords(code, flags, held_keywords))
      continue;
    if(answered)
      code = note_refused_text(code, text, text_key);
    if(code == result_code::success && !held_keywords.empty())
      code = store_held_keywords(index, held_keywords);
    if(code == result_code::success && _gmail_labels_enabled && has_capability("X-GM-EXT-1")
      && uids.size() == index + 1)
    {
      std::vector<std::string> labels;
      message->get_header_bodies(string_to_field_path("#gm-label"), labels);
      if(!labels.empty())
      {
        encode_gm_labels(labels);
        code = write_command_and_read_responses("UID STORE %u X-GM-LABELS.SILENT (%s)", uids.back(),
          text::join(labels, " ").c_str());
      }
    }
    if(code == imap_code::try_create && !created)
    {
      if(int const create = create_missing_target(name))
        return create;
      created = true;
      continue;
    }
    if(code == imap_code::no || code == imap_code::alert)
      return explain_refusal(code, key, name);
    if(code != result_code::success)
      return code;
    break;
  }
  if(int const code = check_target_known(key, name))
    return code;
  if(int const code = account_for_upload(index, *message, floor, size))
    return code;
  // A rewritten message in a retry ends it: the account looks at the outcome
  // before the others go.
  last = workarounds != 0 && action->retry_count > 0;
  return result_code::success;
}

// An APPEND refused for a keyword it carries (too long for the mailbox, one
// too many) goes once more with the system flags alone: a tag must not keep
// the message off the server. `flags` loses its keywords, which `held` takes.
bool imap_t::hold_back_keywords(int code, std::string& flags, std::vector<std::string>& held)
{
  if(!refuses_keyword(code))
    return false;
  std::vector<std::string> system;
  for(std::string& flag : text::split(flags, " "))
  {
    if(flag.empty())
      continue;
    (flag.front() == '\\' ? system : held).push_back(std::move(flag));
  }
  if(held.empty())
    return false;
  log_line(text::format("Note: The upload was refused with its keywords (%s); it goes again without them.",
    text::join(held, " ").c_str()));
  flags = text::join(system, " ");
  return true;
}

// The keywords an upload went without, stored on the new message one at a
// time: those the mailbox takes are on the server as on the message here,
// and the others are reported refused. Without the new UID none can be
// stored, and all count as refused: the next synchronisation would otherwise
// take them off the message here. With the UID but no selection (a mailbox
// made for the upload) they are reported unstored: the account stores them
// later, and learns then which the mailbox refuses.
int imap_t::store_held_keywords(std::size_t index, std::vector<std::string> const& held)
{
  auto const& uids = result().destination_uids;
  for(std::string const& keyword : held)
  {
    if(uids.size() != index + 1 || uids.back() == 0)
    {
      note_refused_keyword(keyword);
      continue;
    }
    if(!is_mailbox_selected())
    {
      result().unstored_keywords[uids.back()].insert(keyword);
      continue;
    }
    int const code = write_command_and_read_responses("UID STORE %u +FLAGS.SILENT (%s)", uids.back(), keyword.c_str());
    if(code == imap_code::no || code == imap_code::bad)
      note_refused_keyword(keyword);
    else if(code != result_code::success)
      return code;
  }
  return result_code::success;
}

unsigned imap_t::take_workarounds(std::size_t text_key)
{
  unsigned flags = 0;
  auto const mine = [&](auto const& entry) { return entry.first == text_key; };
  for(auto const& entry : _workarounds)
  {
    if(mine(entry))
      flags |= entry.second;
  }
  _workarounds.erase(std::remove_if(_workarounds.begin(), _workarounds.end(), mine), _workarounds.end());
  return flags;
}

int imap_t::flags_for_upload(body_part_t const& message, std::string& flags)
{
  std::string const provided = header_value_or(message.get_header("#imap-keywords", ""), "");
  if(debug_flags())
    log_line("Flags provided: " + provided);
  std::vector<std::string> desired;
  for(std::string& flag : text::split(provided, " "))
  {
    if(!flag.empty())
      desired.push_back(std::move(flag));
  }
  if(debug_flags())
    log_line("Flags desired: " + text::join(desired, ", "));
  // PERMANENTFLAGS of whichever mailbox was selected last: the server's own
  // system flags, if it has any, are the same in all of them.
  desired = without_refused_keywords(legal_flags(desired, _permanent_flags));
  bool const beyond_seen_and_draft = std::any_of(desired.begin(), desired.end(),
    [](std::string const& flag) { return flag != "\\Draft" && flag != "\\Seen"; });
  if(beyond_seen_and_draft)
  {
    // Which flags the mailbox keeps is known once it is selected. A target
    // that cannot be selected may not exist yet: the APPEND's answer leads
    // to its creation, and the flags go unchecked.
    if(!is_mailbox_selected())
    {
      int const code = select_mailbox(select_option::create);
      if(code == imap_code::select_refused || code == imap_code::nonexistent)
      {
        log_line("Note: The flags of the message go unchecked: the mailbox cannot be selected.");
        flags = text::join(desired, " ");
        return result_code::success;
      }
      if(code != result_code::success)
        return code;
    }
    if(debug_flags())
      log_line("Permanent flags: "
        + text::join(std::vector<std::string>(_permanent_flags.begin(), _permanent_flags.end()), ", "));
    if(_permanent_flags.count("\\*") == 0)
    {
      std::vector<std::string> permitted = permitted_subset_of_flags(desired);
      note_unpermitted_keywords(desired, permitted, 1);
      desired = std::move(permitted);
    }
    if(debug_flags())
      log_line("Flags allowed: " + text::join(desired, ", "));
  }
  flags = text::join(desired, " ");
  return result_code::success;
}

bool imap_t::sends_non_synchronizing(std::uint64_t size) const
{
  return size <= largest_non_synchronizing_literal && !_synchronizing_literals
    && (has_capability("LITERAL+") || has_capability("LITERAL-"));
}

int imap_t::send_append(std::string const& name, std::string const& flags, std::string const& date,
  std::string const& text, std::string& tag)
{
  std::uint64_t const size = literal_size(text);
  bool const non_synchronizing = sends_non_synchronizing(size);
  if(int const code = write_command(tag, "APPEND %s (%s) \"%s\" {%llu%s}", name.c_str(), flags.c_str(), date.c_str(),
       static_cast<unsigned long long>(size), non_synchronizing ? "+" : ""))
    return code;
  if(!non_synchronizing)
  {
    std::uint64_t const saved_write = write_timeout;
    write_timeout = read_timeout;
    _continuation_expected = true;
    int const code = read_and_parse_responses(tag, false);
    _continuation_expected = false;
    write_timeout = saved_write;
    if(code != result_code::success)
      return code;
    if(!_continuation_seen)
    {
      set_error_string("The server completed APPEND before the message was sent.");
      return result_code::internal;
    }
  }
  return write_data(text.begin(), text.end(), false, true);
}

// Some servers offer LITERAL+ and cannot read it: they answer BAD, or close
// the connection, each time. Sent the same way again, the message would never
// reach them. A BAD leaves the connection usable, and the message goes again
// at once; after a lost connection the retry of the action sends it.
bool imap_t::non_synchronizing_refused(int code, std::string const& tag)
{
  bool const lost = code != result_code::success && _response_tag != tag && (saw_bye() || !internal_is_connected());
  if(code != imap_code::bad && !lost)
    return false;
  log_line(text::format("Note: The server answered a message sent without waiting for its go-ahead with %s; "
                        "messages wait for it now.",
    lost ? "the end of the connection" : "BAD"));
  _synchronizing_literals = true;
  _synchronizing_unconfirmed = true;
  return !lost;
}

// A BAD that comes after the go-ahead too is about something else (the
// flags, the date, the text), and says nothing against the literal; a lost
// connection says nothing either way.
void imap_t::settle_synchronizing_literals(int code)
{
  if(!_synchronizing_unconfirmed)
    return;
  if(code == imap_code::bad)
  {
    log_line("Note: Refused after the go-ahead too: the literal was not what the server refused.");
    _synchronizing_literals = false;
    _synchronizing_unconfirmed = false;
    return;
  }
  if(code != result_code::success && (saw_bye() || !internal_is_connected()))
    return;
  _synchronizing_unconfirmed = false;
  log_line("Warning: The server refused a message sent without waiting for its go-ahead, though it offers LITERAL+ "
           "or LITERAL-; messages wait for the go-ahead on this connection from now on.");
}

// A timeout here closes the connection (the APPEND's answer may still come
// and would be taken for the next command's): whether the message arrived is
// then for the retry to find out.
int imap_t::read_append_responses(std::string const& tag)
{
  fixed_timeouts_t const timeouts(*this, add_messages_timeout);
  return read_and_parse_responses(tag, false);
}

// What some servers' refusals say about the text: the retry of this message
// (and of no other) sends it rewritten.
int imap_t::note_refused_text(int code, std::string const& text, std::size_t text_key)
{
  if(code != imap_code::bad && code != imap_code::no && !saw_bye())
    return code;
  std::string const& response = response_text();
  if(code == imap_code::bad)
  {
    if(response.find("BAD Command Error. 10") != std::string::npos)
    {
      log_line("Warning: Detected Exchange IMAP server bug. Trying to work around it by reencoding.");
      _workarounds.emplace_back(text_key, workaround::reencode);
    }
    else if(response.find("BAD Command Argument Error. 11") != std::string::npos && would_sanitize(text, true))
    {
      log_line("Warning: Detected Exchange IMAP server bug (11). Trying to work around it by reencoding headers.");
      _workarounds.emplace_back(text_key, workaround::sanitize_set);
    }
  }
  else
  {
    if(text.find('\0') != std::string::npos)
    {
      log_line("Warning: IMAP server rejected literal with NUL character. Working around it by reencoding.");
      _workarounds.emplace_back(text_key, workaround::reencode);
      code = imap_action()->retry_count == 0 ? imap_code::bad : imap_code::refused;
    }
    if(would_sanitize(text, false))
    {
      log_line("Warning: IMAP server rejected literal with bad headers. Retrying triggers reencoding.");
      _workarounds.emplace_back(text_key, workaround::sanitize_clear);
    }
  }
  if(_workarounds.size() > max_workarounds)
    _workarounds.erase(_workarounds.begin(), _workarounds.end() - max_workarounds);
  return code;
}

// The whole mailbox is searched: a synchronisation since the cut may have
// taught the account the message's UID as that of a message like any other.
int imap_t::find_earlier_upload(std::string const& message_id, std::uint64_t size, std::uint32_t& uid)
{
  uid = 0;
  if(!searchable(message_id))
  {
    log_line("Note: A message without a usable Message-ID cannot be looked for before it is uploaded again.");
    return result_code::success;
  }
  if(!is_mailbox_selected())
  {
    if(int const code = select_mailbox(select_option::create))
      return code;
  }
  if(int const code = write_command_and_read_responses("UID SEARCH HEADER MESSAGE-ID \"%s\"", message_id.c_str()))
    return code;
  auto const& uids = result().destination_uids;
  std::set<std::uint32_t> const taken(uids.begin(), uids.end());
  std::vector<std::uint32_t> const& held = imap_action()->uids_held_at_destination;
  std::vector<std::uint32_t> candidates;
  for(std::uint32_t const found : _search_results)
  {
    if(taken.count(found) == 0 && !std::binary_search(held.begin(), held.end(), found))
      candidates.push_back(found);
  }
  if(candidates.empty())
    return result_code::success;
  std::map<std::uint32_t, std::uint64_t> sizes;
  int const code = server_sizes(candidates, sizes);
  for(std::uint32_t const candidate : candidates)
  {
    auto const found = sizes.find(candidate);
    if(found != sizes.end() && found->second == size)
    {
      uid = candidate;
      break;
    }
  }
  if(code != result_code::success)
    uid = 0;
  return code;
}

// The sizes are looked at and taken back out: the account learns them from
// the fetch after the upload, and of UIDs it does not know yet it learns
// nothing here. A destination mailbox's answers go to no result at all.
int imap_t::server_sizes(std::vector<std::uint32_t> const& candidates, std::map<std::uint32_t, std::uint64_t>& sizes)
{
  auto& updates = result().message_updates;
  std::map<std::uint32_t, std::size_t> before;
  for(std::uint32_t const candidate : candidates)
  {
    auto const found = updates.find(candidate);
    before[candidate] = found == updates.end() ? std::size_t(-1) : found->second.size();
  }
  std::string const set = comma_list(candidates);
  if(_destination_mailbox)
  {
    // Most are known from the Message-IDs' answer.
    std::vector<std::uint32_t> unknown;
    for(std::uint32_t const candidate : candidates)
    {
      if(!_destination_sizes.contains(candidate))
        unknown.push_back(candidate);
    }
    int code = result_code::success;
    if(!unknown.empty())
      code = write_command_and_read_responses("UID FETCH %s (RFC822.SIZE)", comma_list(unknown).c_str());
    for(std::uint32_t const candidate : candidates)
    {
      if(auto const found = _destination_sizes.find(candidate); found != _destination_sizes.end())
        sizes[candidate] = found->second;
    }
    return code;
  }
  int const code = write_command_and_read_responses("UID FETCH %s (RFC822.SIZE)", set.c_str());
  for(std::uint32_t const candidate : candidates)
  {
    auto const found = updates.find(candidate);
    if(found == updates.end())
      continue;
    std::size_t const kept = before[candidate] == std::size_t(-1) ? 0 : before[candidate];
    auto& records = found->second;
    for(std::size_t k = kept; k < records.size(); ++k)
    {
      if(records[k]->has_size() && !sizes.contains(candidate))
        sizes[candidate] = records[k]->get_size();
    }
    records.resize(std::min(kept, records.size()));
    if(records.empty() && before[candidate] == std::size_t(-1))
      updates.erase(found);
  }
  return code;
}

int imap_t::account_for_upload(std::size_t index, body_part_t const& message, std::uint32_t floor, std::uint64_t size)
{
  imap_action_t* const action = imap_action();
  auto& uids = result().destination_uids;
  std::size_t const known = uids.size();
  if(known == index + 1)
  {
    if(!has_capability("UIDPLUS"))
      log_line(text::format("Note: Retrieved APPEND UID even though no UIDPLUS capability was advertised (%u).",
        uids.back()));
  }
  else if(known != index)
  {
    set_error_string(text::format("Unexpected number of known destination UIDs for APPEND (%zu != %zu).", known, index));
    return imap_code::unparsable;
  }
  else
  {
    std::uint32_t uid = 0;
    std::string const message_id = header_value_or(message.get_header("message-id.split", ""), "");
    // Without a Message-ID any other message without one would match.
    if(message_id.empty())
      log_line("Warning: The uploaded message has no Message-ID; its UID stays unknown.");
    else
    {
      if(!is_mailbox_selected())
      {
        if(int const code = select_mailbox(select_option::create))
          return code;
      }
      forget_message_ids();
      std::set<std::uint32_t> taken(uids.begin(), uids.end());
      if(int const code = search_for_message(false, no_header_value, message_id, floor, taken, uid))
        return code;
      // The sender chose the Message-ID: another message with it may have
      // come in since the mailbox was read, before the APPEND. The copy is
      // the one of this size.
      std::vector<std::uint32_t> candidates;
      if(uid != 0)
        candidates.push_back(uid);
      for(auto const& [found, id] : _message_ids)
      {
        if(uid != 0 && id == message_id && found > floor && taken.insert(found).second)
          candidates.push_back(found);
      }
      uid = 0;
      if(!candidates.empty())
      {
        std::map<std::uint32_t, std::uint64_t> sizes;
        if(int const code = server_sizes(candidates, sizes))
          return code;
        for(std::uint32_t const candidate : candidates)
        {
          auto const found = sizes.find(candidate);
          if(found != sizes.end() && found->second == size)
          {
            uid = candidate;
            break;
          }
        }
        if(uid == 0)
        {
          // A server that changed the text on its way in: the newest is the
          // copy, which came in with the APPEND after the others.
          uid = *std::max_element(candidates.begin(), candidates.end());
          log_line(text::format("Note: No message with the uploaded one's Message-ID has its size (%llu); the newest, "
                                "UID %u, is taken for its copy.", static_cast<unsigned long long>(size), uid));
        }
      }
    }
    uids.push_back(uid);
  }
  if(is_mailbox_selected() && uids.back() != 0 && uids.back() == action->last_seen_uid + 1)
    action->last_seen_uid = uids.back();
  return result_code::success;
}

int imap_t::finish_upload()
{
  auto& uids = result().destination_uids;
  if(uids.empty())
    return result_code::success;
  std::uint32_t first = 0;
  for(std::uint32_t const uid : uids)
  {
    if(uid != 0 && (first == 0 || uid < first))
      first = uid;
  }
  if(first != 0 && is_mailbox_selected() && internal_is_connected())
  {
    if(write_command_and_read_responses("UID FETCH %u:* (RFC822.SIZE)", first) != result_code::success)
      log_line("Warning: Failed to get IMAP server sizes for recently uploaded messages (ignoring failure).");
  }
  for(std::uint32_t const uid : uids)
  {
    if(uid == 0)
      continue;
    auto& records = result().message_updates[uid];
    if(std::none_of(records.begin(), records.end(), [](auto const& record) { return record->has_size(); }))
      records.push_back(std::make_shared<message_size_t>(0));
  }
  return result_code::success;
}

// --- what uploads and copies share ---------------------------------------------------------------

int imap_t::explain_refusal(int code, std::string const& key, std::string const& name)
{
  std::string const refusal = get_error_string();
  if(int const namespaces = read_namespaces())
    return namespaces;
  set_error_string(refusal);
  bool const debug = debug_recursive_name();
  auto const& personal = _personal_namespaces;
  if(debug)
  {
    std::fprintf(stderr, "First private namespace: %s\n", personal.front().first.c_str());
    std::fprintf(stderr, " Destination mailbox: %s\n", key.c_str());
    std::fprintf(stderr, " UTF7-name: %s\n", name.c_str());
  }
  bool inside = personal.front().first.empty();
  for(auto const& [prefix, delimiter] : personal)
  {
    if(debug)
      std::fprintf(stderr, " private namespace: '%s'\n", prefix.c_str());
    std::string const name = with_delimiter(key, delimiter);
    bool const below = name == prefix
      || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0
        && (delimiter == '\0' || name[prefix.size()] == delimiter));
    inside = inside || (!prefix.empty() && below);
  }
  log_line(text::format("Refusal (%d) of “%s”, %s the personal namespaces.", code, key.c_str(),
    inside ? "inside" : "outside"));
  return inside ? imap_code::refused : imap_code::outside_namespaces;
}

int imap_t::create_missing_target(std::string const& name)
{
  log_line(text::format("Warning: Mailbox does not exist (%s). Attempting to create it.", name.c_str()));
  if(int const code = write_command_and_read_responses("CREATE %s", name.c_str()))
    return code;
  return write_command_and_read_responses("SUBSCRIBE %s", name.c_str());
}

int imap_t::check_target_known(std::string const& key, std::string const& name)
{
  imap_action_t* const action = imap_action();
  if(action->destination_known)
    return result_code::success;
  auto const listed = [&] { return result().mailboxes.count(key) != 0; };
  if(int const code = write_command_and_read_responses("LSUB \"\" %s", name.c_str()))
    return code;
  if(!listed())
  {
    if(int const code = write_command_and_read_responses("SUBSCRIBE %s", name.c_str()))
      return code;
    if(int const code = write_command_and_read_responses("LSUB \"\" %s", name.c_str()))
      return code;
  }
  if(!listed())
  {
    log_line(text::format("Warning: Succesfully added/copied message to non-existing mailbox (maybe Gmail?): %s (utf7: "
                          "%s)\n",
      key.c_str(), name.c_str()));
    result().mailboxes[key] = mailbox_info_t{};
  }
  // Once is enough for every later message of the action.
  action->destination_known = true;
  return result_code::success;
}

} // namespace ks
