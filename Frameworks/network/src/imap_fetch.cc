// One untagged FETCH response into message-update records of the current
// result, with the sequence-number table kept in step with the UIDs the
// server reports.
#include "imap.h"

#include <VezMIME/body_part.h>
#include <VezMIME/html_text_ahead.h>
#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>

namespace ks {
namespace {

using updates_t = std::vector<std::shared_ptr<message_update_t>>;

bool yahoo_mismatch_workaround()
{
  static bool const enabled = vez::defaults::get_bool("KsYahooMismatchWorkaroundEnabled");
  return enabled;
}

message_flags_update_t* flags_or_labels_record(updates_t& updates)
{
  for(auto const& update : updates)
  {
    if(update->has_flags() || update->has_gm_labels())
      return dynamic_cast<message_flags_update_t*>(update.get());
  }
  return nullptr;
}

} // namespace

bool imap_t::move_pending(std::uint32_t uid, updates_t& pending)
{
  // A UID alone makes an entry too: the message exists, with nothing known
  // of it yet (a synchronisation learns the mailbox's UIDs this way). Records
  // that came before the UID belong to it as much as the later ones, except a
  // second size or body.
  updates_t& updates = result().updates_for(uid);
  bool duplicate = false;
  for(auto& record : pending)
  {
    if(verify_unique_message_update(uid, *record, updates))
      updates.push_back(std::move(record));
    else
      duplicate = true;
  }
  pending.clear();
  return duplicate;
}

int imap_t::fetch_target(std::uint32_t n, updates_t*& target, updates_t& pending, std::uint32_t& uid, bool& duplicate)
{
  target = &pending;
  uid = 0;
  if(_destination_mailbox)
    return result_code::success;
  if(int const code = verify_sequence_number(n))
    return code;
  uid = sequence_number_to_uid(n);
  if(uid != 0)
  {
    duplicate = move_pending(uid, pending) || duplicate;
    target = &result().updates_for(uid);
  }
  return result_code::success;
}

int imap_t::fetch_uid_item(std::uint32_t n, updates_t& pending, bool& duplicate)
{
  std::uint32_t uid = 0;
  if(!parse_unsigned(uid))
  {
    set_error_string(text::format("Unable to parse UID (%s).", next_characters(20).c_str()));
    return imap_code::unparsable;
  }
  if(_destination_mailbox)
  {
    _early_sequence_map[n] = uid;
    return result_code::success;
  }
  if(int const code = verify_sequence_number(n))
    return code;
  std::uint32_t& known = _sequence_number_to_uid[n - 1];
  if(known == 0)
  {
    // Messages stand in the order of their UIDs; every search of the table
    // and every range of UIDs relies on it. The neighbours are checked here;
    // behind unknown ones, the whole table when the command's answers end.
    std::uint32_t const previous = n < 2 ? 0 : _sequence_number_to_uid[n - 2];
    std::uint32_t const next = n >= _sequence_number_to_uid.size() ? 0 : _sequence_number_to_uid[n];
    if(uid == 0 || (previous != 0 && previous >= uid) || (next != 0 && next <= uid))
    {
      set_error_string(text::format("The server reported UID %u for message %u out of the order of UIDs.", uid, n));
      return imap_code::uid_mismatch;
    }
    if((n >= 2 && previous == 0) || next == 0)
      _table_unverified = true;
    known = uid;
  }
  else if(known != uid)
  {
    if(yahoo_mismatch_workaround() && action_kind() != action_kind::fetch_bodies)
    {
      log_line("Ignored mismatch to work around Yahoo server bug. Using previous UID value.");
      uid = known;
    }
    else
    {
      set_error_string(text::format("Detected mismatch in UIDs received from server (previous value: %u, new value: %u).",
        known, uid));
      return imap_code::uid_mismatch;
    }
  }
  duplicate = move_pending(uid, pending) || duplicate;
  if(imap_action_t* const action = imap_action(); action && action->last_seen_uid < uid)
    action->last_seen_uid = uid;
  return result_code::success;
}

int imap_t::fetch_flags_item(updates_t& target, bool labels, char const* start)
{
  auto record = std::make_shared<message_flags_update_t>();
  if(labels && (!_gmail_labels_enabled || !is_gimap))
  {
    log_line("Warning: Unexpected X-GM-LABELS response which was never requested.");
    if(!parse_flags(record->gm_labels, true))
    {
      _cursor = start;
      return imap_code::unparsable;
    }
    return result_code::success;
  }
  name_set_t& parsed = labels ? record->gm_labels : record->flags;
  if(!parse_flags(parsed, labels))
  {
    _cursor = start;
    return imap_code::unparsable;
  }
  if(!labels && result().permanent_flags.empty())
    result().permanent_flags = _permanent_flags;

  if(message_flags_update_t* const existing = flags_or_labels_record(target))
  {
    if(labels)
    {
      existing->gm_labels = std::move(parsed);
      existing->set_has_gm_labels();
    }
    else
    {
      existing->flags = std::move(parsed);
      existing->set_has_flags();
    }
    return result_code::success;
  }
  if(labels)
    record->set_has_gm_labels();
  else
    record->set_has_flags();
  target.push_back(std::move(record));
  return result_code::success;
}

int imap_t::fetch_internaldate_item(std::uint32_t uid)
{
  if(_end - _cursor >= 3 && std::equal(_cursor, _cursor + 3, "NIL"))
  {
    // Unknown stays unknown: "now" would put an old message inside any
    // download window and make a search match the wrong copy.
    _cursor += 3;
    log_line("Warning: INTERNALDATE is NIL (date left unknown).");
    return result_code::success;
  }
  std::string date;
  std::vector<char> quoted;
  if(!parse_quoted_string(quoted) || quoted.empty())
  {
    set_error_string("Failed to parse INTERNALDATE.");
    return imap_code::unparsable;
  }
  date.assign(quoted.begin(), quoted.end());
  if(uid != 0)
  {
    if(!_dates_to_result_only)
    {
      auto const old = _internal_dates.find(uid);
      if(old != _internal_dates.end() && old->second != date)
        std::fprintf(stderr, "INTERNALDATE mismatch for UID %u: %s != %s\n", uid, date.c_str(), old->second.c_str());
      _internal_dates[uid] = date;
    }
    result().internal_dates[uid] = std::move(date);
  }
  return result_code::success;
}

int imap_t::fetch_body_item(std::uint32_t uid, updates_t& target, bool& duplicate)
{
  if(_end - _cursor >= 3 && std::equal(_cursor, _cursor + 3, "NIL"))
  {
    _cursor += 3;
    log_line(text::format("Warning: Unexpected missing message body for message with UID %u.", uid));
    return result_code::success;
  }
  byte_vector_t bytes;
  if(!parse_nstring(bytes))
  {
    set_error_string("Unable to parse fetched BODY[].");
    return imap_code::unparsable;
  }
  if(bytes.empty())
  {
    log_line(text::format("Warning: Unexpected empty message body retrieved for message with UID %u.", uid));
    bytes.push_back('\n');
  }
  // The literal's bytes become the message's own, undecoded: a decoded copy
  // made here would be a second copy of every body of the command (a text
  // body decodes to nearly its own size) held until the account applies the
  // result, for nothing the account reads before the store; whatever needs a
  // decoded part decodes it when asked.
  std::shared_ptr<body_part_t> body = copy_body_part(bytes);
  // Off the main thread, where the store's add would read it.
  read_html_texts_ahead(*body);
  auto record = std::make_shared<message_body_update_t>(std::move(body));
  // A second body is never added, not even for a response that then breaks
  // off before its end drops the UID's records: a message has one body.
  if(!verify_unique_message_update(uid, *record, target))
    duplicate = true;
  else
    target.push_back(std::move(record));
  return result_code::success;
}

int imap_t::fetch_message_id_item(std::uint32_t n)
{
  if(!parse_nocase_literal("(MESSAGE-ID)]") && !parse_nocase_literal("(\"MESSAGE-ID\")]"))
  {
    set_error_string(text::format("Unable to parse literal (“%s”)", next_characters(20).c_str()));
    return imap_code::unparsable;
  }
  skip_spaces();
  byte_vector_t bytes;
  if(!parse_nstring(bytes))
  {
    set_error_string(text::format("Unable to parse string of length %zu", bytes.size()));
    return imap_code::unparsable;
  }
  if(bytes.empty())
  {
    log_line("Warning: Parsed empty Message-ID.");
    return result_code::success;
  }
  std::shared_ptr<body_part_t> const header = create_body_part_from_headers(bytes);
  std::string id = header_value_or(header->get_header("message-id.split", ""), "");
  // Repeated or endless answers would otherwise pile up here for as long as
  // the connection lives.
  if(_message_ids.size() >= imap_limit::max_messages || id.size() > imap_limit::max_response_text - _message_id_bytes)
  {
    set_error_string(text::format("The server sent more Message-IDs than a look-up may hold (%zu, %zu bytes).",
      _message_ids.size(), _message_id_bytes));
    return result_code::internal;
  }
  _message_id_bytes += id.size();
  _message_ids.emplace_back(n, std::move(id));
  return result_code::success;
}

void imap_t::forget_message_ids()
{
  _message_ids.clear();
  _message_id_bytes = 0;
  _destination_sizes.clear();
}

// A message the server never announced (beyond EXISTS) is no message of
// the table: its data is dropped unread, so that a flood of such responses
// holds nothing. One line per command says so.
int imap_t::ignore_unannounced_fetch(std::uint32_t n, std::size_t size)
{
  if(_unannounced_fetches++ == 0)
    log_line(text::format("Warning: Ignoring FETCH responses for messages the server never announced (sequence number %u, %zu "
                          "announced). Command: '%.80s'.",
      n, size, get_latest_command().c_str()));
  _cursor = _end;
  _literals.clear();
  _next_literal = 0;
  return result_code::success;
}

int imap_t::parse_fetch_response(std::uint32_t n)
{
  std::size_t const ids_before = _message_ids.size();
  std::uint32_t named = 0;
  int const code = parse_fetch_items(n, named);
  // A Message-ID belongs to the UID of its own response: an EXPUNGE may
  // renumber the messages before it is looked for, and in the other mailbox
  // a number that comes again names another message.
  if(_message_ids.size() != ids_before)
  {
    std::uint32_t owner = named;
    if(owner == 0 && !_destination_mailbox && n >= 1 && n <= _sequence_number_to_uid.size())
      owner = _sequence_number_to_uid[n - 1];
    for(std::size_t i = ids_before; i < _message_ids.size(); ++i)
      _message_ids[i].first = owner;
  }
  return code;
}

int imap_t::parse_fetch_items(std::uint32_t n, std::uint32_t& named)
{
  char const* const start = _cursor;
  // The other mailbox's messages are not counted here; no mailbox has more
  // than this, and each number named makes an entry of the early map.
  if(_destination_mailbox && (n == 0 || n > imap_limit::max_messages))
  {
    if(_unannounced_fetches++ == 0)
      log_line(text::format("Warning: Ignoring FETCH responses for message numbers no mailbox reaches (%u). Command: '%.80s'.",
        n, get_latest_command().c_str()));
    _cursor = _end;
    _literals.clear();
    _next_literal = 0;
    return result_code::success;
  }
  if(!_destination_mailbox)
  {
    // Sequence numbers start at 1; a hostile "* 0 FETCH" names no message.
    if(n == 0)
      return verify_sequence_number(n);
    std::size_t const size = _sequence_number_to_uid.size();
    // An upload to a server without UIDPLUS learns of the message it added
    // this way: one message per command.
    bool const upload = action_kind() == action_kind::append_messages && !has_capability("UIDPLUS");
    if(n == size + 1 && upload && !_emulated_exists)
    {
      _emulated_exists = true;
      _sequence_number_to_uid.push_back(0);
    }
    else if(n > size)
      return ignore_unannounced_fetch(n, size);
  }

  updates_t pending;
  bool duplicate = false;
  if(_cursor != _end && *_cursor == '(')
  {
    ++_cursor;
    while(_cursor != _end && *_cursor == '\n')
    {
      log_line("Warning: Skipping unexpected newline.");
      ++_cursor;
    }
    // Every turn consumes an item name and its space.
    std::string name;
    while(parse_until(name))
    {
      name = text::ascii_uppercase(name);
      skip_spaces();
      int code = result_code::success;
      if(name == "UID")
      {
        code = fetch_uid_item(n, pending, duplicate);
        if(code == result_code::success)
          named = _destination_mailbox ? _early_sequence_map[n] : _sequence_number_to_uid[n - 1];
      }
      else
      {
        updates_t* target = nullptr;
        std::uint32_t uid = 0;
        if(int const check = fetch_target(n, target, pending, uid, duplicate))
          return check;
        if(name == "FLAGS" || name == "X-GM-LABELS")
          code = fetch_flags_item(*target, name == "X-GM-LABELS", start);
        else if(name == "RFC822.SIZE")
        {
          std::uint32_t size = 0;
          if(!parse_unsigned(size))
          {
            set_error_string(text::format("Unable to parse RFC822.SIZE (%s).", next_characters(20).c_str()));
            _cursor = start;
            return result_code::internal;
          }
          auto record = std::make_shared<message_size_t>(size);
          if(!verify_unique_message_update(uid, *record, *target))
            duplicate = true;
          else
            target->push_back(std::move(record));
        }
        else if(name == "BODY[]")
          code = fetch_body_item(uid, *target, duplicate);
        else if(name == "BODY[HEADER]")
          std::fputs("Warning: Unexpectedly received headers while never asking for them\n", stderr);
        else if(name == "BODY[HEADER.FIELDS")
          code = fetch_message_id_item(n);
        else if(name == "MODSEQ")
        {
          std::uint64_t modseq = 0;
          bool const parsed = _cursor != _end && *_cursor == '(' && (++_cursor, parse_uint64_t(modseq)) && _cursor != _end
            && *_cursor == ')';
          if(!parsed)
          {
            set_error_string("Failed to parse MODSEQ value.");
            return imap_code::unparsable;
          }
          ++_cursor;
          result().highest_fetched_modseq = std::max(result().highest_fetched_modseq, modseq);
        }
        else if(name == "INTERNALDATE")
          code = fetch_internaldate_item(uid);
        else if(name == "X-GM-MSGID")
        {
          std::uint64_t id = 0;
          if(!parse_uint64_t(id))
          {
            set_error_string("Failed to parse X-GM-MSGID value.");
            return imap_code::unparsable;
          }
        }
        else
        {
          set_error_string(text::format("Unknown FETCH response (%s).", name.c_str()));
          return imap_code::unparsable;
        }
      }
      if(code != result_code::success)
        return code;
      skip_spaces();
      name.clear();
    }
  }

  if(_cursor == _end || *_cursor != ')')
  {
    set_error_string(text::format("The FETCH response for sequence number %u does not end with ')'.", n));
    _cursor = start;
    return result_code::internal;
  }
  ++_cursor;
  if(_destination_mailbox && named != 0)
  {
    for(std::shared_ptr<message_update_t> const& record : pending)
    {
      if(record->has_size())
        _destination_sizes[named] = record->get_size();
    }
  }
  if(!_destination_mailbox)
  {
    if(!pending.empty())
      log_line(text::format("Warning: No UID known for data for sequence number %u.", n));
    std::uint32_t const uid = n <= _sequence_number_to_uid.size() ? _sequence_number_to_uid[n - 1] : 0;
    if(duplicate && uid != 0)
    {
      log_line(text::format("Data returned twice for UID %u (data ignored).", uid));
      result().updates_for(uid).clear();
    }
  }
  return result_code::success;
}

} // namespace ks
