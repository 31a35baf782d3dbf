// One mail transaction: sender, recipients, the message data without its
// blind-copy fields, and the final reply.
#include "smtp.h"

#include "smtp_message.h"

#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <VezMIME/header_lookup.h>
#include <VezMIME/idn.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ks {
namespace {

std::atomic<bool> warning_8bitmime_shown{ false };

bool smtputf8_enabled()
{
  return vez::defaults::get_bool("KsSMTPUTF8Enabled");
}

bool is_blank_in_address(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A group without members ("undisclosed-recipients:;") names nobody. Only
// the address's structure counts: a colon and a semicolon inside a quoted
// display name or a comment are text, and such an address names a recipient
// all the same.
bool is_empty_group(std::string const& entry)
{
  bool after_colon = false; // only blanks and comments since a colon
  std::size_t comment_depth = 0;
  bool quoted = false;
  for(std::size_t i = 0; i < entry.size(); ++i)
  {
    char const c = entry[i];
    if(quoted || comment_depth > 0)
    {
      if(c == '\\')
        ++i;
      else if(quoted && c == '"')
        quoted = false;
      else if(!quoted && c == '(')
        ++comment_depth;
      else if(!quoted && c == ')')
        --comment_depth;
      continue;
    }
    if(c == '(')
      comment_depth = 1;
    else if(c == ';' && after_colon)
      return true;
    else if(c == ':')
      after_colon = true;
    else if(!is_blank_in_address(c))
    {
      after_colon = false;
      quoted = c == '"';
    }
  }
  return false;
}

using range_t = std::pair<char const*, char const*>;

// Every field of that name in [first, last), in text order.
void locate_all(std::string_view name, char const* first, char const* last, std::vector<range_t>& out)
{
  for(char const* from = first; from != last;)
  {
    range_t const field = header_parser::locate_header(name, from, last);
    if(field.first == last)
      break;
    out.push_back(field);
    from = field.second;
  }
}

// The fields a recipient must not see. Every one of a name is left out: a
// second Bcc field would otherwise show the blind copies it names.
std::vector<range_t> fields_to_leave_out(body_part_t const& message, std::string const& text)
{
  char const* const first = text.data();
  char const* const header_end = first + outgoing::header_section(text).size();
  std::vector<range_t> ranges;
  auto const has_field = [&](char const* name) { return message.headers.count(name) != 0; };
  if(has_field("resent-bcc"))
    locate_all("Resent-Bcc", first, header_parser::resent_headers_end(first, header_end), ranges);
  if(has_field("bcc"))
    locate_all("Bcc", first, header_end, ranges);
  if(has_field("x-mailer") && vez::defaults::get_bool("KsStripXMailerBeforeSending"))
    locate_all("X-Mailer", first, header_end, ranges);
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

bool has_8bit(std::string_view text)
{
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x80; });
}

// The address of every recipient entry, in order: for a resent message its
// resent recipients, otherwise To, Cc and Bcc. Empty groups name nobody and
// are left out; false when the message names no entry at all.
bool envelope_recipients(body_part_t& message, std::vector<std::string>& addresses)
{
  std::vector<std::string> entries;
  if(message.is_resent())
    message.get_resent_recipients(entries);
  else
  {
    for(char const* path : { "to.split", "cc.split", "bcc.split" })
      message.get_header_bodies(string_to_field_path(path), entries);
  }
  for(std::string const& entry : entries)
  {
    if(is_empty_group(entry))
      continue;
    std::string address = header_parser::parse_from_header("to.split.address", entry);
    addresses.push_back(is_no_header_value(address) ? entry : std::move(address));
  }
  return !entries.empty();
}

} // namespace

