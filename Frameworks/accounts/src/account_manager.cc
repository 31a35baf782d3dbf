#include "account_manager.h"

#include <platform/main_thread.h>

#include <accounts/account.h>
#include <accounts/arbiter.h>
#include <accounts/process_activity.h>
#include <accounts/source_callback.h>
#include <network/connection.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/atomic_saving.h>
#include <foundation/keychain.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>

#include <cstdio>

namespace ks {

namespace {

constexpr std::size_t account_scheme_prefix_length = 7; // "imap://", "smtp://"

// Kept copies are numbered; a bound keeps a folder full of them from making
// the search endless.
constexpr int max_kept_copies = 1000;

std::string string_value(plist::dictionary_t const& dict, std::string const& key)
{
  std::string value;
  auto const found = dict.find(key);
  if(found != dict.end())
    plist::convert_to(found->second, value);
  return value;
}

bool has_string(plist::dictionary_t const& dict, std::string const& key)
{
  auto const found = dict.find(key);
  return found != dict.end() && std::holds_alternative<std::string>(found->second);
}

// A server URL as diagnostics and alerts show it: a password written into
// it by hand ("imap://ann:secret@host") is left out, so that no log or
// screen holds it.
std::string shown_url(std::string const& url)
{
  std::size_t const scheme_end = url.find("://");
  if(scheme_end == std::string::npos)
    return url;
  std::size_t const begin = scheme_end + 3;
  std::size_t const authority_end = std::min(url.find('/', begin), url.size());
  std::size_t const at = url.rfind('@', authority_end - 1);
  if(at == std::string::npos || at < begin)
    return url;
  std::size_t const colon = url.find(':', begin);
  if(colon == std::string::npos || colon > at)
    return url;
  return url.substr(0, colon + 1) + "…" + url.substr(at);
}

void tell_user(std::string const& header, std::string const& message)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = header;
  request.message = message;
  request.buttons = { "OK" };
  vez::alert::show(request);
}

} // namespace

std::string account_key_for_url(std::string const& url)
{
  // "imaps://ann@host" would give the key "/ann@host" for an account that
  // names no server the messages know, and be taken for IMAP by its first
  // four letters.
  if(url.size() <= account_scheme_prefix_length || url.compare(4, 3, "://") != 0)
    return std::string();
  return url.substr(account_scheme_prefix_length);
}

account_manager_t::account_manager_t(tags::manager_t* tags_manager)
  : changes_t("account_manager")
  , logging_enabled(vez::defaults::get_bool("LoggingEnabled"))
  , tags_manager(tags_manager)
{
}

account_manager_t::~account_manager_t() = default;

void account_manager_t::init(std::shared_ptr<database_t> store)
{
  KS_MAIN_THREAD_ONLY();
  database = std::move(store);
}

void account_manager_t::leave_sleep_mode()
{
  KS_MAIN_THREAD_ONLY();
  // The framer transport follows the network by itself; plain sockets do
  // not, so every account checks its own after the system slept.
  if(use_nw_connection())
    return;
  for(auto const& [key, account] : accounts)
    account->hack_synchronize();
}

std::string account_manager_t::get_state(std::string const&)
{
  KS_MAIN_THREAD_ONLY();
  return {};
}

void account_manager_t::set_state(std::string const&, std::string const&)
{
  KS_MAIN_THREAD_ONLY();
}

void account_manager_t::synchronize_all()
{
  KS_MAIN_THREAD_ONLY();
}

void account_manager_t::update_standard_queries()
{
  KS_MAIN_THREAD_ONLY();
}

std::shared_ptr<account_t> account_manager_t::make_account(std::string const&, plist::dictionary_t&, bool)
{
  return nullptr;
}

void account_manager_t::did_insert_account(std::shared_ptr<account_t> const&, bool)
{
}

account_t* account_manager_t::account_for_key(std::string const& key) const
{
  KS_MAIN_THREAD_ONLY();
  auto const found = accounts.find(key);
  return found == accounts.end() ? nullptr : found->second.get();
}

std::string account_manager_t::account_file_path() const
{
  KS_MAIN_THREAD_ONLY();
  return path::join(database ? database->root_path : std::string(), file_name);
}

// --- the account file ------------------------------------------------------------

