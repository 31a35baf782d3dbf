// The SMTP connection: replies, greeting, EHLO or HELO, STARTTLS, the action
// and QUIT. Authentication is smtp_auth.cc, the mail transaction smtp_send.cc.
#include "smtp.h"

#include "tls_method_guess.h"

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ks {
namespace {

std::string uppercased(std::string text)
{
  for(char& c : text)
  {
    if(c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The address of this host as the server may see it: the last IPv4 address
// of the interface list, else the last IPv6 one.
std::string local_address_literal()
{
  struct ifaddrs* list = nullptr;
  if(::getifaddrs(&list) != 0)
    return "[unknown]";
  std::string ipv4, ipv6;
  for(struct ifaddrs const* entry = list; entry; entry = entry->ifa_next)
  {
    if(!entry->ifa_addr)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if(entry->ifa_addr->sa_family == AF_INET)
    {
      auto const* address = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr);
      if(::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
        ipv4 = text;
    }
    else if(entry->ifa_addr->sa_family == AF_INET6)
    {
      auto const* address = reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr);
      if(::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text))
        ipv6 = text;
    }
  }
  ::freeifaddrs(list);
  if(!ipv4.empty())
    return "[" + ipv4 + "]";
  // An IPv6 address literal carries its tag (RFC 5321, section 4.1.3).
  if(!ipv6.empty())
    return "[IPv6:" + ipv6 + "]";
  return "[unknown]";
}

std::string client_name()
{
  std::string const fixed_ip = get_cf_preferences_string("KsSMTPFixedIP", no_header_value);
  std::string name = has_header_value(fixed_ip) && !fixed_ip.empty() ? "[" + fixed_ip + "]" : local_address_literal();
  std::string const fixed_name = get_cf_preferences_string("KsSMTPFixedHostname", no_header_value);
  if(has_header_value(fixed_name) && !fixed_name.empty())
    name = fixed_name;
  return name;
}

} // namespace

smtp_response_t smtp_response_t::from_line(std::string const& line)
{
  smtp_response_t response;
  response.code = static_cast<int>(std::strtol(line.c_str(), nullptr, 10));
  if(line.size() > 3)
    response.text = line.substr(line[3] == ' ' || line[3] == '-' ? 4 : 3);
  return response;
}

std::shared_ptr<smtp_t> smtp_t::create()
{
  return std::make_shared<smtp_t>(Private());
}

smtp_t::smtp_t(Private)
{
  retrieve_and_reset_data();
  default_ports.push_back("587");
  default_ports.push_back("465");
}

smtp_t::~smtp_t()
{
  disconnect();
}

keychain::protocol_t smtp_t::get_protocol_type() const
{
  return keychain::protocol_smtp;
}

std::shared_ptr<connection_result_t> smtp_t::retrieve_and_reset_data()
{
  std::shared_ptr<connection_result_t> finished = std::move(current_result);
  current_result = std::make_shared<smtp_result_t>();
  return finished;
}

// --- replies ---------------------------------------------------------------------

int smtp_t::read_response(int expected)
{
  responses.clear();
  std::size_t bytes = 0;
  for(;;)
  {
    std::string line;
    if(int const code = read_line(line))
      return code;
    if(line.size() < 3)
    {
      set_error_string("Unparsable response (" + line + ").");
      return result_code::internal;
    }
    bytes += line.size();
    if(responses.size() == smtp_limit::max_reply_lines || bytes > smtp_limit::max_reply_bytes)
    {
      set_error_string(text::format("Unparsable response (longer than %zu lines or %zu bytes).", smtp_limit::max_reply_lines,
        smtp_limit::max_reply_bytes));
      return result_code::internal;
    }
    responses.push_back(smtp_response_t::from_line(line));
    if(line.size() > 3 && line[3] == '-')
      continue;
    break;
  }

  auto const failing = std::find_if(responses.begin(), responses.end(),
    [expected](smtp_response_t const& response) { return response.code / 100 != expected / 100; });
  if(failing == responses.end())
    return result_code::success;

  int const code = failing->code;
  std::string joined;
  for(auto it = failing; it != responses.end() && it->code == code; ++it)
    joined += (it == failing ? "" : "\n") + it->text;
  set_error_string(text::format("Unexpected return code %d (expected %d):\n“", code, expected) + joined + "”.");
  return code >= 400 && code <= 499 ? smtp_code::temporary : smtp_code::permanent;
}

int smtp_t::write_and_read(std::size_t private_length, int expected, char const* format, va_list args)
{
  set_private_length(private_length);
  int const code = write_command_with_argp(format, args);
  set_private_length(0);
  if(code != result_code::success)
    return code;
  return read_response(expected);
}

int smtp_t::write_command_and_read_response(int expected, char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = write_and_read(0, expected, format, args);
  va_end(args);
  return code;
}

int smtp_t::write_private_command_and_read_response(std::size_t private_length, int expected, char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = write_and_read(private_length, expected, format, args);
  va_end(args);
  return code;
}

// --- connecting ------------------------------------------------------------------

int smtp_t::wait_for_greeting(bool starttls_mode)
{
  std::uint64_t const saved_read = read_timeout;
  std::uint64_t const saved_write = write_timeout;
  // A server that wants TLS from the first byte stays silent on a plain
  // connection: wait briefly, so the direct-TLS attempt comes soon.
  std::uint64_t const wait =
    starttls_mode && get_tls_method_guesser()->num_failures(get_hostname(), get_port(), true) == 0 ? 5 : read_timeout;
  read_timeout = write_timeout = wait;
  int code = read_response(220);
  if(code == result_code::terminated)
    code = read_response(220);
  read_timeout = saved_read;
  write_timeout = saved_write;
  return code;
}

int smtp_t::attempt_connect()
{
  disconnect();
  if(int const code = connection_t::attempt_connect())
    return code;

  bool const starttls_mode = tls_required && !is_tls_active();
  int const greeting = wait_for_greeting(starttls_mode);
  if(starttls_mode)
    get_tls_method_guesser()->did_succeed(get_hostname(), get_port(), false, greeting);
  if(greeting != result_code::success)
  {
    set_error_string("Failed to get initial server response.");
    return greeting;
  }
  if(int const code = do_ehlo_or_helo())
    return code;
  if(starttls_mode)
  {
    if(int const code = negotiate_starttls())
      return code;
  }
  return set_connected(true);
}

int smtp_t::negotiate_starttls()
{
  if(are_streams_prepared_for_tls())
    return start_tls();
  if(extensions.count("STARTTLS") == 0)
  {
    set_error_string(text::format("Cannot make a secure SSL connection as requested. The server does not support it on "
                                  "port “%s”. You may want to provide an explicit port in the SMTP settings or disable "
                                  "the SSL requirement.",
      get_mru_port().c_str()));
    return smtp_code::starttls_unavailable;
  }
  if(int const code = write_command_and_read_response(220, "STARTTLS"))
    return code;
  if(int const code = start_tls())
    return code;
  remember_starttls_port();
  // What the server announced before TLS may have been changed on the way.
  return do_ehlo_or_helo();
}

int smtp_t::do_ehlo_or_helo()
{
  std::string const name = client_name();
  if(int const code = write_command_and_read_response(250, "EHLO %s", name.c_str()))
  {
    if(code == result_code::terminated)
      return code;
    if(int const helo = write_command_and_read_response(250, "HELO %s", name.c_str()))
      return helo;
  }

  extensions.clear();
  for(std::size_t i = 1; i < responses.size(); ++i)
  {
    std::string const line = uppercased(responses[i].text);
    std::size_t const space = line.find(' ');
    extensions[line.substr(0, space)] = space == std::string::npos ? std::string() : line.substr(space + 1);
  }

  sasl_mechanisms.clear();
  if(auto const auth = extensions.find("AUTH"); auth != extensions.end())
  {
    for(std::string const& piece : text::split(auth->second, " "))
    {
      for(std::string const& name : text::split(piece, "\t"))
      {
        if(!name.empty())
          sasl_mechanisms.insert(uppercased(name));
      }
    }
  }
  if(extensions.count("UTF8SMTP"))
    std::fputs("Note: UTF8SMTP supported by SMTP server, but not yet supported by Kestrion\n", stderr);
  return result_code::success;
}

// --- the action ------------------------------------------------------------------

int smtp_t::run_action()
{
  if(!current_action)
  {
    std::string const path = failure_log_path();
    if(has_header_value(path))
      dump_log_to_file(path, false);
    std::fputs("Failed: 'current_action.get()'\n", stderr);
    std::abort();
  }
  current_result->action = current_action;
  if(current_action->kind == action_kind::disconnect)
  {
    disconnect();
    return result_code::success;
  }

  auto const* action = dynamic_cast<smtp_action_t const*>(current_action.get());
  if(!action || !action->message)
  {
    set_error_string("The action holds no message to send.");
    return result_code::internal;
  }
  if(action->withdrawn)
  {
    log_line("Note: The message left the queue before its turn; nothing was sent.");
    set_error_string("The message is no longer queued for sending.");
    return result_code::internal;
  }
  if(int const code = send_message(*action->message))
    return code;

  // The marker is what keeps the message from going out a second time after
  // a crash: success is reported only once it is on the disk. Without it
  // the message must not count as sent, nor be sent again on its own.
  errno = 0;
  if(!action->sent_marker_path.empty() && !path::set_content(action->sent_marker_path, nullptr, nullptr))
  {
    char const* reason = errno != 0 ? std::strerror(errno) : nullptr;
    std::fprintf(stderr, "Error: Failed (%s) saving '%s'\n", reason ? reason : "unknown error",
      action->sent_marker_path.c_str());
    set_error_string(text::format("The server accepted the message, but the record that it was sent could not be saved "
                                  "(%s). It was not moved to the sent messages; sending it again would deliver it twice.",
      reason ? reason : "unknown error"));
    return smtp_code::permanent;
  }
  // Only now: a crash before the sent marker was on the disk must find the
  // message in doubt, not free to go again.
  if(!action->unconfirmed_marker_path.empty())
    path::remove(action->unconfirmed_marker_path);
  return result_code::success;
}

void smtp_t::disconnect()
{
  if(is_connected())
    write_command_and_read_response(221, "QUIT");
  connection_t::disconnect();
  responses.clear();
  extensions.clear();
  sasl_mechanisms.clear();
}

// --- error texts -------------------------------------------------------------------

void truncate_text(std::string& text, std::size_t max_bytes, std::size_t max_line_breaks)
{
  if(text.size() > max_bytes)
  {
    text.resize(max_bytes);
    text += "...";
  }
  std::size_t position = std::string::npos;
  for(std::size_t count = 0; count <= max_line_breaks; ++count)
  {
    position = text.find('\n', position == std::string::npos ? 0 : position + 1);
    if(position == std::string::npos)
      return;
  }
  text.resize(position);
  text += "...";
}

} // namespace ks
