// Reading the server's responses: one response with the literals it
// announces, the responses of one command up to its completion, what each
// untagged response does to the client's state and result, the response
// codes, and the result codes of a tagged completion.
#include "imap.h"

#include "modified_utf7.h"

#include <network/action.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace ks {
namespace {

bool allow_preauth()
{
  static bool const enabled = vez::defaults::get_bool("KsAllowPREAUTH");
  return enabled;
}

bool uidplus_disabled()
{
  static bool const enabled = vez::defaults::get_bool("KsDisableUIDPLUS");
  return enabled;
}

bool contains(std::string const& text, char const* part)
{
  return text.find(part) != std::string::npos;
}

std::string shown_delimiter(char delimiter)
{
  return delimiter == '\0' ? std::string("-") : std::string(1, delimiter);
}

} // namespace

bool imap_t::throttle_detection_disabled()
{
  static bool const disabled = vez::defaults::get_bool("KsDisableThrottleDetection");
  return disabled;
}

// --- one response -------------------------------------------------------------------

int imap_t::read_literal(std::size_t length, std::size_t& literal_total)
{
  if(_literals.size() >= imap_limit::max_literals_per_response)
  {
    set_error_string(text::format("The server sent more than %zu literals in one response.",
      imap_limit::max_literals_per_response));
    return result_code::internal;
  }
  if(length > imap_limit::max_literal_bytes - literal_total)
  {
    set_error_string(text::format("The server announced a literal of %zu bytes; one response may hold at most %zu bytes.",
      length, imap_limit::max_literal_bytes));
    return result_code::internal;
  }
  if(length > imap_limit::max_command_literal_bytes - std::min(_command_literal_bytes, imap_limit::max_command_literal_bytes))
  {
    set_error_string(text::format("The server announced a literal of %zu bytes after %zu bytes of literals; the responses to "
                                  "one command may hold at most %zu bytes.",
      length, _command_literal_bytes, imap_limit::max_command_literal_bytes));
    return result_code::internal;
  }
  literal_total += length;
  _command_literal_bytes += length;
  _literals.emplace_back();
  if(length == 0)
    return result_code::success;
  if(logging_enabled || log_this_action)
    return log_read(_literals.back(), length);
  return read(_literals.back(), length);
}

