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

// Whether a text found outside (a document, a DNS answer, the typed domain)
// can stand as a host name in a URL, a DNS question or a connection: letters,
// digits, "-", "_" and "." in ASCII, or non-ASCII text for an international
// name; nothing that could end the host part of a URL, and no missing-value
// marker anywhere in it.
bool is_host_name_text(std::string const& text);

// Whether a text is a TCP port a server can listen on: 1 to 65535 in decimal.
bool is_port_text(std::string const& text);

} // namespace ks::wizard
