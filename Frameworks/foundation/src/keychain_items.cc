#include "keychain_items.h"

#include <atomic>

namespace keychain {

std::string protocol_name(protocol_t protocol)
{
  switch(protocol)
  {
    case protocol_imap: return "imap";
    case protocol_smtp: return "smtp";
    case protocol_ldap: return "ldap";
  }
  return "";
}

std::optional<std::string> message_for_status(int code)
{
  switch(code)
  {
    case status_param: return "A keyring attribute must be UTF-8 text without NUL bytes.";
    case status_user_canceled: return "The keyring prompt was dismissed.";
    case status_internal: return "The Secret Service reported an error.";
    case status_not_available: return "No Secret Service is available on the session bus.";
    case status_auth_failed: return "The keyring is locked and could not be unlocked.";
    case status_no_such_keyring: return "The default keyring does not exist.";
    case status_duplicate_item: return "The item already exists in the keyring.";
    case status_item_not_found: return "The item could not be found in the keyring.";
  }
  return std::nullopt;
}

namespace {

std::atomic<backend_t*> installed_backend{nullptr};

} // namespace

backend_t& current_backend()
{
  backend_t* backend = installed_backend.load();
  return backend ? *backend : secret_service();
}

backend_t* set_backend(backend_t* backend)
{
  return installed_backend.exchange(backend);
}

} // namespace keychain
