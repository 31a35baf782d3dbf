// Signing in to the SMTP server: which mechanisms may be tried on this
// connection, in which order, and the exchanges of XOAUTH2, CRAM-MD5, PLAIN
// and LOGIN.
#include "smtp.h"

#include <VezMIME/encoded_words.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <array>

namespace ks {
namespace {

// "PLAIN_SINGLELINE" is PLAIN with the initial response on the AUTH line.
std::array<char const*, 5> const basic_order_of_mechanisms = { "XOAUTH2", "CRAM-MD5", "PLAIN_SINGLELINE", "PLAIN", "LOGIN" };

bool debug_xoauth2()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugXOAUTH2");
  return enabled;
}

std::string base64_text(std::string const& bytes)
{
  std::string encoded;
  encode_base64(bytes.begin(), bytes.end(), encoded);
  return encoded;
}

// Mechanisms that hand the server the secret itself (a password, or a bearer
// token that is as good as one): never over a link that is not encrypted.
bool reveals_secret(std::string const& mechanism)
{
  return mechanism != "CRAM-MD5";
}

// Whether the reply that ended a mechanism's exchange refuses the mechanism
// rather than the secret: one that says so (504 not implemented, 534 too
// weak, 538 encryption needed), or any but a verdict on the credentials (535)
// before the secret went out.
bool refuses_mechanism(int reply, bool secret_sent)
{
  return reply == 504 || reply == 534 || reply == 538 || (!secret_sent && reply != 535);
}

// The name of a mechanism as the server knows it.
std::string server_name(std::string const& mechanism)
{
  return mechanism == "PLAIN_SINGLELINE" ? "PLAIN" : mechanism;
}

bool is_port(std::string const& port, std::initializer_list<char const*> numbers)
{
  std::string const bare = port_number_without_suffix(port);
  return std::any_of(numbers.begin(), numbers.end(), [&](char const* number) { return bare == number; });
}

} // namespace

int smtp_t::authorize()
{
  if(is_authenticated())
    return result_code::success;
  if(int const code = connect())
    return code;
  if(username.empty() || username == "-")
  {
    transaction_open = false;
    return result_code::success;
  }
  if(sasl_mechanisms.empty())
  {
    if(extensions.count("AUTH") == 0 && is_port(get_mru_port(), { "25", "587", "465" }))
    {
      std::string text = "Cannot authenticate as “" + username + "” since the server does not support any authentication methods.";
      if(is_port(get_mru_port(), { "25" }))
        text += " You might want to try port 587 instead of port 25.";
      set_error_string(text);
      return smtp_code::no_authentication;
    }
    transaction_open = false;
    return result_code::success;
  }

  int const result = authenticate_passes();
  if(is_authenticated())
  {
    transaction_open = false;
    return result_code::success;
  }
  return result;
}

int smtp_t::authenticate_passes()
{
  bool const oauth2_account = oauth2_settings != nullptr;
  bool const oauth2_mode = oauth2_account && (sasl_mechanisms.count("XOAUTH2") || auth_mechanism == "XOAUTH2");
  if(oauth2_account && !oauth2_mode)
  {
    // The access token stands for the account: a server that does not take
    // it as a token must not receive it as a password.
    set_error_string("The server does not offer OAuth2 sign-in (XOAUTH2), and the account’s access token is not sent "
                     "to it as a password.");
    return result_code::internal;
  }

  // An OAuth2 account signs in with its token only.
  std::set<std::string> usable;
  if(oauth2_mode)
    usable.insert("XOAUTH2");
  else
  {
    usable = sasl_mechanisms;
    usable.erase("XOAUTH2");
    if(!auth_mechanism.empty())
      usable.insert(auth_mechanism);
    if(usable.count("PLAIN"))
      usable.insert("PLAIN_SINGLELINE");
  }
  bool const known_before = std::any_of(basic_order_of_mechanisms.begin(), basic_order_of_mechanisms.end(),
    [&](char const* name) { return usable.count(name) != 0; });
  if(!is_tls_active())
  {
    for(auto it = usable.begin(); it != usable.end();)
      it = reveals_secret(*it) ? usable.erase(it) : std::next(it);
  }

  std::vector<std::string> order(basic_order_of_mechanisms.begin(), basic_order_of_mechanisms.end());
  std::uint64_t const retries = current_action ? current_action->retry_count : 0;
  if(retries > 0)
    std::rotate(order.begin(), order.begin() + std::min<std::uint64_t>(retries, 5) % order.size(), order.end());
  std::erase_if(order, [&](std::string const& name) { return usable.count(name) == 0; });
  if(order.empty())
  {
    if(known_before)
      set_error_string("The server offers no way to sign in that keeps the password secret on this unencrypted "
                       "connection, so none was tried. Turn on SSL for this account.");
    else
      set_error_string("None of the advertised authentication schemes are supported by Kestrion.");
    return result_code::internal;
  }

  std::string previous;
  std::vector<std::string> refused_mechanisms; // by the server, as mechanisms
  std::string mechanism_error;
  for(std::size_t pass = 0; pass < max_authentication_passes; ++pass)
  {
    std::string secret;
    if(int const code = retrieve_password(previous, secret))
      return code;
    previous = secret;
    bool refused = false; // a verdict (5xx) on the secret, not "later"
    bool later = false;
    std::string last_error;
    for(std::string const& mechanism : order)
    {
      bool stop = false;
      _secret_sent = false;
      int const code = authenticate_with(mechanism, secret, stop);
      if(code == result_code::success)
      {
        authenticated = true;
        return result_code::success;
      }
      // A refusal of this mechanism lets the next one try; anything else (a
      // time-out, a lost connection, a stop) ends authentication.
      if(stop || (code != smtp_code::permanent && code != smtp_code::temporary))
        return code;
      int const reply = responses.empty() ? 0 : responses.back().code;
      if(code == smtp_code::permanent && refuses_mechanism(reply, _secret_sent))
      {
        // No word on the secret: not tried again, and no reason to ask
        // the user for the password.
        refused_mechanisms.push_back(mechanism);
        mechanism_error = get_error_string();
        if(!mechanism_error.empty() && mechanism_error.back() == '.')
          mechanism_error.pop_back();
      }
      else if(code == smtp_code::temporary && reply / 100 != 5)
        later = true;
      // XOAUTH2 reports a refused token as 2001 once its exchange ended
      // with the server's 535: the reply decides.
      else
        refused = true;
      last_error = get_error_string();
      reset_error_count();
    }
    std::erase_if(order, [&](std::string const& name) {
      return std::find(refused_mechanisms.begin(), refused_mechanisms.end(), name) != refused_mechanisms.end();
    });
    // Only "try later" from the mechanisms that did not refuse themselves
    // (the server's sign-in service is away): the secret was not found
    // wrong, and asking the user for it again would say it was.
    if(!refused && later)
    {
      set_error_string(last_error);
      return smtp_code::temporary;
    }
    if(!refused)
    {
      // Every mechanism refused itself: no retry can change that.
      std::string names;
      for(std::size_t i = 0; i < refused_mechanisms.size(); ++i)
      {
        std::string const name = server_name(refused_mechanisms[i]);
        if(names.find(name) == std::string::npos)
          names += (names.empty() ? "" : ", ") + name;
      }
      std::string text = "The server refused signing in with " + names + " (" + mechanism_error + "), and it offers ";
      if(is_tls_active())
        text += "no other way to sign in that Kestrion can use.";
      else
        text += "no other way to sign in that keeps the password secret on this unencrypted connection. Turn on SSL "
                "for this account.";
      set_error_string(text);
      return result_code::internal;
    }
  }
  set_error_string(text::format("Signing in failed %zu times; giving up for now.", max_authentication_passes));
  return smtp_code::temporary;
}

