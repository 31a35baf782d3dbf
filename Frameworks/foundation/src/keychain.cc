#include "keychain.h"
#include "no_header_value.h"
#include "user_defaults.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace keychain {
namespace {

// The add-after-failed-update path starts over when the item turns out to
// exist after all; a store that keeps contradicting itself must not keep us
// here for ever.
constexpr int max_store_rounds = 4;

using cache_key_t = std::pair<std::string, std::string>;

// Everything that identifies an internet-password item: protocol, server,
// account, port and whether the authentication type is the default one.
using password_key_t = std::tuple<protocol_t, std::string, std::string, std::int32_t, bool>;

password_key_t password_key(identity_t const& identity)
{
  return { identity.protocol.value_or(0), identity.server.value_or(""), identity.account.value_or(""),
    identity.port.value_or(0), identity.default_authentication };
}

// A kept password and when it was kept, counted in stores: the newest one of
// a server's account answers for a port it was not kept for.
struct kept_password_t {
  std::string password;
  std::uint64_t stored = 0;
};

// Only touched inside blocks on keychain_cache_queue().
std::map<password_key_t, kept_password_t>& local_password_cache()
{
  static std::map<password_key_t, kept_password_t> cache;
  return cache;
}

std::uint64_t next_store_number()
{
  static std::uint64_t number = 0;
  return ++number;
}

bool same_account(password_key_t const& a, password_key_t const& b)
{
  return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b)
    && std::get<4>(a) == std::get<4>(b);
}

// The exact entry, else the newest one of the same protocol, server and
// account on another port. Runs on the cache queue.
std::optional<std::string> kept_password(password_key_t const& key)
{
  auto& cache = local_password_cache();
  if(auto it = cache.find(key); it != cache.end())
    return it->second.password;
  kept_password_t const* newest = nullptr;
  for(auto const& [other, kept] : cache)
  {
    if(same_account(other, key) && (!newest || kept.stored > newest->stored))
      newest = &kept;
  }
  return newest ? std::optional<std::string>(newest->password) : std::nullopt;
}

std::map<cache_key_t, std::string>& local_token_cache()
{
  static std::map<cache_key_t, std::string> cache;
  return cache;
}

void check_protocol(protocol_t protocol)
{
  if(protocol_name(protocol).empty())
  {
    std::fprintf(stderr, "Fatal: Unsupported keychain protocol 0x%08x\n", protocol);
    std::abort();
  }
}

// One item of the port search: a strictly newer item takes over. With
// keep_found, items without a port are passed over altogether, so the answer
// is the port of the newest item that has one; letting them set the date
// would make the answer depend on the order in which the keyring happens to
// list the items.
void check_port(item_t const& item, double& latest, std::uint32_t& port, bool keep_found)
{
  std::uint32_t const item_port = static_cast<std::uint32_t>(item.port.value_or(0));
  if(keep_found && item_port == 0)
    return;
  if(!item.modified || !(*item.modified > latest))
    return;
  latest = *item.modified;
  port = item_port;
}

