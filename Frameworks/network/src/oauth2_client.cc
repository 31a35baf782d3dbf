#include "oauth2_client.h"

#include "oauth2_http.h"

#include <VezMIME/transfer_codecs.h>
#include <platform/clock.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>
#include <map>

namespace ks::oauth2 {
namespace {

std::string base64url(unsigned char const* bytes, std::size_t length)
{
  std::string text;
  encode_base64(bytes, bytes + length, text);
  while(!text.empty() && text.back() == '=')
    text.pop_back();
  for(char& c : text)
  {
    if(c == '+')
      c = '-';
    else if(c == '/')
      c = '_';
  }
  return text;
}

std::string text_field(nlohmann::json const& object, char const* key)
{
  auto const found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A reply of the token endpoint: tokens on 200, an OAuth error otherwise.
bool read_token_reply(http_reply_t const& reply, token_response_t& response, error_t& error)
{
  if(reply.status == 0)
  {
    error = { "", "The token request failed: " + reply.error };
    return false;
  }
  nlohmann::json const json = nlohmann::json::parse(reply.body, nullptr, false);
  if(reply.status == 200 && !json.is_object())
  {
    error = { "", "The token endpoint's answer could not be read (HTTP 200, no JSON object)." };
    return false;
  }
  if(reply.status != 200 || !json.is_object())
  {
    error.code = json.is_object() ? text_field(json, "error") : std::string();
    std::string const detail = json.is_object() ? text_field(json, "error_description") : std::string();
    error.description = "The token request was refused (HTTP " + std::to_string(reply.status) + (error.code.empty() ? "" : ", " + error.code) +
      (detail.empty() ? "" : ": " + detail) + ").";
    return false;
  }
  response = {};
  response.access_token = text_field(json, "access_token");
  if(auto const expires = json.find("expires_in"); expires != json.end())
  {
    double seconds = -1;
    if(expires->is_number())
      seconds = expires->get<double>();
    else if(expires->is_string())
      seconds = std::strtod(expires->get<std::string>().c_str(), nullptr);
    // A lifetime no provider gives is none: the token then lasts until the
    // server refuses it.
    if(std::isfinite(seconds) && seconds >= 0 && seconds <= max_token_lifetime)
      response.expires_at = vez::clock::now_since_1970() + seconds;
  }
  if(std::string const token = text_field(json, "refresh_token"); !token.empty())
    response.refresh_token = token;
  return true;
}

std::map<std::string, std::string> client_fields(std::string const& client_id, std::optional<std::string> const& client_secret)
{
  std::map<std::string, std::string> fields{ { "client_id", client_id } };
  if(client_secret)
    fields["client_secret"] = *client_secret;
  return fields;
}

} // namespace

bool discover(std::string const& issuer, configuration_t& configuration, error_t& error)
{
  std::string url = issuer;
  while(!url.empty() && url.back() == '/')
    url.pop_back();
  url += "/.well-known/openid-configuration";
  http_reply_t const reply = http_get(url);
  nlohmann::json const json = nlohmann::json::parse(reply.body, nullptr, false);
  if(reply.status != 200 || !json.is_object())
  {
    error = { "", "The sign-in configuration of " + issuer + " could not be read" +
      (reply.status == 0 ? ": " + reply.error : " (HTTP " + std::to_string(reply.status) + ").") };
    return false;
  }
  configuration_t found{ text_field(json, "authorization_endpoint"), text_field(json, "token_endpoint") };
  if(!is_safe_endpoint(found.authorization_endpoint) || !is_safe_endpoint(found.token_endpoint))
  {
    error = { "", "The sign-in configuration of " + issuer + " names no usable HTTPS endpoints." };
    return false;
  }
  configuration = found;
  return true;
}

bool refresh(configuration_t const& configuration, std::string const& client_id,
  std::optional<std::string> const& client_secret, std::string const& refresh_token, token_response_t& response,
  error_t& error)
{
  auto fields = client_fields(client_id, client_secret);
  fields["grant_type"] = "refresh_token";
  fields["refresh_token"] = refresh_token;
  return read_token_reply(http_post_form(configuration.token_endpoint, fields), response, error);
}

authorization_t make_authorization(configuration_t const& configuration, std::string const& client_id,
  std::vector<std::string> const& scopes, std::string const& redirect_uri, std::string const& login_hint)
{
  authorization_t authorization;
  authorization.redirect_uri = redirect_uri;
  authorization.state = random_token(24);
  authorization.code_verifier = random_token(48);
  std::string scope;
  for(std::string const& item : scopes)
    scope += (scope.empty() ? "" : " ") + item;
  std::map<std::string, std::string> const parameters{
    { "response_type", "code" },
    { "client_id", client_id },
    { "redirect_uri", redirect_uri },
    { "scope", scope },
    { "state", authorization.state },
    { "code_challenge", code_challenge(authorization.code_verifier) },
    { "code_challenge_method", "S256" },
    { "login_hint", login_hint },
  };
  std::string query;
  for(auto const& [key, value] : parameters)
    query += (query.empty() ? "" : "&") + form_escape(key) + "=" + form_escape(value);
  authorization.url = configuration.authorization_endpoint +
    (configuration.authorization_endpoint.find('?') == std::string::npos ? "?" : "&") + query;
  return authorization;
}

bool is_own_state(authorization_t const& authorization, std::string const& state)
{
  // The state is the proof that the redirect answers our own request.
  return !authorization.state.empty() && state.size() == authorization.state.size() &&
    CRYPTO_memcmp(state.data(), authorization.state.data(), state.size()) == 0;
}

bool accept_redirect(authorization_t const& authorization, std::string const& state, std::string const& code,
  std::string const& error_code, std::string const& error_description, std::string& out_code, error_t& error)
{
  if(!is_own_state(authorization, state))
  {
    error = { "invalid_state", "The sign-in answer does not belong to this sign-in." };
    return false;
  }
  if(!error_code.empty())
  {
    error = { error_code, "The sign-in was not completed (" + error_code + (error_description.empty() ? "" : ": " + error_description) + ")." };
    return false;
  }
  if(code.empty())
  {
    error = { "", "The sign-in answer holds no authorization code." };
    return false;
  }
  out_code = code;
  return true;
}

bool exchange_code(configuration_t const& configuration, std::string const& client_id,
  std::optional<std::string> const& client_secret, authorization_t const& authorization, std::string const& code,
  token_response_t& response, error_t& error)
{
  auto fields = client_fields(client_id, client_secret);
  fields["grant_type"] = "authorization_code";
  fields["code"] = code;
  fields["redirect_uri"] = authorization.redirect_uri;
  fields["code_verifier"] = authorization.code_verifier;
  return read_token_reply(http_post_form(configuration.token_endpoint, fields), response, error);
}

std::string random_token(std::size_t bytes)
{
  std::vector<unsigned char> random(bytes);
  if(RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
  {
    std::fputs("Fatal: No random bytes for an OAuth2 sign-in.\n", stderr);
    std::abort();
  }
  return base64url(random.data(), random.size());
}

std::string code_challenge(std::string const& verifier)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url(digest, length);
}

} // namespace ks::oauth2
