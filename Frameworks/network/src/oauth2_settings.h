#pragma once
// Which mail servers are reached with OAuth2 instead of a password, and how
// tokens are obtained there: the provider table, read once per process from
// the shipped "OAuth2Providers.plist" (endpoints, client values, scopes,
// redirects and host names are settings, not code). Client values may be
// replaced by the user defaults the file names for them.
//
// Keys of a settings map: "serviceName", "issuer", "authorizationEndpoint"
// (when present the endpoints are not discovered), "tokenURL", "client_id",
// "client_secret", "scope" (space-separated), "default_domain" (appended to
// a login hint without "@"), "redirect_uri" (when absent a loopback listener
// receives the redirect), and the keychain service names of the tokens,
// "refreshTokenName", "accessTokenName" and "accessTokenExpirationDate". The
// keychain account of every token is the account's user name.
#include <network/connection.h>

#include <memory>
#include <string>

namespace ks {

// The shared settings of the host's provider, or null when the host (compared
// byte for byte) belongs to none. All hosts of a provider share one map, so
// one sign-in serves IMAP and SMTP of a user.
std::shared_ptr<oauth2_settings_t const> get_oauth2_settings(std::string const& host);

// Sets the three token names from "serviceName" (absent counts as empty):
// "com.zorvath." + application name + "." + service + ".oauth-refresh-token",
// ".oauth-token" and ".oauth-expiry-date".
void update_token_names(oauth2_settings_t& settings);

// Where the browser is sent after a sign-in through the loopback listener.
std::string oauth2_success_page();

// Tests only: reads the table from this file from now on (empty: the
// shipped one again).
void set_oauth2_providers_file_for_testing(std::string const& path);

} // namespace ks
