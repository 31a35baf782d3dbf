#pragma once
// Deciding about a server certificate that did not verify.
//
// OpenSSL checks every server certificate against the system's CA store and
// the host name first; a certificate that passes is accepted without asking
// anyone. Only a failure goes to the application's certificate handler (the
// certificate prompt of the interface), which may accept that one
// certificate, for that one connection. Without a handler the certificate is
// refused with an explanation that names the host and the problem ("The
// certificate of HOST could not be verified: REASON (no certificate handler
// found)").
#include <network/net_link.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {

struct verification_data_t {
  std::string hostname;
  // The peer's chain and why it did not verify.
  std::shared_ptr<net::trust_t const> trust;
  // Lines the handler wants in the protocol log.
  std::shared_ptr<std::vector<std::string>> log;
  // Set to 1 by the handler when the user cancelled the prompt.
  int user_cancelled = 0;
};

// Called exactly once, from any thread: accept, or refuse with an explanation.
using verification_completion_t = std::function<void(bool accepted, std::string const& explanation)>;
using certificate_handler_t =
  std::function<void(std::shared_ptr<verification_data_t> const&, verification_completion_t)>;

// Installs the handler for the whole process; an empty function removes it.
// Returns the previous one.
certificate_handler_t set_certificate_handler(certificate_handler_t handler);

// Hands the data to the handler (or refuses at once without one).
void verify_certificate(std::shared_ptr<verification_data_t> const& data, verification_completion_t completion);

// Asks the handler about a certificate that did not verify and waits for the
// answer without limit: 0 accepted, 14 refused (with the explanation in
// `error`), 9 when the user cancelled ("Cancelled SSL certificate
// verification."). `result` and `error` are left alone for a verified trust
// (result 0).
void verify_certificates(std::string const& hostname, std::shared_ptr<net::trust_t const> const& trust, int& result,
  std::shared_ptr<std::vector<std::string>> const& log, std::string& error);

} // namespace ks
