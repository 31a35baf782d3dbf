/*
 * Passes S/MIME, gpg and analysis requests from body parts to one process-wide security layer,
 * which is installed at run time behind a mutex. The free functions look the layer up on each call
 * and forward their arguments to it. With no layer installed, signing, encryption and decryption
 * fail with an entry, and analysis just returns false.
 */
#include "security_services.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex services_mutex;
std::shared_ptr<security::services_t> services;

// The priority "high" is neither "signed" nor "encrypted", so message generation counts this entry
// as a problem and the message is held back from sending.
details::entry_t no_layer(std::string const& description)
{
  return { { "description", description }, { "#priority", "high" }, { "log", "No security layer is installed in this program." } };
}

} // namespace

namespace security {

bool is_safe_gpg_argument(std::string const& text)
{
  if(text.starts_with('-'))
    return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    auto const byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\'' || byte < 0x20 || byte == 0x7f;
  });
}

bool services_t::cms_encrypt(std::string const&, bool sign, bool, std::vector<std::string> const&, std::string const&,
  std::string&, details::entries_t& entries)
{
  entries.push_back(no_layer(sign ? "S/MIME: Failed to sign the message" : "S/MIME: Failed to encrypt the message"));
  return false;
}

bool services_t::run_gpg(std::string const&, std::vector<std::string> const&, std::string const&, std::string const&,
  std::string&, std::string&, details::entries_t& entries)
{
  entries.push_back(no_layer("OpenPGP: Failed to run gpg"));
  return false;
}

std::string services_t::map_address_to_gpg_name(std::string const& address)
{
  // The angle brackets make gpg match the whole mail address instead of a part of a user id.
  return "<" + address + ">";
}

void install_services(std::shared_ptr<services_t> new_services)
{
  std::lock_guard<std::mutex> const lock(services_mutex);
  // Dropping the last reference to the previous layer runs its destructor under this lock, so that
  // destructor must not call back into these functions.
  services = std::move(new_services);
}

std::shared_ptr<services_t> installed_services()
{
  std::lock_guard<std::mutex> const lock(services_mutex);
  // The caller's copy keeps the layer alive if another is installed meanwhile, and the lock is not
  // held while gpg or S/MIME work runs.
  return services;
}

bool services_t::analyze_body_part(body_part_t&, analyze::options_t, analyze::callback_t const&)
{
  return false;
}

} // namespace security

bool analyze_with_installed_services(body_part_t& part, analyze::options_t options, analyze::callback_t const& callback)
{
  if(std::shared_ptr<security::services_t> const layer = security::installed_services())
    return layer->analyze_body_part(part, options, callback);
  return false;
}

std::shared_ptr<security::trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates)
{
  if(std::shared_ptr<security::services_t> const layer = security::installed_services())
    return layer->cms_decrypt(address, data, size, detached_content, output, entries, keep_trust, network_fetch, add_certificates);
  // The fallback object's decryption returns null without an entry, so the missing layer is
  // reported here instead.
  entries.push_back({ { "description", "S/MIME: Error while trying to verify the signature of the message" },
                      { "#priority", "high" },
                      { "log", "No security layer is installed in this program." } });
  return nullptr;
}

namespace {

std::shared_ptr<security::services_t> installed_or_default()
{
  if(std::shared_ptr<security::services_t> layer = security::installed_services())
    return layer;
  // The base class's operations fail with an entry.
  struct none_t : security::services_t {
    std::shared_ptr<security::trust_t> cms_decrypt(std::string const&, char const*, std::size_t, std::string const&,
      std::string&, details::entries_t&, bool, bool, bool) override
    {
      return nullptr;
    }
  };
  // Built once, on first need, and never stored in `services`, so a layer installed later is used
  // from the next call on.
  static std::shared_ptr<security::services_t> const none = std::make_shared<none_t>();
  return none;
}

} // namespace

bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
  std::string const& content, std::string& output, details::entries_t& entries)
{
  return installed_or_default()->cms_encrypt(sender, sign, encrypt, recipients, content, output, entries);
}

bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
  std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries)
{
  return installed_or_default()->run_gpg(sender, arguments, input, detached_signature, output, error_output, entries);
}

std::string map_address_to_gpg_name(std::string const& address)
{
  return installed_or_default()->map_address_to_gpg_name(address);
}
