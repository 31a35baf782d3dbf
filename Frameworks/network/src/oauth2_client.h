#pragma once
// The OAuth 2.0 client under token acquisition: endpoint discovery (OpenID
// Connect), the refresh-token grant, the authorization-code grant with PKCE
// (S256) and a random `state`, and the provider's error responses (RFC 6749,
// section 5.2). Requests go through oauth2_http.h.
#include <optional>
#include <string>
#include <vector>

namespace ks::oauth2 {

struct configuration_t {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

// The longest lifetime of an access token believed: beyond it (or not a
// number) a lifetime the provider gives, or an expiry kept from one, is none.
inline constexpr double max_token_lifetime = 10.0 * 366 * 86400;

struct token_response_t {
  std::string access_token;                 // may be empty when the provider sent none
  std::optional<double> expires_at;         // seconds since 1970
  std::optional<std::string> refresh_token;
};

// Why no token came. `code` is the provider's "error" field, or
// "access_denied" when the user did not complete the sign-in; empty for a
// failure without one (no connection, a broken reply).
struct error_t {
  std::string code;
  std::string description;
};

// Reads "<issuer>/.well-known/openid-configuration".
bool discover(std::string const& issuer, configuration_t& configuration, error_t& error);

bool refresh(configuration_t const& configuration, std::string const& client_id,
  std::optional<std::string> const& client_secret, std::string const& refresh_token, token_response_t& response,
  error_t& error);

// One authorization attempt: what the browser is sent to and what must come
// back with the code. The verifier and state are new random values each time.
struct authorization_t {
  std::string url;
  std::string redirect_uri;
  std::string state;
  std::string code_verifier;
};

authorization_t make_authorization(configuration_t const& configuration, std::string const& client_id,
  std::vector<std::string> const& scopes, std::string const& redirect_uri, std::string const& login_hint);

// Whether the redirect's state is the authorization's own (constant time).
bool is_own_state(authorization_t const& authorization, std::string const& state);

// The parameters of a redirect that reached us: true, with the code, when
// it carries the authorization's state and a code; false with the error
// otherwise (a redirect with another state is not ours: "invalid_state").
bool accept_redirect(authorization_t const& authorization, std::string const& state, std::string const& code,
  std::string const& error_code, std::string const& error_description, std::string& out_code, error_t& error);

bool exchange_code(configuration_t const& configuration, std::string const& client_id,
  std::optional<std::string> const& client_secret, authorization_t const& authorization, std::string const& code,
  token_response_t& response, error_t& error);

// `bytes` random bytes in base64url without padding.
std::string random_token(std::size_t bytes);
// base64url(SHA-256(verifier)) without padding (RFC 7636, S256).
std::string code_challenge(std::string const& verifier);

} // namespace ks::oauth2
