// Whole messages for the UIDs the account asks for: batches sized to fill
// about two seconds at the speed the server shows, and one run stops once it
// holds a bounded amount of message text (the account applies and stores
// each run's bodies before it asks for the rest), each checked for a
// complete message; after failures, one message per run; after repeated
// failures, a placeholder that says what happened instead of the message.
//
// The placeholder carries the header "X-Kestrion-Dummy-Message: full" and its
// UID a failure record: the account stores it marked as a placeholder, and
// nothing that uploads messages may ever send it to a server.
#include "imap.h"

#include "imap_helpers.h"

#include <VezMIME/body_part.h>
#include <network/action.h>
#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/time_units.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>

namespace ks {
namespace {

// How long one run may go on starting new batches, in hundredths of a second.
constexpr std::uint64_t fetch_budget = 200;
constexpr std::uint64_t graceful_timeout = 120;
// How much message text one run may hold before it hands its result over.
// The run holds each body once, undecoded, until the account stores it (a
// message's decoded and indexed copies live only while it is being stored):
// 4 MB keeps that small, while the runs stay long enough that their fixed
// cost (a mailbox check, a flags fetch) is small.
constexpr std::uint64_t default_byte_budget = 4u << 20;

std::uint64_t fetch_byte_budget()
{
  auto const stored = vez::defaults::get("KsIMAPFetchByteBudget");
  std::uint64_t bytes = 0;
  if(stored && plist::convert_to(*stored, bytes) && bytes > 0)
    return bytes;
  return default_byte_budget;
}

std::uint64_t body_bytes(std::vector<std::shared_ptr<message_update_t>> const& records)
{
  std::uint64_t bytes = 0;
  for(auto const& record : records)
  {
    if(!record->has_body_part())
      continue;
    auto const body = record->get_body_part();
    if(body && body->header_begin && body->body_end && body->body_end > body->header_begin)
      bytes += std::uint64_t(body->body_end - body->header_begin);
  }
  return bytes;
}

std::uint64_t graceful_fetch_timeout()
{
  auto const stored = vez::defaults::get("KsIMAPFetchTimeOut");
  std::uint64_t seconds = 0;
  if(stored && plist::convert_to(*stored, seconds) && seconds > 0)
    return seconds;
  return graceful_timeout;
}

// The sender of placeholders: a setting, kept to a plain address.
std::string placeholder_sender()
{
  std::string address = "no-reply@kestrion.invalid";
  if(auto const stored = vez::defaults::get("KsIMAPPlaceholderSender"))
  {
    std::string value;
    bool const plain = plist::convert_to(*stored, value) && !value.empty()
      && value.find_first_of(std::string_view("\r\n<>\0", 5)) == std::string::npos;
    if(plain)
      address = value;
  }
  return address;
}

// A fence that no line of the text can close: one tilde more than the longest
// run of them in it, and at least three.
std::string code_fence(std::string const& text)
{
  std::size_t longest = 0;
  std::size_t run = 0;
  for(char const c : text)
  {
    run = c == '~' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '~');
}

bool has_record(std::vector<std::shared_ptr<message_update_t>> const& records, bool (message_update_t::*question)() const)
{
  return std::any_of(records.begin(), records.end(), [&](auto const& record) { return ((*record).*question)(); });
}

} // namespace

int imap_t::fetch_bodies()
{
  imap_action_t* const action = imap_action();
  _pending_uids.clear();
  for(auto it = action->uid_sizes.rbegin(); it != action->uid_sizes.rend(); ++it)
    _pending_uids.push_back(it->first);
  log_line("Fetching up to " + std::to_string(_pending_uids.size()) + " bodies for mailbox: " + action->get_key());
  if(int const code = select_mailbox(select_option::synchronizing))
    return code;

  bool const single = action->retry_count != 0 || _single_fetch_count != 0 || action->fetch_failed_repeatedly;
  std::vector<std::uint32_t> requested;
  std::vector<std::uint32_t> failed;
  std::uint64_t const start = get_real_time();
  std::size_t taken = 0;
  std::uint64_t const byte_budget = fetch_byte_budget();
  std::uint64_t held_bytes = 0;
  std::size_t held_bodies = 0;
  auto& updates = result().message_updates;
  for(std::size_t batches = 0; !_pending_uids.empty(); ++batches)
  {
    std::uint64_t const elapsed = get_real_time() - start;
    if(elapsed >= fetch_budget || held_bytes >= byte_budget)
      break;
    std::size_t size = 1;
    if(single)
    {
      if(batches != 0)
        break;
      if(_single_fetch_count != 0)
        --_single_fetch_count;
    }
    else if(batches == 0)
      size = 10;
    else
    {
      // What fills the rest of the budget at the speed seen so far.
      std::uint64_t const e = std::max<std::uint64_t>(elapsed, 1);
      size = static_cast<std::size_t>(std::max<std::uint64_t>((fetch_budget - e) * taken / e, 1));
    }
    if(held_bodies != 0)
    {
      // No more than the rest of the byte budget at the sizes seen so far.
      std::uint64_t const average = std::max<std::uint64_t>(held_bytes / held_bodies, 1);
      size = std::min<std::size_t>(size, std::max<std::uint64_t>((byte_budget - held_bytes) / average, 1));
    }

    std::vector<std::uint32_t> batch;
    for(; size != 0 && !_pending_uids.empty(); --size)
    {
      std::uint32_t const uid = _pending_uids.back();
      _pending_uids.pop_back();
      ++taken;
      if(!index_of_uid(uid))
      {
        log_line(text::format(
          "Warning: Asked to fetch for non-existing message with UID %u (presumably deleted on the server).", uid));
        result().add_message_update(uid, std::make_shared<message_expunge_t>());
        continue;
      }
      batch.push_back(uid);
    }
    if(batch.empty())
    {
      log_line("Warning: No UIDs exist for which messages are requested to be fetched.");
      break;
    }

    std::vector<std::uint32_t> placeholders;
    if(int const code = fetch_batch(batch, placeholders))
      return code;

    for(std::uint32_t const uid : batch)
    {
      requested.push_back(uid);
      if(std::find(placeholders.begin(), placeholders.end(), uid) != placeholders.end())
        continue;
      auto const found = updates.find(uid);
      if(found == updates.end())
      {
        log_line(text::format("Warning: No data fetched for UID %u.", uid));
        failed.push_back(uid);
        continue;
      }
      auto const& records = found->second;
      // Deleted on the server meanwhile: gone, not a failed download.
      if(has_record(records, &message_update_t::is_expunged))
        continue;
      if(std::uint64_t const bytes = body_bytes(records); bytes != 0)
      {
        held_bytes += bytes;
        ++held_bodies;
      }
      if(!has_record(records, &message_update_t::has_flags))
        log_line(text::format("Warning: Missing flags after fetch command (%d) for UID %u.", action->kind, uid));
      if(!has_record(records, &message_update_t::has_size))
      {
        log_line(text::format("Warning: Missing size after fetch command (%d) for UID %u.", action->kind, uid));
        failed.push_back(uid);
      }
      else if(!has_record(records, &message_update_t::has_body_part))
      {
        log_line(text::format("Warning: Missing body data after fetch command (%d) for UID %u.", action->kind, uid));
        failed.push_back(uid);
      }
    }
  }

  // Emptied, the account sees them as not fetched and asks again later.
  for(std::uint32_t const uid : failed)
    updates[uid].clear();
  std::sort(failed.begin(), failed.end());
  std::sort(requested.begin(), requested.end());
  if(!failed.empty() && failed == requested)
  {
    set_error_string(text::format("Failed to fetch data for %zu messages.", failed.size()));
    return imap_code::nothing_fetched;
  }
  return result_code::success;
}

int imap_t::fetch_batch(std::vector<std::uint32_t> const& batch, std::vector<std::uint32_t>& placeholders)
{
  imap_action_t* const action = imap_action();
  bool const graceful = action->fetch_failed_repeatedly;
  std::string const set = uids_string_for_uids(batch);

  std::uint64_t const saved_read = read_timeout;
  std::uint64_t const saved_write = write_timeout;
  std::uint64_t const timeout = graceful ? graceful_fetch_timeout() : read_timeout;
  read_timeout = write_timeout = timeout;
  // PEEK: fetching a message must not mark it as read.
  int const code = write_command_and_read_responses("UID FETCH %s (UID BODY.PEEK[] RFC822.SIZE)", set.c_str());
  read_timeout = saved_read;
  write_timeout = saved_write;

  if(code == result_code::success)
    return write_command_and_read_responses("UID FETCH %s (%s)", set.c_str(), flags_item());
  // A stop asked for by the program says nothing about the message.
  if(code == result_code::terminated || is_terminating())
    return code;
  if(!graceful && action->retry_count < 2)
  {
    log_line(text::format("Warning: Retrying fetch after error (%d).", code));
    _single_fetch_count = result().message_updates.size();
    set_error_string("Failed fetching message(s).");
    return imap_code::retry_fetch;
  }
  if(!graceful)
  {
    log_line("Note: Now trying to handle failing UID FETCH gracefully.");
    action->fetch_failed_repeatedly = true;
    clear_log();
    log_this_action = true;
    dump_log_to_desktop = false;
    set_error_string("Failed fetching message repeatedly.");
    return imap_code::retry_fetch;
  }
  // Graceful mode fetches one message per run.
  make_placeholder(batch.front(), code, timeout);
  placeholders.push_back(batch.front());
  return result_code::success;
}

void imap_t::make_placeholder(std::uint32_t uid, int code, std::uint64_t timeout)
{
  imap_action_t* const action = imap_action();
  if(get_error_string().empty())
    set_error_string(code == result_code::timeout ? text::format("Timeout (%zu)", std::size_t(timeout))
                                                  : text::format("Unknown failure (%d)", code));

  std::string message = "X-Kestrion-Dummy-Message: full\n"
                        "Content-Type: text/plain; markup=markdown\n"
                        "From: Kestrion IMAP Connection <" + placeholder_sender() + ">\n"
                        "Subject: Unexpected server response\n"
                        "Date: " + date_in_local_zone(static_cast<std::int64_t>(vez::clock::now_since_1970()), "%a, %d %b %Y %H:%M:%S") + "\n";
  // The server's words stay one indented code block, whatever lines they hold.
  std::string const error = text::join(text::split(get_error_string(), "\n"), "\n\t");
  message += text::format(
    "\n## Unexpected server response\n\nKestrion could not fetch the message with UID %u in the mailbox “%s” in the "
    "account “%s”. This is **not** the actual message in your IMAP mailbox, but a message generated by Kestrion as a "
    "replacement dummy. Kestrion has repeatedly tried to fetch this message, but the server cannot provide it.\n\nOn the "
    "last attempt the server error message was as follows:\n\n\t%s\n\n## How to retry\n\nYou can use “Message ▸ "
    "Reset...” if you want to force Kestrion to retry.\n",
    uid, action->get_key().c_str(), get_hostname().c_str(), error.c_str());
  std::string const tail = get_log(10);
  if(!tail.empty())
  {
    std::string const fence = code_fence(tail);
    message += "\n## Additional details\n\nThe end of the connection log:\n\n" + fence + "\n" + tail;
    if(tail.back() != '\n')
      message += '\n';
    message += fence + "\n";
  }

  byte_vector_t bytes(message.begin(), message.end());
  auto& records = result().message_updates[uid];
  records.clear();
  records.push_back(std::make_shared<message_body_update_t>(copy_body_part(bytes)));
  auto flags = std::make_shared<message_flags_update_t>();
  flags->set_has_flags();
  if(labels_active())
    flags->set_has_gm_labels();
  records.push_back(std::move(flags));
  records.push_back(std::make_shared<message_failure_t>());
}

} // namespace ks