// 0 for "use the port search": a well-known service name maps to its port,
// anything else is read as a decimal number as far as it goes.
std::uint32_t port_from_text(std::string const& text)
{
  static std::map<std::string, std::uint32_t> const named = {
    { "smtp", 25 }, { "imap", 143 }, { "submission", 587 }, { "imaps", 993 },
  };
  if(auto it = named.find(text); it != named.end())
    return it->second;

  errno = 0;
  long const value = std::strtol(text.c_str(), nullptr, 10);
  if(errno == ERANGE || value < 0 || value > 65535)
  {
    std::fprintf(stderr, "Warning: Ignoring port ‘%s’, which is outside 0-65535.\n", text.c_str());
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

identity_t token_identity(std::string const& account, std::string const& service)
{
  identity_t identity;
  identity.item_class = item_class_t::generic_password;
  identity.account = account;
  identity.service = service;
  return identity;
}

std::mutex use_local_cache_mutex;
std::optional<bool> use_local_cache_override;

} // namespace

identity_t attributes_for_account(protocol_t protocol, std::string const& server, std::string const& account, std::uint32_t port)
{
  check_protocol(protocol);
  identity_t identity;
  identity.item_class = item_class_t::internet_password;
  identity.protocol = protocol;
  identity.server = server;
  identity.account = account;
  identity.default_authentication = true;
  identity.port = static_cast<std::int32_t>(port);
  return identity;
}

void report_error(status_t const& status, std::string& error)
{
  if(status.ok())
    return;
  std::string message = message_for_status(status.code).value_or("Unknown error.");
  if(!status.detail.empty())
    message += " " + status.detail;
  char code[32];
  std::snprintf(code, sizeof(code), " (error code %d)\n", status.code);
  error = message + code;
  if(status.code != status_item_not_found)
    std::fprintf(stderr, "Warning: %s", error.c_str()); // the text ends its line
}

bool retrieve_from_keychain(identity_t const& identity, std::string& value, std::string& error)
{
  std::vector<item_t> items;
  status_t const status = current_backend().copy_matching(identity, match_limit_t::one, true, items);
  report_error(status, error);
  if(!status.ok() || items.empty() || items.front().data.empty())
    return false;
  value = std::move(items.front().data);
  return true;
}

bool store_in_keychain(identity_t const& identity, std::string const& value, std::string& error)
{
  backend_t& backend = current_backend();
  bool const removing = is_no_header_value(value);

  for(int round = 0; round < max_store_rounds; ++round)
  {
    std::vector<item_t> found;
    status_t lookup = backend.copy_matching(identity, match_limit_t::one, false, found);

    if(lookup.ok() && removing)
    {
      status_t const status = backend.remove(identity);
      report_error(status, error);
      return status.ok();
    }

    if(lookup.ok())
    {
      status_t const status = backend.update(identity, value);
      report_error(status, error);
      if(status.ok() || status.code == status_duplicate_item)
        return true;
      // The item may have gone between look-up and update: try adding it.
      lookup = {};
    }

    if(removing)
    {
      if(lookup.code == status_item_not_found)
        return true;
      report_error(lookup, error);
      return false;
    }

    status_t const status = backend.add(identity, value);
    if(status.ok())
      return true;
    if(status.code != status_duplicate_item)
    {
      report_error(status, error);
      return false;
    }
  }

  report_error({ status_duplicate_item, "The item could be neither updated nor added; giving up." }, error);
  return false;
}

bool token_cache_enabled_in_defaults()
{
  return vez::defaults::get_bool("KsOAuth2TokenCacheEnabled");
}

bool use_local_cache()
{
  // Read on first use rather than during static initialisation, when the
  // user defaults (and the command line's argument domain) are not ready yet.
  static bool const from_defaults = token_cache_enabled_in_defaults();
  std::lock_guard lock(use_local_cache_mutex);
  return use_local_cache_override.value_or(from_defaults);
}

void set_use_local_cache_for_testing(std::optional<bool> value)
{
  std::lock_guard lock(use_local_cache_mutex);
  use_local_cache_override = value;
}

} // namespace keychain

using namespace keychain;

vez::dispatch::queue_t keychain_cache_queue()
{
  static vez::dispatch::queue_t const queue = vez::dispatch::queue_t::serial("com.zorvath.keychain-cache-queue", vez::dispatch::qos_background);
  return queue;
}

std::uint32_t retrieve_recent_port_number_for_password(protocol_t protocol, std::string const& server, std::string const& account, bool keep_found)
{
  check_protocol(protocol);
  identity_t query;
  query.item_class = item_class_t::internet_password;
  query.protocol = protocol;
  query.server = server;
  query.account = account;
  query.default_authentication = true;

  std::vector<item_t> items;
  if(!current_backend().copy_matching(query, match_limit_t::all, false, items).ok())
    return 0;

  double latest = -HUGE_VAL;
  std::uint32_t port = 0;
  for(auto const& item : items)
    check_port(item, latest, port, keep_found);
  return port;
}