bool is_usable_envelope_address(std::string_view address)
{
  if(address.empty())
    return false;
  bool quoted = false;
  for(std::size_t i = 0; i < address.size(); ++i)
  {
    char const c = address[i];
    if(c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>')
      return false;
    if(quoted && c == '\\' && i + 1 < address.size())
      ++i;
    else if(c == '"')
      quoted = !quoted;
    else if(!quoted && (c == ' ' || c == '\t'))
      return false;
  }
  return !quoted;
}

int smtp_t::send_message(body_part_t& message)
{
  if(std::string const detail = message.get_header("security-generation-detail", no_header_value); has_header_value(detail))
  {
    std::string const headers = message.header_begin && message.body_begin
      ? std::string(message.header_begin, message.body_begin)
      : std::string();
    std::fputs("Warning: Attempt to send message with unresolved OpenPGP or S/MIME errors.\n", stderr);
    std::fprintf(stderr, "Headers:\n%s", headers.c_str());
    set_error_string("Unexpected attempt to send message with unresolved OpenPGP or S/MIME issues.");
    return smtp_code::unresolved_security;
  }

  reset_message_progress();
  if(int const code = authorize())
    return code;
  if(transaction_open)
  {
    if(int const code = write_command_and_read_response(250, "RSET"))
      return code;
  }
  transaction_open = true;

  if(extensions.count("8BITMIME") == 0)
  {
    log_line("Warning: Server does not advertise 8BITMIME. Will try to send message anyway.");
    if(!warning_8bitmime_shown.exchange(true))
      std::fputs("Warning: SMTP server does not advertise 8BITMIME. Will try to send message anyway.\n", stderr);
  }

  std::optional<std::string> stored = outgoing::stored_text(message);
  if(!stored)
  {
    set_error_string("The message to send holds no text.");
    return result_code::internal;
  }
  std::string text = std::move(*stored);
  outgoing::replace_lone_carriage_returns(text);
  outgoing::fold_long_header_lines(text);
  if(int const code = mail_from(message, text))
    return code;
  if(int const code = recipients(message))
    return code;
  return send_data(message, text);
}

int smtp_t::mail_from(body_part_t& message, std::string& text)
{
  std::string sender = message.get_header(message.is_resent() ? "resent-from.address" : "from.address", "");
  if(is_no_header_value(sender))
    sender = message.get_header("from", no_header_value);
  if(is_no_header_value(sender) || sender.empty())
  {
    set_error_string("No from address provided for message to be sent.");
    return result_code::internal;
  }

  bool const server_utf8 = extensions.count("SMTPUTF8") != 0;
  std::string command;
  if(smtputf8_enabled() && server_utf8)
  {
    command = "MAIL FROM:<" + sender + ">";
    // The addresses go out as the fields give them, which the field parser
    // returns with international domains and encoded words decoded: 8-bit
    // text in an ASCII header section. Without the parameter the server
    // refuses them.
    std::vector<std::string> addresses;
    envelope_recipients(message, addresses);
    if(outgoing::needs_header_encoding(text) || has_8bit(sender)
      || std::any_of(addresses.begin(), addresses.end(), [](std::string const& address) { return has_8bit(address); }))
      command += " SMTPUTF8";
  }
  else
  {
    std::string const converted = idn::email_address_to_ascii(sender);
    if(is_no_header_value(converted))
    {
      std::string_view const local = std::string_view(sender).substr(0, sender.rfind('@'));
      bool const ascii_local = std::all_of(local.begin(), local.end(), [](unsigned char c) { return c < 0x80; });
      set_error_string(text::format(smtputf8_enabled()
          ? "SMTP server does not support SMTPUTF8 and the sender address (%s) cannot be encoded."
          : ascii_local ? "The domain of the sender address (%s) cannot be encoded."
                        : "The user part of the sender address (%s) cannot be encoded.",
        sender.c_str()));
      return smtp_code::address_needs_smtputf8;
    }
    sender = converted;
    command = "MAIL FROM:<" + sender + ">";
    std::string encoded;
    if(smtputf8_enabled() && outgoing::needs_header_encoding(text) && outgoing::encode_headers(text, encoded))
      text = std::move(encoded);
  }
  if(!is_usable_envelope_address(sender))
  {
    set_error_string("The sender address (" + sender + ") cannot be used to send a message.");
    return result_code::internal;
  }

  if(extensions.count("SIZE"))
  {
    std::size_t const size = text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string const& parameter = extensions["SIZE"];
    unsigned long long const limit = std::strtoull(parameter.c_str(), nullptr, 10);
    if(limit > 0 && limit < size)
    {
      set_error_string(text::format("Message is larger (%zu bytes) than the limit stated by the SMTP server (%llu bytes).",
        size, limit));
      return result_code::internal;
    }
    command += text::format(" SIZE=%zu", size);
  }
  auto const* action = dynamic_cast<smtp_action_t const*>(current_action.get());
  if(extensions.count("DSN") && action && has_header_value(action->report_dsn))
    command += " RET=" + action->report_dsn;
  return write_command_and_read_response(250, "%s", command.c_str());
}

int smtp_t::recipients(body_part_t& message)
{
  std::vector<std::string> addresses;
  if(!envelope_recipients(message, addresses))
  {
    set_error_string("No receivers specified in message.");
    return result_code::internal;
  }

  auto const* action = dynamic_cast<smtp_action_t const*>(current_action.get());
  std::string notify;
  if(extensions.count("DSN") && action && has_header_value(action->request_dsn))
    notify = " NOTIFY=" + action->request_dsn;
  bool const as_is = smtputf8_enabled() && extensions.count("SMTPUTF8");

  std::vector<std::string> rejected;
  std::string last_refusal;
  for(std::string const& address : addresses)
  {
    std::string sent = address;
    if(!as_is)
    {
      sent = idn::email_address_to_ascii(address);
      if(is_no_header_value(sent))
      {
        set_error_string(text::format("SMTP server does not support SMTPUTF8 and the recipient address (%s) cannot be encoded.",
          address.c_str()));
        return smtp_code::address_needs_smtputf8;
      }
    }
    if(!is_usable_envelope_address(sent))
    {
      set_error_string("The recipient address (" + address + ") cannot be used to send a message.");
      return result_code::internal;
    }
    int const code = write_command_and_read_response(250, "RCPT TO:<%s>%s", sent.c_str(), notify.c_str());
    // A 421 is the server ending the session, not a judgement on this
    // address: collected as a refusal, it would fail the message for good
    // and name a good recipient as rejected.
    bool const closing = std::any_of(responses.begin(), responses.end(),
      [](smtp_response_t const& response) { return response.code == 421; });
    if(code == smtp_code::temporary && closing)
      return code;
    if(code == smtp_code::permanent || code == smtp_code::temporary)
    {
      rejected.push_back(address);
      last_refusal = get_error_string();
    }
    else if(code != result_code::success)
      return code;
  }

  if(rejected.empty())
    return result_code::success;
  std::string list;
  for(std::size_t i = 0; i < rejected.size() && i < 10; ++i)
    list += "\t" + rejected[i] + "\n";
  if(rejected.size() > 10)
    list += text::format("\tAnd %zu more…", rejected.size() - 10);
  truncate_text(list, 1000, 15);
  set_error_string(text::format("The following recipients were rejected by the SMTP server:\n%s\n\n%s", list.c_str(),
    last_refusal.c_str()));
  return result_code::internal;
}

int smtp_t::send_data(body_part_t& message, std::string const& text)
{
  auto const* action = dynamic_cast<smtp_action_t const*>(current_action.get());
  std::string const unconfirmed = action ? action->unconfirmed_marker_path : std::string();
  bool answered = true;
  int const code = transfer_data(message, text, unconfirmed, answered);
  // Refused, or never complete at the server: nothing went out. A success
  // keeps the marker until the sent marker is on the disk.
  if(code != result_code::success && answered && !unconfirmed.empty())
    path::remove(unconfirmed);
  return code;
}

int smtp_t::transfer_data(body_part_t& message, std::string const& text, std::string const& unconfirmed, bool& answered)
{
  if(int const code = write_command_and_read_response(354, "DATA"))
    return code;
  set_progress_enabled(true);

  char const* from = text.data();
  for(range_t const& field : fields_to_leave_out(message, text))
  {
    if(field.first < from)
      continue;
    if(int const code = write_data(from, field.first, true, false))
      return code;
    from = field.second;
  }
  std::vector<char> rest;
  encode_for_transmission(from, text.data() + text.size(), true, true, rest);
  std::size_t const end_of_data = 3; // ".\r\n"
  if(rest.size() > end_of_data)
  {
    if(int const code = write(rest.data(), rest.data() + rest.size() - end_of_data))
      return code;
  }

  // Until the final dot the server holds no message: a crash before it
  // leaves nothing in doubt, and the next start sends the message again.
  // From the dot on the server may deliver it without our knowing: the
  // marker, on the disk before the dot goes, says so at the next start.
  errno = 0;
  if(!unconfirmed.empty() && !path::set_content(unconfirmed, nullptr, nullptr))
  {
    char const* reason = errno != 0 ? std::strerror(errno) : "unknown error";
    set_error_string(text::format("The message was not sent: the record that it is being sent could not be saved (%s).",
      reason));
    // Inside the data no command can end the transaction: closing the
    // connection without the dot does, and nothing is delivered.
    connection_t::disconnect();
    return result_code::internal;
  }
  if(int const code = write(rest.data() + rest.size() - end_of_data, rest.data() + rest.size()))
    return code;

  int const code = read_final_reply(answered);
  transaction_open = false;
  return code;
}

int smtp_t::read_final_reply(bool& answered)
{
  std::uint64_t const saved = read_timeout;
  read_timeout = final_reply_timeout;
  int const code = read_response(250);
  read_timeout = saved;
  answered = code == result_code::success || code == smtp_code::permanent || code == smtp_code::temporary;
  if(answered)
    return code;

  // The whole message is with the server, which may have delivered it. Sent
  // again on its own, it could reach every recipient twice: the account
  // marks it failed and the user decides.
  if(code == result_code::timeout)
    set_error_string(text::format(
      "Waited %zu seconds for a reply from the server. It is unknown whether or not the message was sent.",
      static_cast<std::size_t>(final_reply_timeout)));
  else
    set_error_string("The connection ended before the server confirmed the message. It is unknown whether or not the "
                     "message was sent.");
  connection_t::disconnect();
  return smtp_code::permanent;
}

} // namespace ks
