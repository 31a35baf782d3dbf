#pragma once
// Server passwords and OAuth2 tokens in the user's keyring.
//
// Passwords of IMAP and SMTP accounts and of LDAP servers are internet-password
// items (protocol, server, account, port, authentication type); a password the
// user chose not to save stays in a memory cache for the life of the process
// and is found there first. That cache is keyed by the same five attributes,
// so a password is only ever handed back for the protocol it was given for,
// never to another service of the same server; another port of the same
// protocol is asked for when the account moved to it. OAuth2 tokens are
// generic-password items (account, service); with the user default
// `KsOAuth2TokenCacheEnabled` they live in a memory cache instead.
//
// Every function answers with a bool and, on failure, puts a text ending in
// "(error code N)\n" into its error argument; an unexpected status is also
// printed as a "Warning: " line. Passwords and tokens never appear in either.
// Storing the missing-value marker (no_header_value) removes the item or the
// cache entry.
//
// All functions may be called from any thread: the memory caches are only
// touched on the keychain cache queue, the keyring is asked on the calling
// thread.
#include <foundation/keychain_items.h>
#include <platform/dispatch_queue.h>

#include <cstdint>
#include <optional>
#include <string>

// The password of the account on the server for the protocol and port: the
// one kept for this process when there is one, else the keyring item. Each is
// taken for exactly this port when there is one for it, else the one of the
// protocol, server and account stored last, whatever its port. The port text
// is read as by store_keychain_password; 0 (or text that is no port) asks for
// no particular port.
bool retrieve_keychain_password(keychain::protocol_t protocol, std::string const& server, std::string const& port,
  std::string const& account, std::string& password, std::string& error);

// Stores the password in the keyring (in_keychain), which drops what was kept
// for the process for this protocol, server and account, or only for the
// running process. The port text is "smtp", "imap", "submission", "imaps" or a decimal
// number; 0, or text that is no port, means the port of the newest item.
bool store_keychain_password(bool in_keychain, keychain::protocol_t protocol, std::string const& server,
  std::string const& port, std::string const& account, std::string const& password, std::string& error);

// The port of the item of this protocol, server and account modified last; 0
// when there is none. With keep_found set, items with port 0 are passed over:
// the answer is the port of the newest item that has one.
std::uint32_t retrieve_recent_port_number_for_password(keychain::protocol_t protocol, std::string const& server,
  std::string const& account, bool keep_found);

bool retrieve_keychain_token(std::string const& account, std::string const& service, std::string& token, std::string& error);
bool store_keychain_token(std::string const& account, std::string const& service, std::string const& token, std::string& error);
// Removes the token; false when it could not be removed.
bool clear_keychain_token(std::string const& account, std::string const& service);

// Whether an error text of these functions says that no keyring could be
// asked at all (no Secret Service on the session bus, or no default
// keyring), rather than that the item is missing.
bool is_keyring_unavailable(std::string const& error);

// Whether an error text of these functions says that the keyring is locked
// and was not unlocked (no prompt could be shown, or it was dismissed).
bool is_keyring_locked(std::string const& error);

// The serial queue that guards the memory caches.
vez::dispatch::queue_t keychain_cache_queue();

namespace keychain {

// The identity of an internet-password item. A protocol other than IMAP, SMTP
// and LDAP is a programming error and stops the process.
identity_t attributes_for_account(protocol_t protocol, std::string const& server, std::string const& account, std::uint32_t port);

// The item's data when it exists and is not empty; `value` is left alone
// otherwise.
bool retrieve_from_keychain(identity_t const& identity, std::string& value, std::string& error);

// Adds or updates the item, or removes it for the missing-value marker.
// Removing an item that does not exist succeeds.
bool store_in_keychain(identity_t const& identity, std::string const& value, std::string& error);

// Nothing for success; otherwise the error text, and a "Warning: " line unless
// the item was simply not found.
void report_error(status_t const& status, std::string& error);

// The user default `KsOAuth2TokenCacheEnabled`, read afresh.
bool token_cache_enabled_in_defaults();

// Whether tokens live in the memory cache: the user default as first read,
// fixed for the rest of the process.
bool use_local_cache();

// Tests only: answers `use_local_cache` with this value instead (nullopt goes
// back to the user default).
void set_use_local_cache_for_testing(std::optional<bool> value);

} // namespace keychain