bool is_keyring_unavailable(std::string const& error)
{
  for(int const code : { status_not_available, status_no_such_keyring })
  {
    if(error.find("(error code " + std::to_string(code) + ")") != std::string::npos)
      return true;
  }
  return false;
}

bool is_keyring_locked(std::string const& error)
{
  for(int const code : { status_auth_failed, status_user_canceled })
  {
    if(error.find("(error code " + std::to_string(code) + ")") != std::string::npos)
      return true;
  }
  return false;
}

bool retrieve_keychain_password(protocol_t protocol, std::string const& server, std::string const& port, std::string const& account, std::string& password, std::string& error)
{
  std::uint32_t const given_port = port_from_text(port);
  password_key_t const key = password_key(attributes_for_account(protocol, server, account, given_port));
  std::optional<std::string> cached;
  keychain_cache_queue().sync([&] { cached = kept_password(key); });
  if(cached)
  {
    password = std::move(*cached);
    return true;
  }

  // The item of the port asked for; else, as for no port, the newest item of
  // this protocol, server and account: the password was stored before the
  // account settled on a port (automatic selection moves to the one that
  // answers), and it is still the password of this service. The exact
  // look-up comes first, so that a locked keyring is asked to unlock once.
  if(given_port != 0)
  {
    if(retrieve_from_keychain(attributes_for_account(protocol, server, account, given_port), password, error))
      return true;
    // Missing, or empty, which counts as missing; any other failure is the answer.
    if(!error.empty() && error.find("(error code " + std::to_string(status_item_not_found) + ")") == std::string::npos)
      return false;
  }
  std::uint32_t const newest_port = retrieve_recent_port_number_for_password(protocol, server, account, false);
  if(given_port != 0 && newest_port == given_port)
    return false;
  return retrieve_from_keychain(attributes_for_account(protocol, server, account, newest_port), password, error);
}

bool store_keychain_password(bool in_keychain, protocol_t protocol, std::string const& server, std::string const& port, std::string const& account, std::string const& password, std::string& error)
{
  std::uint32_t const given_port = port_from_text(port);
  password_key_t const key = password_key(attributes_for_account(protocol, server, account, given_port));
  if(!in_keychain)
  {
    keychain_cache_queue().sync([&] {
      auto& cache = local_password_cache();
      if(is_no_header_value(password))
        cache.erase(key);
      else
        cache[key] = { password, next_store_number() };
    });
    return true;
  }

  std::uint32_t const item_port = given_port != 0 ? given_port : retrieve_recent_port_number_for_password(protocol, server, account, true);
  // A password kept for this process on any port would otherwise still
  // answer before the keyring's newer one.
  keychain_cache_queue().sync([&] {
    std::erase_if(local_password_cache(), [&](auto const& entry) { return same_account(entry.first, key); });
  });
  return store_in_keychain(attributes_for_account(protocol, server, account, item_port), password, error);
}

bool retrieve_keychain_token(std::string const& account, std::string const& service, std::string& token, std::string& error)
{
  if(use_local_cache())
  {
    std::optional<std::string> cached;
    keychain_cache_queue().sync([&] {
      auto& cache = local_token_cache();
      if(auto it = cache.find({ account, service }); it != cache.end())
        cached = it->second;
    });
    if(cached)
    {
      token = std::move(*cached);
      return true;
    }
  }
  return retrieve_from_keychain(token_identity(account, service), token, error);
}

bool store_keychain_token(std::string const& account, std::string const& service, std::string const& token, std::string& error)
{
  if(use_local_cache())
  {
    keychain_cache_queue().sync([&] {
      auto& cache = local_token_cache();
      if(is_no_header_value(token))
        cache.erase({ account, service });
      else
        cache[{ account, service }] = token;
    });
    return true;
  }
  return store_in_keychain(token_identity(account, service), token, error);
}

bool clear_keychain_token(std::string const& account, std::string const& service)
{
  std::string error;
  return store_keychain_token(account, service, no_header_value, error);
}
