#pragma once
// Signing and encrypting outgoing S/MIME parts with OpenSSL 3 CMS: a detached
// SHA-256 signature by the sender's identity, or enveloped data (AES-256) for
// the sender and every recipient. Each call appends one result entry
// (security_state.h) and keeps nothing between calls.
//
// Identities and recipients' certificates come from a certificate source.
// Until a store of the user's certificates exists, the installed default is a
// folder of PEM files: "Certificates" in the support folder (the user default
// "KsSMIMECertificatesFolder" replaces the path). A file holding a private
// key and its certificate is an identity; every certificate of every file can
// be a recipient's. Certificates are matched by their e-mail addresses (letter
// case ignored); "trusted" means a chain to the system's trust anchors
// ($SSL_CERT_FILE / $SSL_CERT_DIR replace them) for the S/MIME purpose.
#include <VezMIME/details.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace security {

// The sender's certificate with its private key, both DER (the key PKCS #8).
struct identity_t {
  std::string certificate;
  std::string private_key;
  std::vector<std::string> chain; // certificates that may help a reader build the chain
};

// Where S/MIME operations find keys. Searches append what they did to `log`,
// which failed operations show to the user.
class certificate_source_t {
public:
  virtual ~certificate_source_t() = default;
  // The identity of `address` that can sign (`signing`) or decrypt, valid now
  // and trusted; nothing when there is none.
  virtual std::optional<identity_t> find_identity(std::string const& address, bool signing, std::vector<std::string>& log) = 0;
  // The certificate (DER) to encrypt to for `address`: valid now only with
  // `valid_date`, chained to a trust anchor only with `trusted_only`; empty
  // when there is none.
  virtual std::string find_recipient_certificate(std::string const& address, bool valid_date, bool trusted_only,
    std::vector<std::string>& log) = 0;
};

// The PEM folder described above.
std::shared_ptr<certificate_source_t> folder_certificate_source(std::string const& folder);
// The folder source of the support folder or of "KsSMIMECertificatesFolder".
std::shared_ptr<certificate_source_t> default_certificate_source();

// Replaces the source (null: the default again); any thread.
void install_certificate_source(std::shared_ptr<certificate_source_t> source);
std::shared_ptr<certificate_source_t> installed_certificate_source();

// Signs (a detached signature) or encrypts `content` (bytes with CR LF line
// ends): exactly one of `sign` and `encrypt` is set, else the process aborts
// (a caller's error). The sender (`no_header_value`: none) needs an identity
// in both modes: it signs, or its certificate is the first recipient so the
// sender can read what was sent. Recipients equal to the sender are not
// searched again; one without a certificate valid now falls back to an
// expired one (with a kExpiredEncryptionCertificate entry), one without any
// fails the call. Encrypted output is checked by decrypting it with the
// sender's key. On success `output` gets the DER message and the entry is
// kSigned or kEncrypted; on failure `output` is untouched and the entry,
// kSigningFailed or kEncryptionFailed, carries the steps under "log".
bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
  std::string const& content, std::string& output, details::entries_t& entries);

} // namespace security