void account_manager_t::load(std::string const& name, std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  file_name = name;
  root_key = key;
  skipped_entries.clear();
  loaded_content.clear();

  std::string const path = account_file_path();
  std::string const content = path::content(path);
  if(content != no_header_value)
  {
    loaded_content = content;
    std::optional<plist::any_t> parsed = plist::try_parse(content);
    // A line added by hand instead of a changed one leaves the last value
    // in force; the user may have meant the first.
    for(std::string const& key : plist::repeated_keys(content))
      std::fprintf(stderr, "Warning: “%s” holds the key “%s” more than once; the last one is used.\n", path.c_str(),
        key.c_str());
    plist::dictionary_t* file = parsed ? std::get_if<plist::dictionary_t>(&*parsed) : nullptr;
    plist::array_t* entries = file ? plist::get_array(*file, root_key) : nullptr;
    if(!file)
    {
      std::fprintf(stderr, "Warning: “%s” is not a property-list dictionary; no accounts were read from it.\n",
        path.c_str());
      skipped_entries.push_back("the whole file (not readable)");
    }
    else if(!entries)
    {
      // A file without any account may be a file of another program; an
      // empty file of ours always has the key. Keep it before overwriting it.
      if(!file->empty())
        skipped_entries.push_back("the whole file (no \"" + root_key + "\" array)");
    }
    else
    {
      if(remove_plain_text_passwords(*file, path))
        loaded_content = plist::to_s(*file);

      std::set<std::string> seen;
      for(plist::any_t& element : *entries)
      {
        plist::dictionary_t* settings = std::get_if<plist::dictionary_t>(&element);
        std::string url;
        if(!settings || !has_string(*settings, "serverURL"))
        {
          // Only a dictionary can hold a URL: an element without one was
          // always skipped without a word, and still is, but it is kept.
          skipped_entries.push_back("an entry without \"serverURL\"");
          continue;
        }
        url = string_value(*settings, "serverURL");
        std::string const account_key = account_key_for_url(url);
        if(account_key.empty())
        {
          std::fprintf(stderr, "Warning: Ignoring account with a malformed server URL: %s\n", shown_url(url).c_str());
          skipped_entries.push_back(shown_url(url) + " (malformed server URL)");
          continue;
        }
        if(!seen.insert(account_key).second)
        {
          std::fprintf(stderr, "Warning: Ignoring/removing duplicate server: %s\n", shown_url(url).c_str());
          skipped_entries.push_back(shown_url(url) + " (repeated account)");
          continue;
        }
        plist::dictionary_t copy = *settings;
        if(!add_account(copy, false))
          skipped_entries.push_back(shown_url(url) + " (not usable here)");
      }
    }
  }
  update_standard_queries();
}

bool account_manager_t::remove_plain_text_passwords(plist::dictionary_t& file, std::string const& path)
{
  plist::array_t* entries = plist::get_array(file, root_key);
  bool found_password = false;
  for(plist::any_t& element : *entries)
  {
    plist::dictionary_t* settings = std::get_if<plist::dictionary_t>(&element);
    if(!settings)
      continue;
    auto const password = settings->find("password");
    if(password == settings->end())
      continue;
    std::string const* text = std::get_if<std::string>(&password->second);
    if(!text || !text->empty())
      found_password = true;
    settings->erase(password);
  }
  if(!found_password)
    return false;

  // At once and in place of the old file, everything else unchanged:
  // skipped entries stay in the file too, so nothing is lost even if the
  // program stops before the next save. The rewrite replaces the file in one
  // step, its folder synced; the replaced file is unlinked.
  std::fprintf(stderr, "Warning: Removed plain text password found in “%s” file.\n", file_name.c_str());
  std::string const text = plist::to_s(file);
  if(!path::set_content(path, text))
  {
    std::fprintf(stderr, "Error: Could not rewrite “%s” without its plain-text password.\n", path.c_str());
    tell_user("A password is stored unprotected",
      "“" + path + "” holds an account password in plain text and could not be rewritten without it. "
      "Check the file's permissions; Kestrion tries again at its next save.");
  }
  // The next save writes the file as the manager has it, as for any other
  // password it removed.
  mark_changed();
  return true;
}

bool account_manager_t::keep_file_before_dropping_entries()
{
  std::string const path = account_file_path();
  std::string candidate = path + ".kept";
  for(int n = 2; path::exists(candidate); ++n)
  {
    if(n > max_kept_copies)
      return false;
    candidate = path + ".kept-" + std::to_string(n);
  }
  if(!path::set_content(candidate, loaded_content))
    return false;
  kept_file = candidate;
  return true;
}

