#pragma once
// The user's certificates and identities, in place of the desktop keychain:
// the folder "Security" in the support folder holds
//
//   certificates/<SHA-256>.pem  certificates of others and intermediates,
//                               added by hand or by the signer analysis
//   identities/*.pem            the user's own: a certificate followed by its
//                               unencrypted private key; mode 0600 (files
//                               that others may read are ignored, with a
//                               warning)
//   anchors/*.pem               the S/MIME trust anchors (roots); one or more
//                               certificates per file
//   distrusted/*.pem            optional: certificates never trusted
//   crls/*.pem                  optional: revocation lists of the anchors'
//                               hierarchies; checked for the end certificate
//                               when one covers its issuer
//   preferred.plist             optional: { "certificates" = { address =
//                               fingerprint; }; "signing identities" = {...};
//                               "encryption identities" = {...}; } with
//                               SHA-256 fingerprints in upper-case hexadecimal
//
// Only anchors are trusted: a certificate that is merely stored here is not.
// Debian's TLS roots (/etc/ssl/certs) become S/MIME anchors only when the user
// default `KsSMIMETrustSystemRoots` is set. Nothing is ever fetched over the
// network: the "Allow Network Fetch" button of the details view has no effect
// here, so a chain whose intermediate the message does not carry and the
// store does not hold stays untrusted.
//
// The parsed folder is cached and read again when a file or folder in it
// changed (modification time, size or inode). Files larger than 1 MiB, and
// more than 1000 certificates in one file, are ignored.
#include <security/certificate.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace security::store {

struct contents_t {
  std::vector<cf::certificate_t> certificates;
  // Each with its private key when the file held the matching one.
  std::vector<cf::certificate_t> identities;
  std::vector<cf::certificate_t> anchors;
  std::vector<cf::certificate_t> distrusted;
  // DER of each revocation list.
  std::vector<std::string> crls;
  // Address (as written in the file) to fingerprint.
  std::map<std::string, std::string> preferred_certificates;
  std::map<std::string, std::string> preferred_signing_identities;
  std::map<std::string, std::string> preferred_encryption_identities;
};

// "<support folder>/Security".
std::string folder();

// The store as it is on disk now (cached while nothing changed); never null.
std::shared_ptr<contents_t const> contents();

// The certificates one search looks at: the user's own store ("default
// keychain": stored certificates and the certificates of identities) or
// everything (the anchors too).
std::vector<cf::certificate_t> searchable_certificates(contents_t const& contents, bool all);

// The certificate whose fingerprint equals one of the store's, in any folder.
bool contains(cf::certificate_t const& certificate);

inline constexpr int kAlreadyPresent = -25299;

// Adds the certificate to "certificates" (written crash-safely): 0 when
// added, `kAlreadyPresent` when the store holds it, -1 with a message in
// `error` when it could not be written.
int add_certificate(cf::certificate_t const& certificate, std::string& error);

// The preferred certificate or identity for the address, found in the store
// by the fingerprint the preferences name; empty when there is none.
cf::certificate_t preferred_certificate(contents_t const& contents, std::string const& address);
cf::certificate_t preferred_identity(contents_t const& contents, std::string const& address, bool signing);

// Files of certificates and keys, for tests and tools: reads every
// certificate of a PEM text (or one DER certificate).
std::vector<cf::certificate_t> certificates_in(std::string const& text);

} // namespace security::store