int smtp_t::authenticate_with(std::string const& mechanism, std::string const& secret, bool& stop)
{
  if(mechanism == "XOAUTH2")
    return auth_xoauth2(secret, stop);
  if(mechanism == "CRAM-MD5")
    return auth_cram_md5(secret, stop);
  if(mechanism == "PLAIN_SINGLELINE")
  {
    std::string const response = construct_plain_login_string(username, secret);
    _secret_sent = true;
    return write_private_command_and_read_response(response.size(), 235, "AUTH PLAIN %s", response.c_str());
  }
  if(mechanism == "PLAIN")
    return auth_plain(secret, stop);
  return auth_login(secret, stop);
}

int smtp_t::auth_xoauth2(std::string const& token, bool& stop)
{
  if(debug_xoauth2())
    std::fprintf(stderr, "SMTP login via XOAUTH (%s)\n", username.c_str());
  std::string const response = construct_xoauth2_string(username, token);
  _secret_sent = true;
  int const code = write_private_command_and_read_response(response.size(), 235, "AUTH XOAUTH2 %s", response.c_str());
  if(!responses.empty() && responses.back().code == 334)
  {
    // The server's report on the refused token; an empty line ends the
    // exchange, and the token is asked for again.
    std::string const report = decode_base_64(responses.back().text);
    if(debug_xoauth2())
      std::fprintf(stderr, "Failed: %s\n", report.c_str());
    set_error_string(report);
    static char const empty_line[] = "\r\n";
    int end = write(empty_line, empty_line + 2);
    if(end == result_code::success)
      end = read_response(535);
    if(end == result_code::success)
      return smtp_code::temporary;
    stop = true;
    return end;
  }
  stop = code != result_code::success;
  return code;
}

int smtp_t::auth_cram_md5(std::string const& password, bool& stop)
{
  int const code = write_command_and_read_response(334, "AUTH CRAM-MD5");
  if(code == smtp_code::temporary || code == smtp_code::permanent)
    return code;
  if(code != result_code::success)
  {
    stop = true;
    return code;
  }
  std::string const response = construct_cram_md5_response_string(username, password, responses.back().text);
  _secret_sent = true;
  return write_private_command_and_read_response(response.size(), 235, "%s", response.c_str());
}

int smtp_t::auth_plain(std::string const& password, bool& stop)
{
  int const code = write_command_and_read_response(334, "AUTH PLAIN");
  // The secret follows only an invitation: after a refusal it would be read
  // as a command and could end up in the server's log.
  if(code == smtp_code::temporary || code == smtp_code::permanent)
    return code;
  if(code != result_code::success)
  {
    stop = true;
    return code;
  }
  std::string const response = construct_plain_login_string(username, password);
  _secret_sent = true;
  return write_private_command_and_read_response(response.size(), 235, "%s", response.c_str());
}

int smtp_t::auth_login(std::string const& password, bool& stop)
{
  int const code = write_command_and_read_response(334, "AUTH LOGIN");
  if(code == smtp_code::temporary || code == smtp_code::permanent)
    return code;
  if(code != result_code::success)
  {
    stop = true;
    return code;
  }
  std::string const user = base64_text(username);
  if(int const sent = write_private_command_and_read_response(user.size(), 334, "%s", user.c_str()))
    return sent;
  std::string const secret = base64_text(password);
  _secret_sent = true;
  return write_private_command_and_read_response(secret.size(), 235, "%s", secret.c_str());
}

} // namespace ks
