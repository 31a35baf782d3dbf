// Bytes from outside as S/MIME data and as certificates: opening them as CMS
// with content wanted or with a detached text, reading them as a
// certificate's addresses and scores. Nothing aborts or leaks, every call
// ends in at least one entry, content comes back only with CRs removed, and
// no library error is left queued for the next caller. The seeds were made
// with `openssl cms -sign` (opaque and detached) and `-encrypt`, `-outform
// DER`, from a throw-away self-signed certificate (the fourth seed).
#include <security/certificate.h>
#include <security/cms.h>
#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include "support/fuzz_support.h"

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // An empty certificate store: no identities, no anchors.
  vez::application_t::set_support_path("/nonexistent/kestrion-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
  auto const* bytes = reinterpret_cast<char const*>(data);

  std::string content = "";
  details::entries_t entries;
  security::cms_decrypt("a@example.com", bytes, size, no_header_value, content, entries, true, false, false);
  check(!entries.empty());
  check(content.find('\r') == std::string::npos);

  std::string not_wanted = no_header_value;
  details::entries_t detached;
  security::cms_decrypt("a@example.com", bytes, size, "text\r\n", not_wanted, detached, true, false, false);
  check(!detached.empty());
  check(not_wanted == no_header_value);

  cf::certificate_t const certificate = cf::certificate_t::from_der(std::string(bytes, size));
  std::vector<std::string> addresses;
  security::analyze_certificate_addresses(certificate, "a@example.com", addresses);
  check(security::certificate_match(certificate, "a@example.com", security::kKeyEncipherment) < 32);
  check(certificate.sha256().size() == 64 || !certificate);
  certificate.serial();
  certificate.subject_common_name();
  check(ERR_peek_error() == 0);
  return 0;
}
