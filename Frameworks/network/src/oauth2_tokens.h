#pragma once
// Where an OAuth2 account's access token comes from: the keyring while it is
// valid for another minute, else a refresh with the stored refresh token, else
// a sign-in of the user in the browser. New tokens are stored in the keyring
// under the names of the provider's settings (oauth2_settings.h); the expiry
// is "%f" seconds since 2001-01-01 00:00:00 UTC.
//
// Requests of one account (user name "@" host) wait for a running sign-in
// instead of starting their own; sign-ins of different accounts run one after
// another on the GUI display background queue. A refresh runs on a global
// queue; its first answer answers every refresh request of the account that
// waits at that moment.
//
// The browser sign-in: the authorization request carries a new random
// `state` and a PKCE challenge (S256); the redirect comes back either to a
// one-time listener on 127.0.0.1 (providers without "redirect_uri") or to
// the application's URL scheme through `resume_oauth_with_url_string`. Only
// a redirect with the request's state is exchanged for tokens, once; a
// sign-in not completed within the user default `KsOAuth2SignInTimeLimit`
// (seconds, default 300, read at each sign-in) counts as cancelled
// ("access_denied").
//
// Tokens, codes, client secrets and verifiers never reach a log, not even
// with `KsDebugXOAUTH2`: lines name their lengths only.
#include <network/credentials.h>

#include <platform/dispatch_queue.h>

#include <functional>
#include <string>

namespace ks {

// Shows the sign-in page to the user; false when it could not be opened. The
// default runs "xdg-open" with the URL. Called on the GUI display background
// queue. Returns the previous opener; an empty one restores the default.
using browser_opener_t = std::function<bool(std::string const& url)>;
browser_opener_t set_browser_opener(browser_opener_t opener);

// The serial queue on which jobs that wait for the user run, one at a time
// ("com.zorvath.gui-display-background-queue").
vez::dispatch::queue_t gui_display_background_queue();
// The serial queue that guards the lists of waiting token requests
// ("com.zorvath.mutex-queue").
vez::dispatch::queue_t mutex_queue();

namespace oauth2 {

// The token source of OAuth2 accounts (installed by default in
// credentials.h). The reply comes exactly once, on another thread unless the
// keyring held a valid token.
void retrieve_access_token(access_token_request_t const& request, access_token_reply_t reply);

// Offered every URL that reaches the application from outside. True when it
// is a redirect to our sign-in scheme ("com.zorvath.Kestrion:oauth",
// "msauth.com.zorvath.Kestrion:"), which needs no other handling: it goes to
// the pending sign-in, which accepts it only with its own state, or is
// dropped when none is pending.
bool resume_oauth_with_url_string(std::string const& url);

// Tests only: forgets the discovered endpoint configurations.
void reset_configuration_cache_for_testing();

} // namespace oauth2
} // namespace ks