void account_manager_t::save(atomic_saving::atomic_saving_t& saving)
{
  KS_MAIN_THREAD_ONLY();
  bool write_file = true;
  if(!skipped_entries.empty() && !loaded_content.empty())
  {
    std::string list;
    for(std::string const& entry : skipped_entries)
      list += "\n  " + entry;
    if(keep_file_before_dropping_entries())
    {
      std::fprintf(stderr, "Warning: “%s” had entries that were not loaded; the file as it was is kept as “%s”:%s\n",
        account_file_path().c_str(), kept_file.c_str(), list.c_str());
      tell_user("Some accounts in “" + file_name + "” were not loaded",
        "These entries could not be used and are no longer in “" + file_name + "”:" + list
          + "\n\nThe file as it was is kept as “" + kept_file + "”.");
      skipped_entries.clear();
      loaded_content.clear();
    }
    else
    {
      // Without the copy the save would lose them: the file stays as it is
      // until a later save manages to keep it.
      std::fprintf(stderr, "Error: Could not keep a copy of “%s” before dropping entries; the file is not saved.\n",
        account_file_path().c_str());
      write_file = false;
    }
  }

  if(write_file)
  {
    plist::array_t entries;
    entries.reserve(accounts.size());
    for(auto const& [key, account] : accounts)
    {
      plist::dictionary_t settings = account->settings;
      settings.erase("password");
      entries.emplace_back(std::move(settings));
    }
    plist::dictionary_t file;
    file.emplace(root_key, std::move(entries));
    saving.add_file(account_file_path(), plist::to_s(file));
  }

  for(std::string const& blank : files_to_blank)
    saving.set_file(blank, std::string());
  files_to_blank.clear();
}

// --- adding and removing accounts -------------------------------------------------

void account_manager_t::store_password(plist::dictionary_t const& settings, std::string const& key,
  std::string const& scheme, std::string const& password)
{
  std::string const shadow = string_value(settings, "shadowServerURL");
  std::string const url = shadow.empty() ? string_value(settings, "serverURL") : shadow;
  std::string const host = get_server_hostname_of_url(url);
  std::string const user = get_username_of_url(url);
  std::string port = string_value(settings, "port");
  if(port.empty())
  {
    if(account_t* existing = account_for_key(key))
      port = existing->get_mru_port();
  }
  keychain::protocol_t const protocol = scheme == "imap" ? keychain::protocol_imap : keychain::protocol_smtp;

  std::string error;
  if(store_keychain_password(true, protocol, host, port, user, password, error))
    return;

  // The user typed it and will expect it to work: it is kept for this run
  // only, never in a file, and the user learns that it was not saved.
  std::string ignored;
  store_keychain_password(false, protocol, host, port, user, password, ignored);
  std::fprintf(stderr, "Warning: The password of %s on %s could not be stored in the keyring: %s", user.c_str(),
    host.c_str(), error.empty() ? "unknown error\n" : error.c_str());
  tell_user("The password could not be saved",
    "The password of " + user + " on " + host + " could not be stored in the keyring: "
      + (error.empty() ? std::string("unknown error") : error)
      + "\nIt is used until Kestrion quits; after that you will be asked for it again.");
}

bool account_manager_t::add_account(plist::dictionary_t& settings, bool interactive)
{
  KS_MAIN_THREAD_ONLY();
  if(!has_string(settings, "serverURL"))
  {
    std::fprintf(stderr, "Warning: Skipping account with no serverURL\n");
    return false;
  }
  std::string const url = string_value(settings, "serverURL");
  std::string const key = account_key_for_url(url);
  if(key.empty())
  {
    std::fprintf(stderr, "Warning: Ignoring account with a malformed server URL: %s\n", shown_url(url).c_str());
    return false;
  }
  std::string const scheme = url.substr(0, 4);

  if(interactive && field_parsers_singleton.apply_field_string("#source.server", url) != key)
  {
    std::fprintf(stderr, "Warning: Not adding account with a server URL that does not name its server: %s\n",
      shown_url(url).c_str());
    tell_user("The account could not be added",
      "The server address “" + shown_url(url) + "” is not of the form scheme://user@host.");
    return false;
  }

  if(protocol == "smtp" && scheme == "imap")
  {
    std::fprintf(stderr, "Warning: Ignoring wrongly configured SMTP account.\n");
    return false;
  }

  auto const password = settings.find("password");
  if(password != settings.end())
  {
    std::string const* text = std::get_if<std::string>(&password->second);
    if(text && !text->empty())
    {
      if(interactive)
      {
        store_password(settings, key, scheme, *text);
      }
      else
      {
        std::fprintf(stderr, "Warning: Removed plain text password found in “%s” file.\n", file_name.c_str());
        mark_changed();
      }
    }
    settings.erase("password");
  }

  auto const existing = accounts.find(key);
  if(existing != accounts.end())
  {
    if(!interactive)
    {
      std::fprintf(stderr, "Warning: Skipping account (%s) since duplicate accounts are not allowed\n", key.c_str());
      return false;
    }
    account_t& account = *existing->second;
    account.set_shadow_server_url(string_value(settings, "shadowServerURL"));
    if(settings.count("name"))
      account.set_name(string_value(settings, "name"));
    if(auto const found = settings.find("requireSSL"); found != settings.end() && std::holds_alternative<bool>(found->second))
      account.set_require_ssl(std::get<bool>(found->second));
    if(auto const found = settings.find("oauth2"); found != settings.end() && std::holds_alternative<bool>(found->second))
      account.set_oauth2_enabled(std::get<bool>(found->second));
    if(has_string(settings, "portSelection"))
      account.set_port_selection(string_value(settings, "portSelection"));
    account.set_port(string_value(settings, "port"));
    account.update_settings(settings);
    return true;
  }

  if(interactive)
    settings.erase("shadowServerURL");

  if(scheme != "imap" && scheme != "smtp")
  {
    std::fprintf(stderr, "Warning: Unsupported account type (%s),\n", scheme.c_str());
    return false;
  }

  std::shared_ptr<account_t> account = make_account(scheme, settings, interactive);
  if(!account)
  {
    std::fprintf(stderr, "Warning: Unsupported account type (%s),\n", scheme.c_str());
    return false;
  }
  accounts[key] = account;
  account->callbacks = this;
  account->set_logging(logging_enabled);
  did_insert_account(account, interactive);

  if(interactive)
  {
    update_standard_queries();
    mark_changed();
  }
  return true;
}

