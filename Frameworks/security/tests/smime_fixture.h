#pragma once
// The S/MIME tests' materials (see smime_materials.h), a copy per test
// process, and a fixture that points the support folder at a fresh home whose
// certificate store trusts the root.
#include "gpg_home.h"
#include "smime_materials.h"

#include <security/certificate.h>
#include <VezMIME/details.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace smime_test {

// The materials of this process: a copy of those the CTest run made once
// ("materials" in the folder KS_SMIME_TEST_KEYS names), or made here when
// the test binary runs on its own. Null when openssl could not make them.
materials_t const* materials();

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
