#pragma once
// One X.509 certificate, or an identity (a certificate with its private key),
// as the S/MIME code passes it around: its e-mail addresses, its SHA-256
// fingerprint and serial number as text, and its score for an address and a
// purpose. Copies share the parsed certificate and the cached values.
//
// Certificates come from outside (messages, files a user dropped into the
// store) and are untrusted input: DER larger than `max_certificate_size` is
// refused, and every library error is drained into the step log or dropped.
// OpenSSL stays behind this header (openssl_types.h is for our sources only).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace security {

// An ordered list of texts that one S/MIME operation fills; attached to a
// detail entry under "log".
using log_t = std::vector<std::string>;

inline constexpr std::size_t max_certificate_size = 256 * 1024;

// Key-usage bits in the order of the extension's bit string: bit 0
// (digitalSignature) is 1, bit 2 (keyEncipherment) is 4.
enum key_usage_t : uint32_t {
  kDigitalSignature = 1,
  kNonRepudiation = 2,
  kKeyEncipherment = 4,
  kDataEncipherment = 8,
  kKeyAgreement = 16,
};

// The score of a candidate certificate: 1 not excluded by its addresses, 2
// key usage fits the purpose exactly, 4 e-mail protection, 8 an e-mail
// address equals the address, 16 a subject alternative name does, 32 the
// preferred one, 64 the one the security address map names.
using certificate_match_t = uint32_t;

} // namespace security

namespace cf {

class certificate_t {
public:
  // No certificate: what a search that found nothing returns.
  certificate_t() = default;

  // Null when the bytes are no certificate (or too large).
  static certificate_t from_der(std::string const& der);
  // The first certificate of a PEM text and, when `with_key`, the private key
  // that follows in the same text (an identity only when it is the key of that
  // certificate). Null when there is no certificate.
  static certificate_t from_pem(std::string const& pem, bool with_key);
  // A new reference to a library certificate (X509*); for our sources only.
  static certificate_t from_x509(void* x509);

  bool has_certificate() const { return _item != nullptr; }
  explicit operator bool() const { return has_certificate(); }
  // Holds a private key that belongs to the certificate.
  bool has_private_key() const;

  // Each e-mail address of the subject and the subject alternative name once,
  // in the order found, as the certificate writes it. Computed once.
  std::vector<std::string> addresses() const;
  // 64 upper-case hexadecimal digits of the SHA-256 digest of the DER; the
  // missing-value marker without a certificate. Computed once.
  std::string sha256() const;
  // The serial number as `openssl x509 -serial` prints it (upper-case
  // hexadecimal, two digits per byte); "<no certificate>" without one.
  std::string serial() const;
  std::string der() const;
  std::string pem() const;
  // Common names of the subject and the issuer; empty when there is none.
  std::string subject_common_name() const;
  std::string issuer_common_name() const;
  // The certificate is valid at `seconds_since_1970`.
  bool valid_at(int64_t seconds_since_1970) const;
  // The certificate's key may encrypt (key transport or agreement) or sign,
  // as far as its key usage tells.
  bool can_encrypt() const;
  bool can_sign() const;

  // The library objects (X509*, EVP_PKEY*), for our sources only.
  void* x509() const;
  void* private_key() const;

  struct item_t;

private:
  std::shared_ptr<item_t> _item;
};

} // namespace cf

namespace security {

using candidate_t = std::pair<certificate_match_t, cf::certificate_t>;

// How a certificate relates to an address: 0 when its subject alternative
// name extension is empty, or is critical and does not list the address;
// else 1, plus 8 when one of its e-mail addresses is the address and 16 when
// a subject alternative name is (letter case ignored, whole text). Its
// addresses are appended to `addresses` (each once, in the order found).
unsigned analyze_certificate_addresses(cf::certificate_t const& certificate, std::string const& address,
  std::vector<std::string>& addresses);
// The same for DER bytes; 0 when they are no certificate.
unsigned analyze_certificate_addresses(std::string const& certificate, std::string const& address,
  std::vector<std::string>& addresses);

// The score for the address and one purpose (kDigitalSignature or
// kKeyEncipherment): the address analysis, 0 when the key usage lacks the
// purpose or the extended key usage allows neither e-mail protection nor
// any purpose; plus 2 and 4 as `certificate_match_t` says.
certificate_match_t certificate_match(cf::certificate_t const& certificate, std::string const& address,
  key_usage_t usage);

// The highest-scored candidate, the first of equal ones; logs the count and
// every score. Empty without candidates (nothing logged then).
cf::certificate_t get_best_certificate(std::vector<candidate_t> candidates, log_t& log);

// Two upper-case hexadecimal digits per byte.
void bytes_to_hex(unsigned char const* first, unsigned char const* last, std::string& out);

// True when nothing failed; otherwise the library's pending errors are
// drained into one line "<what>: <message> (Error code <code>.)" and false.
// A line is written even when the library queued no error ("Unknown error.").
bool not_an_error(bool ok, std::string const& what, log_t& log);

} // namespace security
