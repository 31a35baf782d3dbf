// The frame around the actions: tags and commands, the greeting and STARTTLS,
// the capabilities, authentication with the best mechanism offered, the ID
// command, the end of IDLE and LOGOUT.
#include "imap.h"

#include "tls_method_guess.h"

#include <VezMIME/header_quoting.h>
#include <VezMIME/encoded_words.h>
#include <network/action.h>
#include <foundation/application.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace ks {
namespace {

// How many times one authorize may try before it gives up: a server that
// rejects every attempt must not keep a job busy for ever.
constexpr int max_authentication_attempts = 20;

// A mechanism's exchange ended with the server refusing the mechanism, not
// the secret (refuse_mechanism); never leaves authorize.
constexpr int mechanism_refused = -1;

// Whether the answer to a mechanism's first line, sent before any secret,
// or to the way the secret came, refuses the mechanism: a BAD, or a NO that
// cannot be about a password it has not seen.
bool refuses_mechanism(int code, bool secret_sent)
{
  return code == imap_code::bad || (!secret_sent && code == imap_code::no);
}

// Whether a mechanism's exchange ended without the server's answer: the
// connection lost (closed, reset, broken inside TLS), timed out or stopped.
// The server judged neither the mechanism nor the secret.
bool answer_missing(int code)
{
  return code == result_code::connection_failed || code == result_code::timeout || code == result_code::terminated;
}

// LOGIN's arguments, split where a literal's bytes must wait for the server:
// IMAP's quoted strings carry 7-bit text only, so a user name or password
// with 8-bit bytes (typed in UTF-8) goes as a literal, which carries any byte
// but CR, LF and NUL (refused before any is sent). The length of a literal
// is part of the private text: the log does not tell how long a password is.
std::vector<std::string> login_pieces(std::string const& user, std::string const& password)
{
  std::vector<std::string> pieces(1);
  auto const add = [&](std::string const& value) {
    bool const eight_bit =
      std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if(!eight_bit)
    {
      // An empty argument is still an argument: without its quotes the
      // command would lack it.
      pieces.back() += value.empty() ? std::string("\"\"") : header::quote_string(value, "._-");
      return;
    }
    pieces.back() += "{" + std::to_string(value.size()) + "}";
    pieces.push_back(value);
  };
  add(user);
  pieces.back() += " ";
  add(password);
  return pieces;
}

// An error text without its final full stop, to go on in a longer sentence.
std::string without_final_stop(std::string text)
{
  if(!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

bool imap4rev1_check_disabled()
{
  static bool const disabled = vez::defaults::get_bool("KsIMAP4rev1CheckDisabled");
  return disabled;
}

bool force_plain_login()
{
  return vez::defaults::get_bool("KsIMAPForcePlainLogin");
}

bool log_truncation_disabled()
{
  return vez::defaults::get_bool("KsServerLogTruncationDisabled");
}

bool long_logout_timeout()
{
  return vez::defaults::get_bool("KsIMAPLongLogoutTimeout");
}

std::uint64_t no_alert_ignore_count()
{
  std::int32_t value = 5;
  if(auto const stored = vez::defaults::get("KsNoAlertIgnoreCount"); stored && plist::convert_to(*stored, value) && value >= 0)
    return static_cast<std::uint64_t>(value);
  return 5;
}

std::string string_default(char const* key, char const* fallback)
{
  std::string value;
  if(auto const stored = vez::defaults::get(key); stored && plist::convert_to(*stored, value))
    return value;
  return fallback;
}

std::string const& revision()
{
  static std::string const text = vez::application_t::revision();
  return text;
}

// The maker's address in the ID command, a setting of the build.
std::string const& id_contact()
{
  static std::string const contact = string_default("KsIMAPIDContact", "kestrion@zorvath.invalid");
  return contact;
}

// The host that wants an extra ID pair, and the value of that pair.
std::string const& yahoo_imap_host()
{
  static std::string const host = string_default("KsYahooIMAPHost", "imap.mail.yahoo.com");
  return host;
}

std::string const& yahoo_id_value()
{
  static std::string const value = string_default("KsYahooIMAPIDValue", "hqfnbru_q3");
  return value;
}

std::string formatted(char const* format, va_list args)
{
  va_list copy;
  va_copy(copy, args);
  char* text = nullptr;
  int const length = ::vasprintf(&text, format, copy);
  va_end(copy);
  if(length < 0)
    return {};
  std::string result(text, static_cast<std::size_t>(length));
  std::free(text);
  return result;
}

} // namespace

// --- tags and commands -----------------------------------------------------------------

std::string imap_t::next_tag()
{
  char letter = 'O';
  std::int32_t const kind = action_kind();
  if(kind >= 1000)
    letter = static_cast<char>(static_cast<unsigned char>((kind & 0xFF) + 89));
  else if(current_action)
    letter = static_cast<char>(static_cast<unsigned char>('O' + kind));
  return std::string(1, letter) + std::to_string(_tag_counter++);
}

int imap_t::write_command_with_argp(std::string& tag, char const* format, va_list args)
{
  tag = next_tag();
  // What a command's responses may hold is counted afresh for each.
  _command_literal_bytes = 0;
  _unannounced_fetches = 0;
  _long_names_ignored = 0;
  _emulated_exists = false;
  std::string const command = formatted(format, args);
  if(command.empty())
  {
    set_private_length(0);
    set_error_string(std::string("Error when formatting command (") + format + ").");
    return result_code::internal;
  }
  return connection_t::write_command("%s %s", tag.c_str(), command.c_str());
}

int imap_t::write_command(std::string& tag, char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = write_command_with_argp(tag, format, args);
  va_end(args);
  return code;
}

int imap_t::write_tagged_and_read(bool truncated, bool ignore, char const* format, va_list args)
{
  std::string tag;
  if(int const code = write_command_with_argp(tag, format, args))
    return code;
  _truncate_log = truncated && !log_truncation_disabled();
  int const code = read_and_parse_responses(tag, ignore);
  _truncate_log = false;
  return code;
}

int imap_t::write_command_and_read_responses(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = write_tagged_and_read(false, false, format, args);
  va_end(args);
  return code;
}

int imap_t::truncated_write_command_and_read_responses(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = write_tagged_and_read(true, false, format, args);
  va_end(args);
  return code;
}

int imap_t::write_command_and_ignore_responses(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = write_tagged_and_read(false, true, format, args);
  va_end(args);
  return code;
}

int imap_t::read_private_responses(std::string& tag, std::size_t private_length, char const* format, va_list args)
{
  int code = result_code::success;
  if(tag.empty())
  {
    set_private_length(private_length);
    code = write_command_with_argp(tag, format, args);
  }
  else
  {
    // A continuation line of the command: no tag of its own.
    std::string const line = formatted(format, args);
    set_private_length(private_length);
    code = connection_t::write_command("%s", line.c_str());
  }
  set_private_length(0);
  if(code != result_code::success)
    return code;
  return read_and_parse_responses(tag, false);
}

int imap_t::write_private_command_and_read_responses(std::string& tag, std::size_t private_length, char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int const code = read_private_responses(tag, private_length, format, args);
  va_end(args);
  return code;
}

int imap_t::write_private_command_and_read_responses(std::size_t private_length, char const* format, ...)
{
  std::string tag;
  va_list args;
  va_start(args, format);
  int const code = read_private_responses(tag, private_length, format, args);
  va_end(args);
  return code;
}

// --- connecting ---------------------------------------------------------------------------

int imap_t::update_capabilities()
{
  if(!_capabilities.empty())
    return result_code::success;
  return write_command_and_read_responses("CAPABILITY");
}

int imap_t::read_greeting(bool starttls_mode)
{
  std::uint64_t const saved_read = read_timeout;
  std::uint64_t const saved_write = write_timeout;
  bool const quick = starttls_mode && get_tls_method_guesser()->num_failures(get_hostname(), get_port(), true) == 0;
  read_timeout = write_timeout = quick ? 5 : saved_read;
  int const code = read_and_parse_responses("*", false);
  read_timeout = saved_read;
  write_timeout = saved_write;
  if(starttls_mode)
    get_tls_method_guesser()->did_succeed(get_hostname(), get_port(), false, code);
  return code;
}

int imap_t::negotiate_starttls(bool starttls_mode)
{
  if(!starttls_mode)
    return result_code::success;
  if(are_streams_prepared_for_tls())
    return start_tls();
  if(!has_capability("STARTTLS"))
  {
    set_error_string(text::format("Cannot make a secure SSL connection as requested. The server does not support it on "
                                  "port “%s”. You may want to provide an explicit port in the IMAP settings or disable "
                                  "the SSL requirement.",
      get_port().c_str()));
    return 5;
  }
  if(int const code = write_command_and_read_responses("STARTTLS"))
    return code;
  if(int const code = start_tls())
    return code;
  _before_tls = false;
  remember_starttls_port();
  // What the server said before the encryption may have been written by
  // anyone on the path.
  _capabilities.clear();
  return update_capabilities();
}

int imap_t::attempt_connect()
{
  disconnect();
  _tag_counter = 0;
  if(int const code = connection_t::attempt_connect())
    return code;
  bool const starttls_mode = tls_required && !is_tls_active();
  _capabilities.clear();
  _before_tls = starttls_mode;
  struct clear_t {
    bool& flag;
    ~clear_t() { flag = false; }
  } const cleared{ _before_tls };
  if(int const code = read_greeting(starttls_mode))
    return code;
  if(int const code = update_capabilities())
    return code;
  is_gimap = has_capability("X-GM-EXT-1");
  if(!imap4rev1_check_disabled() && !has_capability("IMAP4REV1"))
  {
    set_error_string("Server does not advertise IMAP4rev1 as a capability.");
    return result_code::internal;
  }
  if(int const code = negotiate_starttls(starttls_mode))
    return code;
  return set_connected(true);
}

// --- authentication -----------------------------------------------------------------------------

int imap_t::authenticate_xoauth2(std::string const& token)
{
  std::string const sasl = construct_xoauth2_string(username, token);
  std::string tag;
  _continuation_expected = true;
  int code;
  std::set<std::string> unused; // nothing follows XOAUTH2
  if(has_capability("SASL-IR"))
  {
    code = write_private_command_and_read_responses(tag, sasl.size(), "AUTHENTICATE XOAUTH2 %s", sasl.c_str());
    if(refuses_mechanism(code, true))
    {
      _continuation_expected = false;
      return refuse_mechanism("AUTH=XOAUTH2", unused);
    }
  }
  else
  {
    code = write_private_command_and_read_responses(tag, 0, "AUTHENTICATE XOAUTH2");
    if(refuses_mechanism(code, false))
    {
      _continuation_expected = false;
      return refuse_mechanism("AUTH=XOAUTH2", unused);
    }
    if(code == result_code::success && !_continuation_seen)
    {
      set_error_string("Missing continuation request for authentication (XOAUTH2).");
      code = result_code::internal;
    }
    if(code == result_code::success)
      code = write_private_command_and_read_responses(tag, sasl.size(), "%s", sasl.c_str());
  }
  if(code == result_code::success && _continuation_seen)
  {
    // The server's report of what went wrong, answered with an empty line.
    std::string const report = decode_base_64(_continuation_text);
    _continuation_expected = false;
    static char const empty[] = "";
    code = write_data(empty, empty, false, true);
    if(code == result_code::success)
      code = read_and_parse_responses(tag, false);
    if(code != result_code::success)
      set_error_string(text::format("OAUTH2 error is %s (%d)", report.c_str(), code));
  }
  _continuation_expected = false;
  return code;
}

int imap_t::authenticate_cram_md5(std::string const& password, std::set<std::string>& failed_mechanisms)
{
  std::string tag;
  _continuation_expected = true;
  int code = write_private_command_and_read_responses(tag, 0, "AUTHENTICATE CRAM-MD5");
  _continuation_expected = false;
  if(refuses_mechanism(code, false))
    return refuse_mechanism("AUTH=CRAM-MD5", failed_mechanisms);
  if(code != result_code::success)
    return code;
  if(!_continuation_seen)
  {
    set_error_string("Missing continuation request for authentication (CRAM-MD5).");
    return result_code::internal;
  }
  std::string const response = construct_cram_md5_response_string(username, password, _continuation_text);
  code = write_private_command_and_read_responses(tag, response.size(), "%s", response.c_str());
  if(refuses_mechanism(code, true))
    return refuse_mechanism("AUTH=CRAM-MD5", failed_mechanisms);
  // A sign-in service away for a moment judged nothing either: the account
  // tries again later.
  if(is_tls_active() && code != result_code::success && !answer_missing(code) && code != imap_code::temporary)
  {
    failed_mechanisms.insert("AUTH=CRAM-MD5");
    code = imap_code::no;
  }
  return code;
}

int imap_t::authenticate_plain(std::string const& password, std::set<std::string>& failed_mechanisms)
{
  std::string const sasl = construct_plain_login_string(username, password);
  int code = result_code::success;
  if(has_capability("SASL-IR"))
  {
    code = write_private_command_and_read_responses(sasl.size(), "AUTHENTICATE PLAIN %s", sasl.c_str());
    if(code == imap_code::bad)
    {
      // Some servers that offer SASL-IR take no initial response, or none
      // for PLAIN: the same secret goes again as the continuation, which
      // the link has carried already.
      log_line("Warning: The server refused PLAIN with its initial response, though it offers SASL-IR; it is sent "
               "without one on this connection.");
      _capabilities.erase("SASL-IR");
      set_error_string(std::string());
    }
  }
  if(!has_capability("SASL-IR"))
  {
    std::string tag;
    _continuation_expected = true;
    code = write_private_command_and_read_responses(tag, 0, "AUTHENTICATE PLAIN");
    _continuation_expected = false;
    if(refuses_mechanism(code, false))
      return refuse_mechanism("AUTH=PLAIN", failed_mechanisms);
    if(code != result_code::success)
      return code;
    if(!_continuation_seen)
    {
      set_error_string("Missing continuation request for authentication (PLAIN).");
      return result_code::internal;
    }
    code = write_private_command_and_read_responses(tag, sasl.size(), "%s", sasl.c_str());
  }
  if(refuses_mechanism(code, true))
    return refuse_mechanism("AUTH=PLAIN", failed_mechanisms);
  if(is_tls_active() && code != result_code::success && !answer_missing(code) && code != imap_code::alert
    && code != imap_code::temporary)
  {
    failed_mechanisms.insert("AUTH=PLAIN");
    code = imap_code::no;
  }
  return code;
}

int imap_t::authenticate_login(std::string const& password, std::set<std::string> const& failed_mechanisms)
{
  if(has_capability("LOGINDISABLED"))
  {
    set_error_string("Cannot log in since LOGINDISABLED (no plain text login allowed) is reported by the server.");
    return mechanism_refused;
  }
  // A server may quote the argument back in its refusal, escapes and all.
  remember_private_text(header::quote_string(password, "._-"));
  std::vector<std::string> const pieces = login_pieces(username, password);
  std::string tag;
  int code = result_code::success;
  for(std::size_t i = 0; i < pieces.size() && code == result_code::success; ++i)
  {
    // Every piece but the last ends in a literal's announcement, whose bytes
    // wait for the server's go-ahead.
    bool const announces_literal = i + 1 < pieces.size();
    _continuation_expected = announces_literal;
    if(i == 0)
      code = write_private_command_and_read_responses(tag, pieces[i].size(), "LOGIN %s", pieces[i].c_str());
    else
      code = write_private_command_and_read_responses(tag, pieces[i].size(), "%s", pieces[i].c_str());
    _continuation_expected = false;
    if(code == result_code::success && announces_literal && !_continuation_seen)
    {
      set_error_string("Missing continuation request for authentication (LOGIN).");
      code = result_code::internal;
    }
  }
  if(code == result_code::success && !failed_mechanisms.empty())
    _failed_mechanisms = failed_mechanisms;
  if(code == imap_code::bad)
  {
    // Sent again, the same line meets the same answer.
    std::set<std::string> unused;
    return refuse_mechanism("LOGIN", unused);
  }
  return code;
}

int imap_t::refuse_mechanism(std::string const& atom, std::set<std::string>& failed_mechanisms)
{
  std::string const mechanism = atom.rfind("AUTH=", 0) == 0 ? atom.substr(5) : atom;
  log_line("Warning: The server refused " + mechanism + ", though it offers it; it is not tried again on this connection.");
  failed_mechanisms.insert(atom);
  _capabilities.erase(atom);
  std::string const reason = get_error_string().empty() ? std::string() : " (" + without_final_stop(get_error_string()) + ")";
  set_error_string("The server refused signing in with " + mechanism + reason + ".");
  return mechanism_refused;
}

bool imap_t::safe_mechanism_left(bool login_refused, bool forced_login, bool oauth2)
{
  if(oauth2)
  {
    // The account's token is never sent as a password.
    set_error_string(without_final_stop(get_error_string()) + ", the only way this account signs in.");
    return false;
  }
  // Over a link that is not encrypted only CRAM-MD5 keeps the password
  // secret: anyone on the path can forge a refusal, and one must never make
  // the password go out as it is.
  bool left = false;
  if(!forced_login && has_capability("AUTH=CRAM-MD5"))
    left = true;
  else if(is_tls_active() && !login_refused)
    left = (!forced_login && has_capability("AUTH=PLAIN")) || !has_capability("LOGINDISABLED");
  if(left)
    return true;
  std::string const reason = without_final_stop(get_error_string());
  if(is_tls_active())
    set_error_string(reason + ", and it offers no other way to sign in that Kestrion can use.");
  else
    set_error_string(reason + ", and it offers no other way to sign in that keeps the password secret on this "
                              "unencrypted connection. Turn on SSL for this account.");
  return false;
}

int imap_t::send_id()
{
  std::string pairs = "\"name\" \"Kestrion\" \"version\" \"r" + revision() + "\" \"vendor\" \"Zorvath Software\" \"contact\" \""
    + id_contact() + "\"";
  if(get_hostname() == yahoo_imap_host())
    pairs += " \"oauth\" \"" + yahoo_id_value() + "\"";
  int const code = write_command_and_read_responses("ID (%s)", pairs.c_str());
  if(code != result_code::success && get_error_string().find("Request is throttled") != std::string::npos
    && !throttle_detection_disabled())
  {
    result().throttled = true;
    return imap_code::temporary;
  }
  if(code == imap_code::bad || code == imap_code::no)
  {
    // Only information for the server: failed for it, every connection
    // would log in and be refused again, and the account would never work.
    log_line("Warning: The server refused ID, though it offers it; the connection goes on without it.");
    _capabilities.erase("ID");
    set_error_string(std::string());
    return result_code::success;
  }
  return code;
}

int imap_t::authorize()
{
  if(authenticated)
    return result_code::success;
  if(int const code = connect())
    return code;

  bool const oauth2_mode = has_capability("AUTH=XOAUTH2") && oauth2_settings;
  bool const forced_login = !oauth2_mode && !has_capability("LOGINDISABLED") && force_plain_login();
  std::set<std::string> failed_mechanisms = _failed_mechanisms;

  std::string previous_password;
  bool have_previous = false;
  std::set<std::string> previous_capabilities;
  bool previous_reconnected = false;
  int reconnections = 0;
  // Over TLS a mechanism that refused the secret gave way to the next one;
  // the text of that refusal.
  std::string secret_refusal;

  for(int attempt = 0;; ++attempt)
  {
    if(authenticated)
    {
      _alert_count = 0;
      _capabilities.clear();
      if(int const code = update_capabilities())
        return code;
      return has_capability("ID") ? send_id() : result_code::success;
    }
    if(attempt == max_authentication_attempts)
    {
      set_error_string(text::format("Authentication did not succeed after %d attempts.", attempt));
      return imap_code::no;
    }
    if(int const code = connect())
      return code;
    for(std::string const& mechanism : failed_mechanisms)
      _capabilities.erase(mechanism);

    std::string failed_password;
    if(have_previous && _capabilities == previous_capabilities && !previous_reconnected)
      failed_password = previous_password;

    if(!failed_password.empty() && !oauth2_mode && current_action && current_action->suppress_password_requester)
    {
      if(get_error_string().empty())
        set_error_string("The password was not accepted, and asking for another one is turned off for this account.");
      return 11;
    }

    std::string secret;
    if(int const code = retrieve_password(failed_password, secret))
      return code;
    if(!failed_password.empty() && secret != failed_password)
      failed_mechanisms.clear();
    previous_password = secret;
    have_previous = true;
    previous_capabilities = _capabilities;
    previous_reconnected = false;

    int code;
    bool login = false;
    std::size_t const failed_before = failed_mechanisms.size();
    if(oauth2_mode && !forced_login)
      code = authenticate_xoauth2(secret);
    else if(!forced_login && has_capability("AUTH=CRAM-MD5"))
      code = authenticate_cram_md5(secret, failed_mechanisms);
    else if(!forced_login && has_capability("AUTH=PLAIN"))
      code = authenticate_plain(secret, failed_mechanisms);
    else
    {
      login = true;
      code = authenticate_login(secret, failed_mechanisms);
    }
    // PLAIN sent again without the initial response is the same mechanism:
    // a refusal of its password counts as one.
    if(!has_capability("SASL-IR"))
      previous_capabilities.erase("SASL-IR");

    switch(code)
    {
      case result_code::success: authenticated = true; break;
      case result_code::terminated:
        if(is_terminating())
          return code;
        log_line("Connection terminated. Reconnecting to retry.");
        disconnect();
        ++reconnections;
        previous_reconnected = reconnections <= 2;
        break;
      case imap_code::no:
        if(failed_mechanisms.size() > failed_before)
          secret_refusal = get_error_string();
        break;
      case mechanism_refused:
        // The capabilities lost the mechanism, so the password, which the
        // server did not judge, is not taken as failed by the next pass.
        // With nothing left every retry would meet the same refusal: the
        // account stops with the reason until the user acts.
        if(safe_mechanism_left(login, forced_login, oauth2_mode && !forced_login))
          break;
        if(secret_refusal.empty())
          return result_code::no_password;
        // Then the password was what the mechanisms refused: the next pass
        // asks for it, and every mechanism is offered again.
        failed_mechanisms.clear();
        _capabilities.clear();
        if(int const read = update_capabilities())
          return read;
        previous_capabilities = _capabilities;
        set_error_string(secret_refusal);
        secret_refusal.clear();
        break;
      case imap_code::alert:
        if(_alert_count++ < no_alert_ignore_count())
          return 11;
        break;
      default: return code;
    }
    reset_error_count();
  }
}

// --- IDLE and the end ------------------------------------------------------------------------

int imap_t::end_idle(std::size_t seconds)
{
  std::lock_guard<std::mutex> lock(_idle_mutex);
  if(uses_nw_connection() && !_idle_running)
    return result_code::internal;
  if(log_details())
    log_line("Trying to break idle connection nicely");
  if(int const code = cancel_connection_later(seconds))
    return code;
  return connection_t::write_command("DONE");
}

bool imap_t::continue_after_ending_idle(std::size_t seconds)
{
  if(log_details())
    log_line("continue_after_ending_idle");
  return end_idle(seconds) == result_code::success;
}

void imap_t::disconnect()
{
  // A LOGOUT that fails may close the connection itself; the state goes all
  // the same.
  bool const was_connected = is_connected();
  if(internal_is_connected() && !_bye_seen)
  {
    std::uint64_t timeout = std::clamp<std::uint64_t>(write_timeout / 2, 4, 30);
    if(action_kind() == action_kind::disconnect)
      timeout = long_logout_timeout() ? 300 : 30;
    log_line(text::format("Trying to disconnect nicely (%zu)...", std::size_t(timeout)));
    std::uint64_t const saved_read = read_timeout;
    std::uint64_t const saved_write = write_timeout;
    read_timeout = write_timeout = timeout;
    int const code = write_command_and_ignore_responses("LOGOUT");
    if(code != result_code::success && code != result_code::connection_failed && code != result_code::timeout
      && code != result_code::terminated)
      log_line(text::format(" Logout error should not happen (%d).", code));
    read_timeout = saved_read;
    write_timeout = saved_write;
  }
  if(was_connected)
    reset();
  connection_t::disconnect();
}

} // namespace ks
