// The IDLE action: the connection waits in the selected mailbox until the
// server reports a change, renewing IDLE every few minutes to prove the
// connection alive. The interval grows by a minute after each clean renewal
// and halves after a failure, so that a connection behind a router that drops
// quiet connections settles below the router's limit. Servers without IDLE
// are asked with NOOP every five minutes.
#include "imap.h"

#include <network/action.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <chrono>

namespace ks {
namespace {

inline constexpr std::uint64_t keywords_wait_seconds = 120;
inline constexpr std::uint64_t max_idle_minutes = 15;
inline constexpr std::uint64_t done_reply_seconds = 10;
inline constexpr std::uint64_t long_done_reply_seconds = 120;
// A quiet spell after DONE this long means the server has not read it yet;
// the framer transport, which cannot look ahead, waits whole seconds.
inline constexpr std::chrono::milliseconds done_nudge_quiet{ 300 };
inline constexpr std::uint64_t done_nudge_seconds = 2;
// A server that reports changes in IDLE writes them in one burst, which ends
// with a quiet spell (`idle_burst_quiet`) or after this long at most.
inline constexpr std::chrono::seconds burst_limit{ 5 };

char const* wait_outcome(int code)
{
  switch(code)
  {
    case result_code::success: return "data";
    case result_code::timeout: return "timeout";
    case result_code::terminated: return "terminated";
    default: return "other";
  }
}

} // namespace

std::size_t imap_t::unknown_uids_at_end() const
{
  std::vector<std::uint32_t> const& table = _sequence_number_to_uid.values();
  auto const known = std::find_if(table.rbegin(), table.rend(), [](std::uint32_t uid) { return uid != 0; });
  return std::size_t(known - table.rbegin());
}

bool imap_t::idle_changes_available()
{
  return !result().message_updates.empty() || unknown_uids_at_end() != 0;
}

void imap_t::shorten_idle_interval()
{
  idle_check_minutes = std::max<std::uint64_t>(1, idle_check_minutes / 2);
}

void imap_t::lengthen_idle_interval()
{
  idle_check_minutes = std::min(max_idle_minutes, idle_check_minutes + 1);
}

// Only the waits give way to a stop request at once: the commands around them
// are answered in full first, and IDLE ends with DONE, so that the account gets
// the connection back in step with the server (a command broken off leaves its
// answer unread, an IDLE never ended leaves the server idling).
int imap_t::idle()
{
  hold_stop_requests(true);
  int code = select_mailbox(select_option::synchronizing);
  if(code == result_code::success)
  {
    log_line(text::format("Running IDLE (still alive checks every %zu minutes)", std::size_t(idle_check_minutes)));
    if(!idle_changes_available())
    {
      bool const keywords = vez::defaults::get_bool("KsEnableKeywordsCheckInIDLE");
      code = has_capability("IDLE") ? idle_cycles(keywords) : poll_without_idle();
    }
  }
  _continuation_expected = false;
  set_idle_running(false);
  if(code == result_code::success && idle_changes_available())
    code = cover_idle_changes();
  hold_stop_requests(false);
  if(code != result_code::success)
    return code;
  log_line(text::format("Found %zu changes and %zu new messages while idling", result().message_updates.size(),
    unknown_uids_at_end()));
  return result_code::success;
}

// The server says nothing by itself: a response that arrives between the
// NOOPs is handled like any other, so that an EXISTS is not lost to the table.
int imap_t::poll_without_idle()
{
  for(;;)
  {
    if(poll_seconds == 300)
      log_line("Warning: IDLE not available (doing 5 minute checks instead)");
    else
      log_line(text::format("Warning: IDLE not available (doing checks every %zu seconds instead)", std::size_t(poll_seconds)));
    imap_action()->retry_count = 0;
    std::uint64_t const saved_read = read_timeout;
    std::uint64_t const saved_write = write_timeout;
    read_timeout = write_timeout = poll_seconds;
    hold_stop_requests(false);
    int code = read_response();
    hold_stop_requests(true);
    read_timeout = saved_read;
    write_timeout = saved_write;
    if(code == result_code::success)
      code = parse_tagged_response(std::string());
    else if(code == result_code::timeout)
      code = write_command_and_read_responses("NOOP");
    else if(code == result_code::terminated)
    {
      clear_break_request();
      return result_code::success;
    }
    if(code != result_code::success)
      return code;
    if(idle_changes_available())
      return result_code::success;
  }
}

int imap_t::idle_cycles(bool keywords)
{
  while(!idle_changes_available())
  {
    // Asked to stop while the commands before it were answered.
    if(stop_waits())
      return result_code::success;
    std::string tag;
    if(int const code = write_command(tag, "IDLE"))
      return code;
    if(int const code = read_idle_start(tag))
    {
      if(code != imap_code::bad && code != imap_code::no)
        return code;
      // Refused by a server that offers it (turned off, left in the list):
      // ended here, the account would connect, select and be refused again
      // at each retry for as long as it runs. The connection polls instead.
      log_line("Warning: The server refused IDLE, though it offers it.");
      _capabilities.erase("IDLE");
      set_error_string(std::string());
      return poll_without_idle();
    }
    imap_action()->retry_count = 0;
    set_idle_running(true);

    bool timed_out = false;
    bool action_ends = false;
    if(!idle_changes_available() && _continuation_seen)
    {
      hold_stop_requests(false);
      int const code = wait_while_idling(tag, keywords, timed_out, action_ends);
      hold_stop_requests(true);
      if(code != result_code::success)
        return code;
      if(action_ends)
        return result_code::success;
    }
    if(int const code = end_idle_cycle(tag, keywords, timed_out))
      return code;
  }
  return result_code::success;
}

// Up to the continuation request; a change reported before it ends the
// action without waiting.
int imap_t::read_idle_start(std::string const& tag)
{
  // The read timeout waits for silence, which a server's keep-alives never
  // leave: the continuation itself is owed within that time.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout);
  for(;;)
  {
    if(std::chrono::steady_clock::now() >= deadline)
    {
      set_error_string(text::format("The server did not accept IDLE within %llu seconds, though it kept sending responses.",
        static_cast<unsigned long long>(read_timeout)));
      drop_out_of_step_connection(result_code::timeout);
      return result_code::timeout;
    }
    if(int const code = read_response())
      return code;
    if(log_details())
      log_line("Response read for initial IDLE");
    _continuation_expected = true;
    int const code = parse_tagged_response(tag);
    _continuation_expected = false;
    if(code != result_code::success)
      return code;
    if(log_details())
      log_line(text::format("Parsed tagged response (updates available: %d)", int(idle_changes_available())));
    if(idle_changes_available() || _continuation_seen || _tagged_completion_seen)
      return result_code::success;
  }
}

int imap_t::wait_while_idling(std::string const& tag, bool keywords, bool& timed_out, bool& action_ends)
{
  if(log_details())
    log_line("Ready to parse other updates");
  std::uint64_t remaining = idle_check_minutes * 60;
  bool first = true;
  for(;;)
  {
    if(log_details())
      log_line("Looping");
    std::uint64_t wait = remaining;
    if(keywords)
    {
      ++_keywords_counter;
      wait = keywords_wait_seconds;
    }
    else if(!first)
      wait = std::min(2 * last_read_wait, remaining);
    // A zero timeout would not wait at all.
    wait = std::max<std::uint64_t>(wait, 1);
    first = false;

    std::uint64_t const saved_read = read_timeout;
    read_timeout = wait;
    if(log_details())
      log_line("Waiting for response while idling");
    int const code = read_response();
    read_timeout = saved_read;
    log_line(text::format("Response after idling (%zu/%zu): %s (res: %u)", std::size_t(wait), std::size_t(remaining),
      wait_outcome(code), unsigned(code)));
    remaining -= std::min(last_read_wait, remaining);
    _untagged_ok_seen = false;
    _tagged_ok_seen = false;

    if(code == result_code::success)
    {
      if(int const parsed = parse_tagged_response(tag))
        return parsed;
      if(log_details())
        log_line(text::format("idle_ok received: %d, message_updates_available: %d", int(_untagged_ok_seen),
          int(idle_changes_available())));
      if(uses_nw_connection() && is_terminating())
      {
        // The other thread has ended IDLE already.
        clear_break_request();
        action_ends = true;
        return result_code::success;
      }
      if(_untagged_ok_seen && !_tagged_completion_seen)
        continue; // a keep-alive of the server
      return read_rest_of_burst(tag, action_ends);
    }
    if(code == result_code::timeout)
    {
      timed_out = true;
      if(uses_nw_connection())
      {
        shorten_idle_interval();
        return code;
      }
      return result_code::success;
    }
    if(code == result_code::terminated)
    {
      action_ends = true;
      return uses_nw_connection() ? code : stop_idle_on_request(tag);
    }
    return code;
  }
}

// A change heard in IDLE is mostly the first of many the server is still
// writing. A DONE that arrives in the middle of them is what Dovecot leaves
// unread until more input comes, so IDLE ends once the server has gone quiet;
// the nudge of the completion's reading stays for the server that still holds
// it. Without a look ahead IDLE ends at the first change, as before.
int imap_t::read_rest_of_burst(std::string const& tag, bool& action_ends)
{
  if(!can_look_ahead())
    return result_code::success;
  auto const start = std::chrono::steady_clock::now();
  for(std::size_t count = 0; count != imap_limit::max_responses_per_command && !_tagged_completion_seen; ++count)
  {
    if(std::chrono::steady_clock::now() - start > burst_limit || !input_arrives_within(idle_burst_quiet))
      break;
    int const code = read_response();
    if(code == result_code::terminated)
    {
      action_ends = true;
      return stop_idle_on_request(tag);
    }
    if(code != result_code::success)
      return code;
    if(int const parsed = parse_tagged_response(tag))
      return parsed;
  }
  return result_code::success;
}

// The account needs the connection: IDLE ends with DONE and its completion,
// and the mailbox stays selected for the next action.
int imap_t::stop_idle_on_request(std::string const& tag)
{
  clear_break_request();
  std::uint64_t const saved_read = read_timeout;
  std::uint64_t const saved_write = write_timeout;
  read_timeout = write_timeout =
    vez::defaults::get_bool("KsEnableLongIDLETimeout") ? long_done_reply_seconds : done_reply_seconds;
  int code = end_idle(read_timeout);
  if(code != result_code::success)
    set_error_string("Failed to end IDLE");
  else
  {
    set_idle_running(false);
    // A server still writing IDLE's changes may hold this DONE unread too.
    _continuation_expected = true;
    code = read_idle_completion(tag);
    _continuation_expected = false;
    if(code != result_code::success)
      log_line(text::format("Failed to read DONE reply (%zu)", std::size_t(read_timeout)));
  }
  read_timeout = saved_read;
  write_timeout = saved_write;
  if(code != result_code::success)
  {
    shorten_idle_interval();
    return code;
  }
  lengthen_idle_interval();
  return result_code::success;
}

int imap_t::end_idle_cycle(std::string const& tag, bool keywords, bool timed_out)
{
  // The reader marks a tagged OK as seen only on the framer transport; the
  // completion of IDLE's own tag says the same on both.
  if(_tagged_ok_seen || _tagged_completion_seen)
  {
    // The server ended IDLE itself: no DONE.
    lengthen_idle_interval();
    set_idle_running(false);
  }
  else
  {
    if(int const code = end_idle(done_reply_seconds))
    {
      set_error_string("Failed to end IDLE");
      if(timed_out)
        shorten_idle_interval();
      return code;
    }
    set_idle_running(false);
    _continuation_expected = true;
    int const code = read_idle_completion(tag);
    _continuation_expected = false;
    if(timed_out)
    {
      if(code != result_code::success)
        shorten_idle_interval();
      else
        lengthen_idle_interval();
    }
    if(code != result_code::success)
      return code;
  }
  _continuation_expected = false;
  if(keywords && timed_out && !_sequence_number_to_uid.empty())
    return request_flag_changes();
  return result_code::success;
}

// A server that is writing many changes when DONE arrives may not read it
// before its output drains, and then waits for more input while we wait for
// its completion. When the connection falls quiet before the completion, a
// pipelined NOOP is that input; both completions are read then. The read
// timeout stays the guard against a server that is gone.
int imap_t::read_idle_completion(std::string const& tag)
{
  _bye_seen = false;
  _tagged_completion_seen = false;
  std::uint64_t const saved_read = read_timeout;
  std::string noop_tag;
  int code = result_code::success;
  for(std::size_t count = 0; !_tagged_completion_seen; ++count)
  {
    if(count == imap_limit::max_responses_per_command)
    {
      set_error_string(text::format("The server sent more than %zu responses to one command.",
        imap_limit::max_responses_per_command));
      code = result_code::internal;
      break;
    }
    if(noop_tag.empty() && !input_arrives_within(done_nudge_quiet))
    {
      if(int const written = nudge_done(noop_tag))
        return written;
    }
    read_timeout = noop_tag.empty() ? std::min(done_nudge_seconds, saved_read) : saved_read;
    _response_tag.clear();
    code = read_response();
    read_timeout = saved_read;
    if(code == result_code::timeout && noop_tag.empty() && !_response_partial)
    {
      if(int const written = nudge_done(noop_tag))
        return written;
      code = result_code::success;
      continue;
    }
    if(code != result_code::success)
      break;
    if(!_response.empty())
      code = parse_tagged_response(tag);
    if(code != result_code::success)
      break;
  }
  if(code != result_code::success)
  {
    if(_response_tag != tag && internal_is_connected())
      drop_out_of_step_connection(code);
    return code;
  }
  return noop_tag.empty() ? result_code::success : read_and_parse_responses(noop_tag, false);
}

int imap_t::nudge_done(std::string& noop_tag)
{
  log_line("Note: No answer to DONE yet; sending NOOP so that the server reads it");
  return write_command(noop_tag, "NOOP");
}

// Servers that do not report flag changes of other clients during IDLE are
// asked for them: the last hundred messages, and every fifth time (or with
// CHANGEDSINCE, which keeps the answer small) the whole mailbox.
int imap_t::request_flag_changes()
{
  log_line("Explicit request for flag/label changes");
  bool changed_since = changes_since_usable();
  std::size_t const count = _sequence_number_to_uid.size();
  std::size_t first = 1;
  if(!changed_since && _keywords_counter % 5 != 0 && count > 100)
    first = count - 100;
  std::uint32_t const low = _sequence_number_to_uid[first - 1];
  std::uint32_t const high = _sequence_number_to_uid[count - 1];
  // A UID not known yet cannot bound a range; the common ending learns it.
  if(low == 0 || high == 0)
    return result_code::success;
  if(int const code = fetch_flags(low, high, changed_since))
    return code;
  if(changed_since && first == 1)
    take_covering_modseq();
  return result_code::success;
}

} // namespace ks
