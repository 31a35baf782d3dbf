/*
 * Gives the S/MIME tests one folder of certificates, keys and messages per process, and each test
 * its own home with a certificate store filled from that folder. materials() builds or copies the
 * folder on first use, and every later caller gets the same pointer. SetUp points the support path
 * at the new home before it stores the root as anchor, so the files land in that home. Files a
 * test adds to the materials folder therefore stay visible to later tests of the process, while
 * its store does not.
 */
#include "smime_fixture.h"

#include <security/certificate_store.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace smime_test {

std::string cms_der_of(std::string const& message_file)
{
  // The DER file is left beside the message, so message_file must lie in a writable folder.
  std::string const der = message_file + ".der";
  if(!run({ openssl, "cms", "-cmsout", "-inform", "SMIME", "-in", message_file, "-outform", "DER", "-out", der }))
    return {};
  return read(der);
}

materials_t const* materials()
{
  // A failure is kept as well: the null pointer stays for the whole process, and each later test
  // stops at the assertion in SetUp without a second attempt.
  static std::unique_ptr<materials_t> made = [] {
    auto m = std::make_unique<materials_t>();
    m->folder = ks::test::make_temp_dir("ks-smime");
    m->content = signed_content;
    // Tests add files to the folder and revoke through its CA database, so
    // each process works on its own copy, with a configuration naming it.
    char const* made_once = std::getenv("KS_SMIME_TEST_KEYS");
    bool ok = false;
    if(made_once && *made_once)
    {
      std::error_code error;
      std::filesystem::copy(std::string(made_once) + "/materials", m->folder, std::filesystem::copy_options::recursive, error);
      ok = !error && path::exists(m->pem("root"));
      if(ok)
        write_ca_config(m->folder);
    }
    else
    {
      ok = make_materials(*m);
    }
    if(!ok)
      return std::unique_ptr<materials_t>();
    return m;
  }();
  return made.get();
}

void Store::SetUp()
{
  _materials = materials();
  ASSERT_NE(_materials, nullptr) << "openssl could not make the test certificates";
  _home = std::make_unique<ks::test::temp_home_t>();
  vez::defaults::reset();
  vez::application_t::set_support_path(_home->data_home() + "/Kestrion");
  store_certificate("root", "anchors");
}

void Store::TearDown()
{
  // The global defaults and support path are reset before the home goes, so that they never name a
  // deleted folder.
  vez::defaults::reset();
  vez::application_t::reset();
  _home.reset();
}

std::string Store::store_folder() const
{
  return security::store::folder();
}

void Store::store_certificate(std::string const& name, std::string const& subfolder)
{
  path::make_dir(store_folder() + "/" + subfolder);
  write(store_folder() + "/" + subfolder + "/" + name + ".pem", read(_materials->pem(name)));
}

void Store::store_identity(std::string const& name, unsigned mode, bool with_key)
{
  path::make_dir(store_folder() + "/identities");
  write(store_folder() + "/identities/" + name + ".pem",
    read(_materials->pem(name)) + (with_key ? read(_materials->key(name)) : std::string()), mode);
}

void Store::remove_anchors()
{
  path::remove(store_folder() + "/anchors");
}

cf::certificate_t Store::certificate(std::string const& name) const
{
  return cf::certificate_t::from_pem(read(_materials->pem(name)), false);
}

} // namespace smime_test
