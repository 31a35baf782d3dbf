#include "account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <network/connection.h>
#include <network/credentials.h>
#include <network/net_link.h>
#include <network/oauth2_settings.h>
#include <store/database.h>
#include <store/header_file_name.h>

#include <foundation/atomic_saving.h>
#include <foundation/dispatch_timer.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/settings_file.h>
#include <foundation/text.h>
#include <foundation/url.h>

#include <algorithm>
#include <cstdio>

namespace ks {

namespace {

constexpr std::size_t scheme_prefix_length = 7; // "imap://", "smtp://"

std::size_t user_separator(std::string const& url)
{
  return url.size() < scheme_prefix_length ? std::string::npos : url.find('@', scheme_prefix_length);
}

// A user part written in the URL that its escapes make nothing of.
bool user_part_unreadable(std::string const& url)
{
  std::size_t const at = user_separator(url);
  return at != std::string::npos && at > scheme_prefix_length && get_username_of_url(url).empty();
}

} // namespace

std::string get_server_hostname_of_url(std::string const& url)
{
  std::size_t const at = user_separator(url);
  if(at != std::string::npos)
    return url.substr(at + 1);
  return url.size() < scheme_prefix_length ? std::string() : url.substr(scheme_prefix_length);
}

std::string get_username_of_url(std::string const& url)
{
  std::size_t const at = user_separator(url);
  if(at == std::string::npos)
    return {};
  return url::replace_percent_escapes(std::string_view(url).substr(scheme_prefix_length, at - scheme_prefix_length));
}

account_t::account_t(std::shared_ptr<connection::arbiter_t> arbiter, std::shared_ptr<database_t> database,
  plist::dictionary_t const& settings)
  : changes_t("account")
  , arbiter(std::move(arbiter))
  , database(std::move(database))
  , settings(settings)
{
  uuid = string_setting("uuid");
  // The store keeps the account's mailbox folders under the server name
  // encoded the same way: the state file sits beside them, and no name taken
  // from the settings can lead the path elsewhere.
  std::string const url = get_server_url();
  account_folder = "Messages/" + text::ascii_uppercase(url.substr(0, 4)) + "/"
    + header_files::encode_field_name(get_server_name());

  // Honoured as stored: the user chose it. But say so, since the password and
  // the mail then cross the network unprotected.
  if(!get_require_ssl())
    std::fprintf(stderr,
      "Warning: Account %s does not require an encrypted connection (\"requireSSL\" is off); its password and mail "
      "may cross the network unprotected.\n",
      get_server_name().c_str());

  // Said once, here: the network layer refuses such a name at every
  // connection rather than look up the part before a NUL.
  if(std::string const host = get_server_hostname(); !net::is_host_name_text(host))
    std::fprintf(stderr, "Warning: Account %s has the server host name \"%s\", which holds a control character; its "
      "connections are refused until the name is corrected.\n", text::visible_controls(get_server_name()).c_str(),
      text::visible_controls(host).c_str());

  // Said once, here: such a name reads as no user name at all, and the
  // connections would sign in as nobody (a submission server not at all).
  if(std::string const url = string_setting("shadowServerURL", get_server_url()); user_part_unreadable(url))
    std::fprintf(stderr, "Warning: Account %s has a user name in its server URL whose percent escapes cannot be read "
      "(a \"%%\" must begin an escape of two hexadecimal digits, and the escapes must spell UTF-8); it signs in with "
      "no user name until the URL is corrected.\n", text::visible_controls(get_server_name()).c_str());

  // Said once, here; the port is read at every connection.
  if(std::string const port = get_port(); get_port_selection() != "automatic" && !port.empty() && !is_port_text(port))
    std::fprintf(stderr, "Warning: Account %s has the port \"%s\", which is no port; its connections try the usual ports "
      "instead.\n", get_server_name().c_str(), port.substr(0, 40).c_str());

  // Said once, here; the limit itself is read at every connection.
  if(settings.count("maxNumberOfConnections"))
  {
    std::uint32_t const limit = plist::get_integer(settings, "maxNumberOfConnections", 1);
    // The value as written, but never a whole hand-edited line.
    std::string const written = string_setting("maxNumberOfConnections").substr(0, 40);
    if(limit > connection_limit_bound)
      std::fprintf(stderr, "Warning: Account %s has \"maxNumberOfConnections\" %s, which no server allows; it uses at "
        "most %u.\n", get_server_name().c_str(), written.c_str(), connection_limit_bound);
    else if(limit == 0)
      std::fprintf(stderr, "Warning: Account %s has \"maxNumberOfConnections\" %s, which lets it open no connection; it "
        "is not synchronised until the limit is raised.\n", get_server_name().c_str(), written.c_str());
  }
}

// --- URL and settings ---------------------------------------------------------------

bool account_t::is_port_text(std::string const& port)
{
  std::string const number = port_number_without_suffix(port);
  if(number.empty() || number.size() > 5 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long const value = std::stoul(number);
  return value >= 1 && value <= 65535;
}

std::string account_t::string_setting(std::string const& key, std::string const& fallback) const
{
  std::string value = fallback;
  plist::get_key_path(settings, key, value);
  return value;
}

std::string account_t::get_server_url() const
{
  KS_MAIN_THREAD_ONLY();
  return string_setting("serverURL");
}

std::string account_t::get_server_name() const
{
  KS_MAIN_THREAD_ONLY();
  std::string const url = get_server_url();
  return url.size() < scheme_prefix_length ? std::string() : url.substr(scheme_prefix_length);
}

std::string account_t::get_server_hostname() const
{
  KS_MAIN_THREAD_ONLY();
  return get_server_hostname_of_url(string_setting("shadowServerURL", get_server_url()));
}

std::string account_t::get_server_username() const
{
  KS_MAIN_THREAD_ONLY();
  return get_username_of_url(string_setting("shadowServerURL", get_server_url()));
}

std::string account_t::get_name() const
{
  KS_MAIN_THREAD_ONLY();
  return string_setting("name", get_server_name());
}

std::string account_t::get_port() const
{
  KS_MAIN_THREAD_ONLY();
  return string_setting("port");
}

std::string account_t::get_port_selection() const
{
  KS_MAIN_THREAD_ONLY();
  return string_setting("portSelection", "automatic");
}

std::string account_t::get_mru_port() const
{
  KS_MAIN_THREAD_ONLY();
  return string_setting("MRUPort");
}

bool account_t::get_require_ssl() const
{
  KS_MAIN_THREAD_ONLY();
  bool value = true;
  plist::get_key_path(settings, "requireSSL", value);
  return value;
}

bool account_t::get_oauth2_enabled() const
{
  KS_MAIN_THREAD_ONLY();
  bool value = true;
  plist::get_key_path(settings, "oauth2", value);
  return value;
}

std::uint32_t account_t::max_number_of_connections() const
{
  KS_MAIN_THREAD_ONLY();
  std::uint32_t const limit = plist::get_integer(settings, "maxNumberOfConnections", default_max_connections_to_server());
  return std::min(limit, connection_limit_bound);
}

std::uint32_t account_t::max_number_of_retries() const
{
  KS_MAIN_THREAD_ONLY();
  return plist::get_integer(settings, "maxNumberOfRetries", 3);
}

std::uint32_t account_t::keep_alive_seconds() const
{
  KS_MAIN_THREAD_ONLY();
  return plist::get_integer(settings, "keepAliveSeconds", default_keep_alive_seconds());
}

void account_t::set_name(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(get_name() == name)
    return;
  settings["name"] = name;
  if(callbacks)
    callbacks->did_change_config(this);
}

void account_t::set_shadow_server_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  if(string_setting("shadowServerURL") == url)
    return;
  settings.erase("shadowServerURL");
  if(!url.empty())
    settings["shadowServerURL"] = url;
  synchronize_account("shadow_url", false, false);
  if(callbacks)
    callbacks->did_change_config(this);
}

void account_t::set_require_ssl(bool flag)
{
  KS_MAIN_THREAD_ONLY();
  if(get_require_ssl() == flag)
    return;
  settings.erase("requireSSL");
  if(!flag)
    settings["requireSSL"] = false;
  if(callbacks)
    callbacks->did_change_config(this);
}

void account_t::set_oauth2_enabled(bool flag)
{
  KS_MAIN_THREAD_ONLY();
  if(get_oauth2_enabled() == flag)
    return;
  settings.erase("oauth2");
  if(flag)
  {
    // Tokens of an earlier sign-in may belong to other scopes or a revoked grant.
    if(auto provider = get_oauth2_settings(get_server_hostname()))
      clear_keychain_tokens(get_server_username(), provider);
  }
  else
  {
    settings["oauth2"] = false;
  }
  if(callbacks)
    callbacks->did_change_config(this);
}

void account_t::set_port_selection(std::string const& value)
{
  KS_MAIN_THREAD_ONLY();
  if(get_port_selection() == value)
    return;
  settings.erase("MRUPort");
  settings["portSelection"] = value;
  if(callbacks)
    callbacks->did_change_config(this);
}

void account_t::set_port(std::string const& port)
{
  KS_MAIN_THREAD_ONLY();
  if(get_port() == port)
    return;
  settings.erase("MRUPort");
  settings["port"] = port;
  if(callbacks)
    callbacks->did_change_config(this);
}

// --- state file ----------------------------------------------------------------------

std::string account_t::state_filepath() const
{
  KS_MAIN_THREAD_ONLY();
  return path::join(database->root_path, account_folder + "/State.plist");
}

void account_t::load()
{
  KS_MAIN_THREAD_ONLY();
  // Only this computer knows some of it (mailboxes made here, pending
  // renames) and the user edits some of it by hand: a file that does not
  // read is kept for the user before the next save replaces it.
  state = settings_file::load(state_filepath());
}

void account_t::save(atomic_saving::atomic_saving_t& saving)
{
  KS_MAIN_THREAD_ONLY();
  saving.add_file(account_folder + "/State.plist", plist::to_s(state));
}

// --- what the subclasses provide ---------------------------------------------------------

void account_t::update_settings(plist::dictionary_t const&) {}
void account_t::clear_connections() {}
void account_t::synchronize_account(std::string const&, bool, bool) {}
bool account_t::persistent_identifier(std::string const&) { return false; }
void account_t::did_change_state(connection::state_t) {}
bool account_t::is_client_to_server_action(std::int32_t) { return true; }
std::uint32_t account_t::default_max_connections_to_server() const { return 3; }
std::uint32_t account_t::default_keep_alive_seconds() const { return 30; }
void account_t::check_for_persistent_connection(std::string const&) {}
void account_t::check_did_complete_all_actions() {}
void account_t::did_complete_all_actions_for_key(std::string const&) {}

// --- stopped until the user acts -----------------------------------------------------------

void account_t::did_stop(std::string const& reason, char const* prefix)
{
  _stop_reason = reason;
  log_line("Stopped: " + reason);
  std::fprintf(stderr, "%s%s\n", prefix, reason.c_str());
  if(callbacks)
    callbacks->did_stop(this, reason);
}

} // namespace ks
