/*
 * Connects the message model's service interface to this framework's functions: an adapter object
 * forwards each request unchanged, and installing it once makes the model use it.
 */
#include "services.h"

#include "address_map.h"
#include "analyze.h"
#include "cms.h"
#include "cms_sign_encrypt.h"
#include "gpg_run.h"

namespace security {

namespace {

// Holds no data of its own, so one shared instance can serve all requests.
class openssl_services_t : public services_t {
public:
  std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
    std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
    bool network_fetch, bool add_certificates) override
  {
    // The namespace has to be spelled out here and in the methods below: inside the class the bare
    // name finds the member itself, which hides the free function of the same name.
    return security::cms_decrypt(address, data, size, detached_content, output, entries, keep_trust, network_fetch,
      add_certificates);
  }

  bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
    std::string const& content, std::string& output, details::entries_t& entries) override
  {
    return security::cms_encrypt(sender, sign, encrypt, recipients, content, output, entries);
  }

  bool run_gpg(std::string const& sender, std::vector<std::string> const& arguments, std::string const& input,
    std::string const& detached_signature, std::string& output, std::string& error_output, details::entries_t& entries) override
  {
    return security::run_gpg(sender, arguments, input, detached_signature, output, error_output, entries);
  }

  std::string map_address_to_gpg_name(std::string const& address) override
  {
    return security::map_address_to_gpg_name(address);
  }

  bool analyze_body_part(body_part_t& part, analyze::options_t options, analyze::callback_t const& callback) override
  {
    return security::analyze_body_part(part, options, callback);
  }
};

} // namespace

// This overload without arguments creates the adapter and hands it to the overload that takes a
// services object.
void install_services()
{
  install_services(std::make_shared<openssl_services_t>());
}

} // namespace security
