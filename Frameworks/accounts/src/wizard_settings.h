#pragma once
// One server found by the account setup discovery (wizard_state.h), and the
// place holders of autoconfiguration documents.
#include <foundation/no_header_value.h>

#include <set>
#include <string>

namespace ks::wizard {

struct server_settings_t {
  std::string username = no_header_value;
  std::string hostname = no_header_value;
  std::string port = no_header_value; // decimal
  // Named by the source ("OAuth2", or a document's "authentication" values).
  std::set<std::string> authentication;
};

// "%EMAILADDRESS%" (local part, "@", domain), "%EMAILLOCALPART%" and
// "%EMAILDOMAIN%", in that order, every occurrence, as plain text. The
// missing-value marker stays as it is.
std::string ResolvePlaceholders(std::string const& text, std::string const& local_part, std::string const& domain);

} // namespace ks::wizard
