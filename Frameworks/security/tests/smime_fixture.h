#pragma once
// Certificates, keys and S/MIME messages made by the openssl command for the
// test run (nothing committed, so nothing expires): a root, an intermediate
// and end certificates it issued, expired ones (made in code, relative to
// now), a self-signed one, and messages signed detached and opaque, twice, with
// `openssl smime` as well as `openssl cms`, and enveloped. The fixture points
// the support folder at a fresh home whose certificate store trusts the root.
#include "gpg_home.h"

#include <security/certificate.h>
#include <VezMIME/details.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace smime_test {

inline std::string const openssl = "/usr/bin/openssl";

struct materials_t {
  std::string folder;
  std::string content; // a MIME entity with CR LF line ends, the signed text
  // Name to file: "<name>.pem" and "<name>.key" for each certificate,
  // "<name>.eml" for each message.
  std::string pem(std::string const& name) const { return folder + "/" + name + ".pem"; }
  std::string key(std::string const& name) const { return folder + "/" + name + ".key"; }
  std::string message(std::string const& name) const { return folder + "/" + name + ".eml"; }
};

// Null when openssl could not make them.
materials_t const* materials();

bool run(std::vector<std::string> const& args, std::string const& out_path = "/dev/null");
std::string read(std::string const& path);
void write(std::string const& path, std::string const& text, unsigned mode = 0644);

// The body of an S/MIME message file (base64 decoded): the DER of the CMS
// part (the signature of a detached one).
std::string cms_der_of(std::string const& message_file);

using ks::test::states;

class Store : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  std::string store_folder() const;
  // Adds a certificate of the materials to a folder of the store.
  void store_certificate(std::string const& name, std::string const& subfolder = "certificates");
  // The certificate and its key as one identity file.
  void store_identity(std::string const& name, unsigned mode = 0600, bool with_key = true);
  void remove_anchors();
  cf::certificate_t certificate(std::string const& name) const;

  materials_t const* _materials = nullptr;
  std::unique_ptr<ks::test::temp_home_t> _home;
};

} // namespace smime_test
