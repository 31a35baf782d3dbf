#pragma once
// Throw-away S/MIME keys for the tests of signing and encryption, made once
// per test binary with the openssl command: a root of the run, and issued by
// it the sender "me@example.org" (an identity: key and certificate in one
// PEM file), the recipient "you@example.net" (its certificate alone in the
// folder, its key beside it), a recipient whose certificate has expired
// ("old@example.net") and one whose certificate chains to no trust anchor
// ("stranger@example.net", self-signed).
#include <string>

namespace ks::test {

struct smime_identities_t {
  std::string folder;       // everything; removed when the binary ends
  std::string certificates; // the PEM folder a certificate source reads
  std::string root;         // the trust anchor (PEM)
  std::string me_certificate, me_key;
  std::string you_certificate, you_key;
  std::string old_certificate, old_key;
};

// Null when openssl could not make them.
smime_identities_t const* smime_identities();

// Makes `root` the only trust anchor of OpenSSL in this process, until
// `trust_system_anchors`.
void trust_only(std::string const& root);
void trust_system_anchors();

} // namespace ks::test
