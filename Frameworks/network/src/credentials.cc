#include "credentials.h"

#include "connection.h"
#include "oauth2_tokens.h"

#include <foundation/keychain.h>
#include <foundation/no_header_value.h>

#include <mutex>

namespace ks {
namespace {

std::mutex mutex;
password_requester_t password_requester;
access_token_source_t token_source;
token_clearer_t token_clearer;

template <typename T>
T installed(T const& value)
{
  std::lock_guard<std::mutex> lock(mutex);
  return value;
}

template <typename T>
T replace(T& slot, T value)
{
  std::lock_guard<std::mutex> lock(mutex);
  std::swap(slot, value);
  return value;
}

// Without a prompt the keychain is all there is. A stored password that the
// server has just refused is not offered again: that would only repeat the
// failure. Said as such: "none is stored" would send the user looking for a
// password that is there.
void keychain_only(password_request_t const& request, password_reply_t const& reply)
{
  std::string password;
  std::string error;
  if(retrieve_keychain_password(request.protocol, request.hostname, port_number_without_suffix(request.port), request.username, password, error))
  {
    if(password != request.previous_password)
      reply(password, no_header_value);
    else
      reply("", "The server refused the password of " + request.username + " on " + request.hostname + " that is stored in the keyring.");
    return;
  }
  if(is_keyring_unavailable(error))
  {
    // Asking again cannot help until a keyring runs: said at once, so that
    // nobody waits for a password that cannot come.
    reply("", "No keyring: the password of " + request.username + " on " + request.hostname +
        " cannot be read, since no Secret Service (such as GNOME Keyring) answers on the session bus.");
    return;
  }
  if(is_keyring_locked(error))
  {
    reply("", "The keyring is locked: the password of " + request.username + " on " + request.hostname +
        " cannot be read until the keyring is unlocked.");
    return;
  }
  reply("", "No password for " + request.username + " on " + request.hostname + " is stored in the keyring.");
}

} // namespace

password_requester_t set_password_requester(password_requester_t requester)
{
  return replace(password_requester, std::move(requester));
}

void retrieve_password(password_request_t const& request, password_reply_t reply)
{
  if(password_requester_t const requester = installed(password_requester))
    requester(request, std::move(reply));
  else
    keychain_only(request, reply);
}

access_token_source_t set_access_token_source(access_token_source_t source)
{
  return replace(token_source, std::move(source));
}

token_clearer_t set_token_clearer(token_clearer_t clearer)
{
  return replace(token_clearer, std::move(clearer));
}

void retrieve_access_token(access_token_request_t const& request, access_token_reply_t reply)
{
  if(access_token_source_t const source = installed(token_source))
    source(request, std::move(reply));
  else
    oauth2::retrieve_access_token(request, std::move(reply));
}

void clear_keychain_tokens(std::string const& username, std::shared_ptr<std::map<std::string, std::string> const> const& settings)
{
  if(token_clearer_t const clearer = installed(token_clearer))
    clearer(username, settings);
  else if(settings)
  {
    // The next request signs in again.
    for(char const* name : { "accessTokenName", "refreshTokenName", "accessTokenExpirationDate" })
    {
      if(auto const service = settings->find(name); service != settings->end())
        clear_keychain_token(username, service->second);
    }
  }
}

} // namespace ks