int imap_t::read_response()
{
  _literals.clear();
  _next_literal = 0;
  _response.clear();
  _cursor = _end = _response.data();
  _response_partial = false;
  std::size_t literal_total = 0;
  // Every turn reads a line of at least the marker "{n}" and adds it to the
  // text, which is limited: so is the number of turns.
  for(;;)
  {
    max_line_length = imap_limit::max_response_text - std::min(_response.size(), imap_limit::max_response_text);
    std::string line;
    int const code = (logging_enabled || log_this_action) ? log_read(line, true, 0) : read(line, true, 0);
    if(code != result_code::success)
    {
      _response_partial = !_response.empty() || !line.empty();
      return code;
    }
    _response += line;

    bool complete = _response.empty() || _response.back() != '}';
    std::size_t length = 0;
    if(!complete)
    {
      std::size_t digits = _response.size() - 1;
      while(digits > 0 && _response[digits - 1] >= '0' && _response[digits - 1] <= '9')
        --digits;
      std::size_t const count = _response.size() - 1 - digits;
      complete = count == 0 || digits == 0 || _response[digits - 1] != '{';
      if(!complete)
      {
        bool overflow = false;
        for(std::size_t i = digits; i < _response.size() - 1; ++i)
        {
          std::size_t const digit = static_cast<std::size_t>(_response[i] - '0');
          if(length > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            overflow = true;
          else
            length = length * 10 + digit;
        }
        if(overflow)
          continue; // not a literal: the next line goes on the text directly
      }
    }
    if(complete)
    {
      _cursor = _response.data();
      _end = _response.data() + _response.size();
      return result_code::success;
    }
    _response += '\n';
    if(int const literal = read_literal(length, literal_total))
    {
      _response_partial = true;
      return literal;
    }
  }
}

// --- the responses of one command ---------------------------------------------------------

void imap_t::drop_out_of_step_connection(int code)
{
  log_line(text::format("Note: Closing the connection after error %d: the rest of the command's responses could be "
                        "taken for responses to the next command.",
    code));
  reset_mailbox_data();
  _continuation_expected = false;
  set_idle_running(false);
  connection_t::disconnect();
}

int imap_t::read_and_parse_responses(std::string const& tag, bool ignore)
{
  _bye_seen = false;
  _continuation_text.clear();
  _permanent_flags_seen = false;
  _search_results.clear();
  bool const logging_active = logging_enabled || log_this_action;

  int code = result_code::success;
  bool done = false;
  for(std::size_t i = 0; !done && code == result_code::success; ++i)
  {
    if(i == imap_limit::max_responses_per_command)
    {
      set_error_string(text::format("The server sent more than %zu responses to one command.",
        imap_limit::max_responses_per_command));
      code = result_code::internal;
      break;
    }
    _response_tag.clear();
    bool const saved_logging = logging_enabled;
    bool const saved_this_action = log_this_action;
    if(_truncate_log && logging_active)
    {
      // Long FETCH and SEARCH streams are logged at their start and end only.
      bool const shown = i < 10 || _sequence_number_to_uid.size() < i + 10;
      if(!shown)
        logging_enabled = log_this_action = false;
    }
    code = read_response();
    if(code == result_code::success && !_response.empty())
    {
      if(ignore)
      {
        std::string first;
        std::string second;
        parse_until(first);
        skip_spaces();
        parse_until(second);
        done = first == tag && text::ascii_uppercase(second) == "OK";
        _response_tag = first;
      }
      else
      {
        code = parse_tagged_response(tag);
        if(code == result_code::success && _continuation_seen)
          _continuation_text.assign(_cursor, _end);
        done = _continuation_seen || _tagged_completion_seen;
      }
    }
    logging_enabled = saved_logging;
    log_this_action = saved_this_action;
  }

  if(code != result_code::success)
  {
    // A completion carrying the command's own tag ends its responses; after
    // anything else, more of them may still be on their way.
    bool const in_step = !_response_tag.empty() && _response_tag == tag;
    if(!in_step && internal_is_connected())
      drop_out_of_step_connection(code);
  }
  if(_table_unverified && !verify_table_order() && code == result_code::success)
    code = imap_code::uid_mismatch;
  return code;
}

// --- one response's meaning ---------------------------------------------------------------

int imap_t::parse_tagged_response(std::string const& tag)
{
  _tagged_completion_seen = false;
  _continuation_seen = false;
  _untagged_ok_seen = false;
  _response_tag.clear();

  if(action_kind() == action_kind::copy_messages && !_response.empty() && _response.front() == '[')
  {
    int const code = parse_response_code();
    if(code == result_code::success)
      log_line("Warning: Detected missing prefix for response code.");
    return code;
  }

  std::string first;
  if(!parse_until(first))
    _cursor = _end; // a response of one word
  skip_spaces();
  _response_tag = first;

  if(first == "+")
  {
    if(_continuation_expected)
      _continuation_seen = true;
    else
      log_line(text::format("Warning: Unexpected continuation requested (response: “%s”, command: “%s”).",
        remaining_text().c_str(), get_latest_command().c_str()));
    return result_code::success;
  }
  if(first == "-ERR")
  {
    set_error_string(text::format("Warning: Non-standard response treated like NO (response: “%s”, command: “%s”).",
      remaining_text().c_str(), get_latest_command().c_str()));
    return imap_code::no;
  }

  if(_before_tls && !read_before_tls())
  {
    log_line("Warning: Ignoring a response sent before TLS: '" + _response + "'.");
    _literals.clear();
    _next_literal = 0;
    return result_code::success;
  }

  std::uint32_t number = 0;
  if(parse_unsigned(number))
  {
    if(int const code = parse_numbered_response(number))
      return code;
    check_literal_use();
    return result_code::success;
  }

  std::string word;
  parse_until(word);
  word = text::ascii_uppercase(word);
  skip_spaces();
  bool unknown = false;
  if(int const code = parse_untagged_word(word, first, unknown))
    return code;

  if(first == tag)
    _tagged_completion_seen = true;
  if(first != "*" && first != tag && !unknown)
  {
    set_error_string(text::format("Unexpected end tag, '%s', while expecting '%s'", first.c_str(), tag.c_str()));
    return imap_code::unexpected_tag;
  }
  check_literal_use();
  return result_code::success;
}

bool imap_t::read_before_tls() const
{
  char const* p = _cursor;
  while(p != _end && *p != ' ' && *p != '\0')
    ++p;
  std::string const word = text::ascii_uppercase(std::string(_cursor, p));
  return word == "CAPABILITY" || word == "OK" || word == "NO" || word == "BAD" || word == "BYE" || word == "PREAUTH";
}

void imap_t::check_literal_use()
{
  if(_next_literal != _literals.size())
    log_line(text::format("Warning: One or more IMAP literals were not used (%zu, %zu).", _next_literal, _literals.size()));
  for(auto const& literal : _literals)
  {
    if(!literal.empty())
      log_line("Warning: An IMAP literal was not 'used'.");
  }
  _literals.clear();
}

int imap_t::parse_numbered_response(std::uint32_t number)
{
  skip_spaces();
  std::string word;
  parse_until(word);
  word = text::ascii_uppercase(word);
  if(_other_mailbox_selected)
  {
    // News of the mailbox the server has selected, which this action does
    // not work on; that mailbox's next action selects it again.
    _cursor = _end;
    _literals.clear();
    _next_literal = 0;
    return result_code::success;
  }
  if(!_destination_mailbox)
    forget_selection_outside_its_actions();
  if(word == "EXISTS")
    return _destination_mailbox ? result_code::success : handle_exists(number);
  if(word == "EXPUNGE")
    return handle_expunge(number);
  if(word == "FETCH")
    return parse_fetch_response(number);
  return result_code::success; // RECENT and the like
}

// An update of the selected mailbox that arrives while the action works on
// no mailbox (a list) goes into that action's result, which applies no
// message updates: the mailbox's next action selects it again, and compares
// it in full, instead of going on with a table that has reported nothing.
void imap_t::forget_selection_outside_its_actions()
{
  if(_selected_mailbox.empty() && _semi_selected_mailbox.empty())
    return;
  std::string const key = get_key();
  if(key == _selected_mailbox || key == _semi_selected_mailbox)
    return;
  log_line("Note: The selected mailbox changed during other work; it is selected again for its next action.");
  _selected_mailbox.clear();
  _semi_selected_mailbox.clear();
}

int imap_t::handle_exists(std::uint32_t number)
{
  std::size_t const size = _sequence_number_to_uid.size();
  if(number > imap_limit::max_messages)
  {
    set_error_string(text::format("Invalid number for EXISTS (%u).", number));
    return imap_code::unparsable;
  }
  if(number < size)
  {
    if(contains(std::string(_cursor, _end), "EXPUNGE"))
    {
      log_line("Warning: EXISTS response before EXPUNGE tolerated (widespread server bug).");
      return result_code::success;
    }
    set_error_string("An EXISTS response decreased the number of messages. This should never happen.");
    return result_code::internal;
  }
  if(number == size)
  {
    if(number != 0)
      log_line("Warning: Unnecessary EXISTS response received.");
    _untagged_ok_seen = true;
    return result_code::success;
  }
  _sequence_number_to_uid.resize(number, 0);
  return result_code::success;
}

int imap_t::handle_expunge(std::uint32_t number)
{
  if(_selected_mailbox_server_name.empty())
    return result_code::success;
  if(int const code = verify_sequence_number(number))
    return code;
  std::uint32_t const uid = _sequence_number_to_uid[number - 1];
  if(uid != 0)
  {
    auto& updates = result().updates_for(uid);
    updates.clear();
    updates.push_back(std::make_shared<message_expunge_t>());
  }
  return expunge_sequence_number(number);
}

int imap_t::parse_untagged_word(std::string const& word, std::string const& first, bool& unknown)
{
  if(word == "LIST" || word == "LSUB")
    return handle_list(word == "LSUB");
  if(word == "NAMESPACE")
  {
    if(!parse_namespace_response())
      log_line("Warning: Unable to parse NAMESPACE response.");
    return result_code::success;
  }
  if(word == "FLAGS")
  {
    if(!parse_flags(_flags, false))
      return imap_code::unparsable;
    if(!_permanent_flags_seen)
      _permanent_flags = _flags;
    return result_code::success;
  }
  if(word == "CAPABILITY")
  {
    parse_capabilities();
    return result_code::success;
  }
  if(word == "QUOTA")
  {
    if(!parse_quota_response())
      log_line("Warning: Unable to parse QUOTA response.");
    return result_code::success;
  }
  if(word == "QUOTAROOT")
    return result_code::success;

  if(int const code = parse_response_code())
    return code;

  if(word == "NO")
  {
    if(first == "*")
    {
      log_line(text::format("Warning: NO response with * tag: '%s'.", remaining_text().c_str()));
      return result_code::success;
    }
    return handle_no();
  }
  if(word == "BAD")
    return handle_bad();
  if(word == "PREAUTH")
  {
    if(!is_tls_active() && tls_required)
      log_line("Warning: PREAUTH attempted on an unencrypted connection.");
    else if(allow_preauth())
      authenticated = true;
    return result_code::success;
  }
  if(word == "BYE")
  {
    set_error_string("Server response: “" + _response + "”.");
    _bye_seen = true;
    if(_last_response_code == "UNAVAILABLE")
      return imap_code::temporary;
    return result_code::success;
  }
  if(word == "OK")
  {
    if(!uses_nw_connection() || first == "*")
      _untagged_ok_seen = true;
    else
      _tagged_ok_seen = true;
    if(first != "*" && !_before_tls && (_last_response_code == "THROTTLED" || contains(remaining_text(), "[THROTTLED]"))
      && !throttle_detection_disabled())
      result().throttled = true;
    return result_code::success;
  }
  if(word == "ESEARCH")
    return handle_esearch();
  if(word == "STATUS")
    return handle_status();
  if(word == "SEARCH")
  {
    std::uint32_t number = 0;
    while(parse_unsigned(number))
    {
      // A search finds at most every message of a mailbox; the answers of
      // one command could otherwise grow the list without end.
      if(_search_results.size() >= imap_limit::max_messages)
      {
        set_error_string(text::format("The server sent more than %u search results to one command.",
          imap_limit::max_messages));
        return result_code::internal;
      }
      _search_results.push_back(number);
      skip_spaces();
    }
    return result_code::success;
  }
  if(word == "ID")
    return result_code::success;

  log_line(text::format("Warning: Unknown response ignored: '%s' (status: '%s').", _response.c_str(), word.c_str()));
  unknown = true;
  return result_code::success;
}

// "* ESEARCH (TAG "x") UID ALL 1:5,8 COUNT 6": only ALL is asked for (see
// complete_table_by_search); the correlator and other items are passed over.
int imap_t::handle_esearch()
{
  skip_spaces();
  if(_cursor != _end && *_cursor == '(')
  {
    std::vector<char> ignored;
    while(_cursor != _end && *_cursor != ')')
    {
      if(*_cursor == '"')
      {
        if(!parse_quoted_string(ignored))
          return result_code::success;
      }
      else
        ++_cursor;
    }
    if(_cursor != _end)
      ++_cursor;
  }
  std::vector<std::uint32_t> all;
  bool uids = false;
  for(;;)
  {
    skip_spaces();
    std::string item;
    if(!parse_atom(item, false))
      break;
    item = text::ascii_uppercase(item);
    skip_spaces();
    if(item == "UID")
      uids = true;
    else if(item == "ALL")
      parse_sequence_set(all);
    else
    {
      std::string value;
      parse_atom(value, false);
    }
  }
  if(_table_search_pending && uids)
    adopt_searched_table(std::move(all));
  return result_code::success;
}

// "* STATUS name (MESSAGES 3 UIDNEXT 9 ...)" after the mailbox's LIST
// response (LIST-STATUS): kept with the listed mailbox when every item that
// tells whether it changed is there. Other STATUS answers are not asked for.
int imap_t::handle_status()
{
  skip_spaces();
  std::string name;
  if(!parse_mailbox_name(name))
    return result_code::success;
  auto const listed = _listed_names.find(name);
  auto& mailboxes = result().mailboxes;
  auto const info = listed == _listed_names.end() ? mailboxes.end() : mailboxes.find(listed->second);
  skip_spaces();
  if(info == mailboxes.end() || _cursor == _end || *_cursor != '(')
    return result_code::success;
  ++_cursor;
  mailbox_status_t status;
  unsigned seen = 0;
  for(;;)
  {
    skip_spaces();
    std::string item;
    std::uint64_t value = 0;
    if(!parse_atom(item, false))
      break;
    skip_spaces();
    if(!parse_uint64_t(value))
      break;
    item = text::ascii_uppercase(item);
    bool const small = value <= 0xFFFFFFFFu;
    if(item == "MESSAGES" && small)
      status.messages = std::uint32_t(value), seen |= 1;
    else if(item == "UIDNEXT" && small)
      status.uidnext = std::uint32_t(value), seen |= 2;
    else if(item == "UIDVALIDITY" && small)
      status.uidvalidity = std::uint32_t(value), seen |= 4;
    else if(item == "HIGHESTMODSEQ")
      status.highest_modseq = value, seen |= 8;
  }
  if(seen == 15 && _cursor != _end && *_cursor == ')')
    info->second.status = status;
  return result_code::success;
}

int imap_t::handle_no()
{
  set_error_string("Server response: “" + _response + "”. Command attempted: “" + get_latest_command() + "”.");
  std::string const& code = _last_response_code;
  if(code == "ALERT")
    return imap_code::alert;
  if(code == "UNAVAILABLE" || code == "SERVERBUG")
    return action_kind() == action_kind::fetch_bodies ? imap_code::no : imap_code::temporary;
  if(code == "OVERQUOTA")
    return imap_code::over_quota;
  if(code == "TOOBIG")
    return imap_code::too_big;
  return contains(_response, "temporarily") ? imap_code::temporary : imap_code::no;
}

int imap_t::handle_bad()
{
  if(contains(_response, "BAD User is authenticated but not connected."))
  {
    log_line("Warning: Detected Exchange IMAP server response state bug. Trying to work around it by interpreting it as a "
             "temporary connection issue.");
    return imap_code::temporary;
  }
  if(_last_response_code == "TOOBIG")
  {
    set_error_string("Too big for the server to handle. Server response: “" + _response + "”.");
    return imap_code::too_big;
  }
  set_error_string("Server response: “" + _response + "”.");
  return imap_code::bad;
}

int imap_t::handle_list(bool lsub)
{
  name_set_t attributes;
  char delimiter = 0;
  std::string name;
  bool parsed = parse_flags(attributes, false);
  if(parsed)
  {
    skip_spaces();
    parsed = parse_delimiter(delimiter);
  }
  if(parsed)
  {
    skip_spaces();
    parsed = parse_mailbox_name(name);
  }
  if(!parsed)
  {
    log_line(text::format("Warning: Failed to parse LIST/LSUB response: %s.", _response.c_str()));
    return result_code::success;
  }

  // A name that ends in the delimiter ("Foo/" answering "Foo/%", a root such
  // as "#news.") is the level without it, not a mailbox of its own: kept as
  // one, it became an unnamed child of "Foo" that a server reading "Foo/" as
  // "Foo" filled with Foo's messages a second time.
  std::string_view level = name;
  if(delimiter != '\0')
  {
    while(!level.empty() && level.back() == delimiter)
      level.remove_suffix(1);
  }
  bool const hint = level.size() != name.size();

  std::vector<std::string> components;
  if(delimiter == '\0')
    components.push_back(name);
  else
    components = text::split(level, std::string(1, delimiter));
  for(std::string& component : components)
  {
    std::string const encoded = encode_modified_utf_7(decode_modified_utf_7(component));
    if(encoded != component)
      log_line(text::format("Warning: Decoding and reencoding mailbox name was unsuccessful ('%s' != '%s').",
        encoded.c_str(), component.c_str()));
    component = level_from_server(component);
    if(component.find('/') != std::string::npos)
    {
      log_line("Warning: Kestrion is currently unable to handle non-hierarchial use of '/' in mailbox names.");
      return result_code::success;
    }
  }
  std::string joined = text::join(components, "/");
  // A server has one inbox: another spelling of it in the same list (an
  // answer in the letter case asked for) is the inbox listed first.
  // Only a name spelled as the inbox is looked for among those listed: a
  // look for every name made a list of tens of thousands quadratic.
  if(joined.size() > imap_limit::max_mailbox_name_length)
  {
    // The account takes no such name. Held until the list ended, the names
    // of a list's 100,000 mailboxes, each a line of up to the response
    // bound, could be terabytes.
    if(_long_names_ignored++ == 0)
    {
      std::size_t cut = 60;
      while(cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80)
        --cut;
      log_line(text::format("Warning: Ignoring listed mailboxes whose names are longer than %zu bytes, the first “%s…”.",
        imap_limit::max_mailbox_name_length, joined.substr(0, cut).c_str()));
    }
    return result_code::success;
  }
  if(text::ascii_iequals(joined, "inbox"))
    if(std::string const* inbox = result().listed_inbox())
      joined = *inbox;
  if(joined.find('\0') != std::string::npos)
  {
    // A mailbox's folder is named after it, and a file name cannot hold a
    // NUL: spelled "%00" there, the folder would be another mailbox's.
    std::string shown;
    for(char c : name)
      shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    log_line("Warning: The mailbox “" + shown + "” is ignored: a NUL character in its name has no place in a folder name.");
    return result_code::success;
  }
  auto& mailboxes = result().mailboxes;
  auto const existing = mailboxes.find(joined);
  if(hint)
  {
    log_line("Note: The mailbox “" + name + "” is taken for “" + joined
      + "”: a hierarchy delimiter at the end of a name only says that mailboxes may lie below it.");
    // The level's own listing says what it is; nor is the hint's STATUS its.
    if(existing != mailboxes.end())
      return result_code::success;
    _level_hints[joined] = name;
  }
  else if(auto const hinted = _level_hints.find(joined); hinted != _level_hints.end())
  {
    // Listed after its hint: what the hint said of it goes.
    if(existing != mailboxes.end())
    {
      existing->second = mailbox_info_t();
      existing->second.delimiter = delimiter;
    }
    _listed_names.erase(hinted->second);
    _level_hints.erase(hinted);
  }
  _listed_names[name] = joined;
  // The account keeps a mailbox's attributes in its state file.
  auto const keep_attributes = [&](name_set_t& kept) {
    bool dropped = false;
    for(auto& attribute : attributes)
    {
      if(kept.size() < imap_limit::max_mailbox_attributes || kept.count(attribute) != 0)
        kept.insert(attribute);
      else
        dropped = true;
    }
    if(dropped)
      log_line(text::format("Warning: Ignoring attributes of the mailbox “%s” beyond %zu.", joined.c_str(),
        imap_limit::max_mailbox_attributes));
  };
  if(existing == mailboxes.end())
  {
    if(mailboxes.size() >= imap_limit::max_mailboxes)
    {
      // A list cut short would pass for the server's whole list, whose
      // absent mailboxes are removed here: the list fails instead.
      set_error_string(text::format("The server listed more than %zu mailboxes.", imap_limit::max_mailboxes));
      return result_code::internal;
    }
    mailbox_info_t& info = mailboxes[joined];
    keep_attributes(info.attributes);
    info.delimiter = delimiter;
    info.subscribed = lsub;
    return result_code::success;
  }
  mailbox_info_t& info = existing->second;
  if(info.delimiter != delimiter)
  {
    std::string const conflict = text::format("Duplicate mailbox found (%s) – and with a different hierarchy delimiter (%s != %s).",
      joined.c_str(), shown_delimiter(info.delimiter).c_str(), shown_delimiter(delimiter).c_str());
    if(info.delimiter != '\0' && delimiter != '\0')
    {
      // Two namespaces of other delimiters name one mailbox here; the one
      // listed first (the personal namespace is listed before the others)
      // keeps it. Failing the list would fail every list of the account.
      log_line("Warning: " + conflict + " The mailbox “" + name + "” is ignored.");
      _listed_names.erase(name); // nor is its STATUS the kept mailbox's
      return result_code::success;
    }
    log_line("Warning: " + conflict + ".");
  }
  keep_attributes(info.attributes);
  if(lsub)
    info.subscribed = true;
  return result_code::success;
}

// --- response codes -------------------------------------------------------------------

int imap_t::parse_response_code()
{
  _last_response_code.clear();
  if(_cursor == _end || *_cursor != '[')
    return result_code::success;
  ++_cursor;
  std::string atom;
  parse_atom(atom, false);
  _last_response_code = text::ascii_uppercase(atom);
  skip_spaces();
  std::string const& code = _last_response_code;
  imap_action_t* const action = imap_action();
  if(_before_tls && code != "CAPABILITY")
  {
    // Only named, for the meaning of a refusal: nothing else is taken from it.
    while(_cursor != _end && *_cursor != ']')
      ++_cursor;
    if(_cursor != _end)
      ++_cursor;
    skip_spaces();
    return result_code::success;
  }

  if(code == "CAPABILITY")
    parse_capabilities();
  else if(code == "PERMANENTFLAGS")
  {
    _permanent_flags_seen = true;
    if(!parse_flags(_permanent_flags, false))
      return imap_code::unparsable;
    if(action && action->ignore_permanent_flags)
      _permanent_flags.insert("\\*");
  }
  else if(code == "UIDVALIDITY")
  {
    std::uint32_t value = 0;
    if(!parse_uidvalidity(value))
    {
      set_error_string("UIDVALIDITY value could not be parsed.");
      return imap_code::unparsable;
    }
    if(action && _destination_mailbox)
    {
      if(action->destination_uidvalidity != 0 && action->destination_uidvalidity != value)
      {
        log_line(text::format("Warning: Destination mailbox UIDVALIDITY (%u) did not match known value (%u). Clearing local "
                              "cache of mailbox.",
          value, action->destination_uidvalidity));
        return imap_code::destination_uidvalidity_changed;
      }
      action->destination_uidvalidity = value;
    }
    else if(action && value != action->uidvalidity)
    {
      // A mailbox whose last seen UID was never recorded may still hold
      // UIDs here (one a move or an upload into it brought): under a new
      // UIDVALIDITY they name other messages, which work planned for ours
      // would flag or expunge.
      if(action->last_seen_uid != 0 || (action->uidvalidity != 0 && action->mailbox_size != 0))
      {
        set_error_string(text::format("UIDVALIDITY (%u) did not match known value (%u).", value, action->uidvalidity));
        return imap_code::uidvalidity_changed;
      }
      action->uidvalidity = value;
    }
  }
  else if(code == "HIGHESTMODSEQ")
  {
    if(!parse_uint64_t(result().highest_modseq))
    {
      set_error_string("HIGHESTMODSEQ value could not be parsed.");
      return imap_code::unparsable;
    }
  }
  else if(code == "NOMODSEQ")
    result().highest_modseq = 0;
  else if(code == "READ-ONLY")
    _read_only = true;
  else if(code == "READ-WRITE")
    _read_only = false;
  else if(code == "UIDNEXT")
  {
    std::uint32_t value = 0;
    if(!parse_unsigned(value))
    {
      set_error_string("UIDNEXT could not be parsed.");
      return imap_code::unparsable;
    }
    _uidnext_changed = !action || value != action->uidnext || action->uidnext < 1;
    if(action && !_destination_mailbox)
    {
      action->uidnext = value;
      if(_selection_uidnext == 0)
        _selection_uidnext = value;
    }
  }
  else if(code == "UNSEEN")
  {
    std::uint32_t value = 0;
    if(!parse_unsigned(value))
      log_line("Error: UNSEEN could not be parsed (but it is not used).");
  }
  else if(code == "TRYCREATE")
    return imap_code::try_create;
  else if(code == "NONEXISTENT")
  {
    set_error_string(text::format("Mailbox unexpectedly does not exist. Command: '%.80s'.", get_latest_command().c_str()));
    return imap_code::nonexistent;
  }
  else if(code == "ALREADYEXISTS")
  {
    set_error_string(text::format("Mailbox unexpectedly already exists. Command: '%.80s'.", get_latest_command().c_str()));
    return imap_code::already_exists;
  }
  else if(code == "APPENDUID" || code == "COPYUID")
  {
    if(!uidplus_disabled())
    {
      if(int const result = handle_uidplus(code == "COPYUID"))
        return result;
    }
  }
  else if(code == "CLOSED")
  {
    _selected_mailbox.clear();
    _semi_selected_mailbox.clear();
    _selected_mailbox_server_name.clear();
  }

  if(_cursor != _end && *_cursor == ']')
    ++_cursor;
  skip_spaces();
  return result_code::success;
}

int imap_t::handle_uidplus(bool copy)
{
  imap_action_t* const action = imap_action();
  std::uint32_t value = 0;
  if(!parse_uidvalidity(value))
  {
    log_line(copy ? "Warning: UIDValidity could not be parsed in COPYUID response code."
                  : "Warning: UIDValidity could not be parsed in APPENDUID response code.");
    value = 0;
  }
  if(value == 0)
  {
    log_line("Warning: Ignoring part of server response since UIDVALIDITY is 0.");
    return result_code::success;
  }
  imap_result_t& result = this->result();
  if(!copy)
  {
    if(action && action->uidvalidity != 0 && action->uidvalidity != value)
    {
      set_error_string(text::format("Warning: APPEND UIDVALIDITY (%u) did not match known value (%u).", value,
        action->uidvalidity));
      return imap_code::uidvalidity_changed;
    }
    if(action)
      action->uidvalidity = value;
  }
  else
  {
    if(action && action->destination_uidvalidity != 0 && action->destination_uidvalidity != value)
    {
      log_line(text::format("Warning: COPYUID UIDVALIDITY (%u) did not match known value (%u). Clearing local cache of "
                            "mailbox.",
        value, action->destination_uidvalidity));
      return imap_code::destination_uidvalidity_changed;
    }
    if(action)
      action->destination_uidvalidity = value;
    skip_spaces();
    parse_sequence_set(result.source_uids);
  }
  skip_spaces();
  parse_sequence_set(result.destination_uids);
  std::vector<std::uint32_t>& destination = result.destination_uids;
  if(destination.empty())
  {
    log_line("Warning: Unable to obtain UID(s) for message(s) at destination mailbox.");
    return result_code::success;
  }
  if(std::find(destination.begin(), destination.end() - 1, destination.back()) != destination.end() - 1)
  {
    log_line(text::format("Warning: Duplicate UID (%u) returned by APPEND.", destination.back()));
    destination.pop_back();
  }
  if(copy && result.source_uids.size() != destination.size())
    log_line(text::format("Warning: Number of UIDs reported in COPYUID response does not match (%zu != %zu).",
      result.source_uids.size(), destination.size()));
  return result_code::success;
}

} // namespace ks