void account_manager_t::remove_account(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::string const key = account_key_for_url(url);
  auto const found = accounts.find(key);
  if(key.empty() || found == accounts.end() || !found->second)
  {
    std::fprintf(stderr, "Warning: Failed to remove unknown account for '%s'\n", url.c_str());
    return;
  }
  std::weak_ptr<account_t> const weak = found->second;
  // The arbiter calls back on the main thread once the account's connections
  // are closed (and with progress before that); only then may the account go.
  std::weak_ptr<account_manager_t> const self = weak_from_this();
  arbiter->disable_identifier(url, [self, weak, key, url](bool finished, std::uint64_t) {
    std::shared_ptr<account_manager_t> const manager = self.lock();
    std::shared_ptr<account_t> const account = weak.lock();
    if(!finished || !manager || !account)
      return;
    manager->complete_removal(account, key, url);
  });
}

void account_manager_t::complete_removal(std::shared_ptr<account_t> const& account, std::string const& key,
  std::string const& url)
{
  if(account->delete_account(files_to_blank, false))
  {
    removed_accounts.insert(account);
    accounts.erase(key);
    mark_changed();
  }
  account->clear_connections();
  arbiter->remove_identifier(url);
}

// --- questions and passing on --------------------------------------------------------

bool account_manager_t::exists_server_url(std::string const& url) const
{
  KS_MAIN_THREAD_ONLY();
  return account_for_key(field_parsers_singleton.apply_field_string("#source.server", url)) != nullptr;
}

plist::dictionary_t& account_manager_t::settings_for_server_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  static plist::dictionary_t none;
  if(account_t* account = account_for_key(account_key_for_url(url)))
    return account->settings;
  none.clear(); // a caller may have written into it
  return none;
}

void account_manager_t::get_accounts(std::vector<plist::dictionary_t>& result)
{
  KS_MAIN_THREAD_ONLY();
  result.reserve(result.size() + accounts.size());
  for(auto const& [key, account] : accounts)
  {
    result.emplace_back();
    account->get_hierarchy(result.back());
  }
}

bool account_manager_t::is_disconnected()
{
  KS_MAIN_THREAD_ONLY();
  return arbiter && arbiter->is_disconnected(std::string());
}

void account_manager_t::network_change_detected(std::string const& status)
{
  KS_MAIN_THREAD_ONLY();
  for(auto const& [key, account] : accounts)
    account->network_change_detected(status);
}

void account_manager_t::set_logging(bool flag)
{
  KS_MAIN_THREAD_ONLY();
  logging_enabled = flag;
  for(auto const& [key, account] : accounts)
    account->set_logging(flag);
}

bool account_manager_t::dump_error_logs(std::string const& folder)
{
  KS_MAIN_THREAD_ONLY();
  bool any = false;
  for(auto const& [key, account] : accounts)
    any = account->dump_error_logs(folder) || any;
  return any;
}

std::uint64_t account_manager_t::dump_space_usage() const
{
  KS_MAIN_THREAD_ONLY();
  std::uint64_t total = 0;
  for(auto const& [key, account] : accounts)
    total += account->dump_space_usage();
  return total;
}

void account_manager_t::did_change_config(account_t*)
{
  KS_MAIN_THREAD_ONLY();
  mark_changed();
}

void account_manager_t::begin_account_activity(account_t* account)
{
  KS_MAIN_THREAD_ONLY();
  process_activity::begin(account);
}

void account_manager_t::end_account_activity(account_t* account)
{
  KS_MAIN_THREAD_ONLY();
  process_activity::end(account);
}

} // namespace ks
