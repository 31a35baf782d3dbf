#pragma once
// Throw-away S/MIME keys for the tests of signing and encryption, made with
// the openssl command once per CTest run (or per test binary run on its own):
// a root of the run, and issued by it the sender "me@example.org" (an identity: key and certificate in one
// PEM file), the recipient "you@example.net" (its certificate alone in the
// folder, its key beside it), a recipient whose certificate has expired
// ("old@example.net") and one whose certificate chains to no trust anchor
// ("stranger@example.net", self-signed).
#include <memory>
#include <test_support/temp_home.h>

#include <string>

namespace ks::test {

inline std::string const openssl = "/usr/bin/openssl";

struct smime_identities_t {
  std::string folder;       // everything; removed when the binary ends
  std::string certificates; // the PEM folder a certificate source reads
  std::string root;         // the trust anchor (PEM)
  std::string me_certificate, me_key;
  std::string you_certificate, you_key;
  std::string old_certificate, old_key;
};

// The keys of this process: a copy of those the CTest run made once
// ("identities" in the folder KS_SMIME_TEST_KEYS names), or made here when
// the test binary runs on its own. Null when openssl could not make them.
smime_identities_t const* smime_identities();

// Makes the keys in m.folder (which exists) and sets m's paths; false when
// openssl failed.
bool make_smime_identities(smime_identities_t& m);

// A fresh home whose certificate store (the support folder's "Security")
// holds the run's root as the only anchor, "me" as the user's identity and
// the certificates of the others; the previous home comes back with it.
class smime_store_t {
public:
  explicit smime_store_t(smime_identities_t const& keys);
  ~smime_store_t();
  std::string const& folder() const { return _folder; }
  // No anchor at all: nothing is trusted.
  void remove_anchors();

private:
  std::unique_ptr<temp_home_t> _home;
  std::string _folder;
};

} // namespace ks::test
