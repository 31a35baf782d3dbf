#pragma once
// Signing and encrypting outgoing S/MIME parts with OpenSSL 3 CMS: a detached
// SHA-256 signature by the sender's identity, or enveloped data (AES-256)
// for the sender and every recipient. Identities and recipients'
// certificates are found in the certificate store (certificate_search.h).
// Each call appends one result entry (security_state.h) and keeps nothing
// between calls.
#include <VezMIME/details.h>

#include <string>
#include <vector>

namespace security {

// Signs (a detached signature carrying the signer's chain without its root)
// or encrypts `content` (bytes with CR LF line ends): exactly one of `sign`
// and `encrypt` is set, else the process aborts (a caller's error). The
// sender (`no_header_value`: none) needs an identity in both modes: it
// signs, or its certificate is the first recipient so the sender can read
// what was sent. Recipients equal to the sender are not searched again; one
// without a trusted certificate valid now falls back to an expired trusted
// one (with a kExpiredEncryptionCertificate entry), one without any fails
// the call. Every encryption is decrypted again through `cms_decrypt` before
// it counts: an empty recipient list ends there, in kEncryptionFailed.
// With `KsDebugSecurity` a failed encoding is tried once more in one step.
// On success `output` gets the DER message and the entry is kSigned or
// kEncrypted; on failure `output` is untouched and the entry, kSigningFailed
// or kEncryptionFailed, carries the steps under "log".
bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
  std::string const& content, std::string& output, details::entries_t& entries);

} // namespace security
