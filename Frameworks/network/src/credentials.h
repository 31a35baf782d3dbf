#pragma once
// Where a connection gets its secret from: the password requester (the
// keychain, or a prompt of the interface) and, for OAuth2 accounts, the token
// service. Both are installed by the application; tests install scripted
// ones. Each replies exactly once, from any thread; the connection's job waits
// for the reply without limit, since a prompt may stay open as long as the
// user needs.
#include <foundation/keychain_items.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ks {

struct password_request_t {
  std::string previous_password; // empty on the first attempt
  keychain::protocol_t protocol = 0;
  std::string hostname;
  std::string port; // the most recently used port text
  std::string username;
  std::string error; // the connection's current error text
  std::function<void(std::string const&)> log;
};

// (password, error): the error is the missing-value marker on success,
// "cancelled" when the user cancelled, "timeout" when nobody answered in time,
// or an explanation for the user.
using password_reply_t = std::function<void(std::string const& password, std::string const& error)>;
using password_requester_t = std::function<void(password_request_t const&, password_reply_t)>;

// Installs the requester for the whole process; an empty function restores
// the default, which only looks in the keychain and never asks anyone.
// Returns the previous one.
password_requester_t set_password_requester(password_requester_t requester);
void retrieve_password(password_request_t const& request, password_reply_t reply);

struct access_token_request_t {
  std::string previous_token;
  std::string username;
  std::string hostname;
  std::shared_ptr<std::map<std::string, std::string> const> settings;
  std::function<void(std::string const&)> log;
};

// (token, error, OAuth2 error code): the error is the marker on success; the
// code is the provider's ("access_denied", "invalid_grant", ...) or empty.
using access_token_reply_t =
  std::function<void(std::string const& token, std::string const& error, std::string const& oauth2_error)>;
using access_token_source_t = std::function<void(access_token_request_t const&, access_token_reply_t)>;
using token_clearer_t =
  std::function<void(std::string const& username, std::shared_ptr<std::map<std::string, std::string> const> const&)>;

// The token service and the removal of stored tokens of an account. The
// defaults are the keyring, refresh and browser sign-in of oauth2_tokens.h,
// and the removal of the account's three token items from the keyring.
access_token_source_t set_access_token_source(access_token_source_t source);
token_clearer_t set_token_clearer(token_clearer_t clearer);
void retrieve_access_token(access_token_request_t const& request, access_token_reply_t reply);
void clear_keychain_tokens(std::string const& username, std::shared_ptr<std::map<std::string, std::string> const> const& settings);

} // namespace ks
