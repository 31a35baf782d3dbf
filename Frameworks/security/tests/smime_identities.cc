/*
 * Runs a small certificate authority through the openssl command and lays its results out as the
 * certificate store of a temporary home. smime_identities() obtains the key files once per
 * process, by copying a finished folder or by calling make_smime_identities(), and both ways fill
 * in the paths with set_identity_paths(). A smime_store_t then copies the PEM files into a store
 * of its own, so removing its anchors leaves the shared keys as they were.
 */
#include "smime_identities.h"

#include <foundation/application.h>
#include <foundation/user_defaults.h>
#include <test_support/certificates.h>
#include <test_support/temp_home.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace ks::test {

namespace {

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before openssl or a reader opens it.
void write(std::string const& path, std::string const& text)
{
  std::ofstream(path, std::ios::binary) << text;
}

bool run(std::vector<std::string> const& args)
{
  return run_program(args, "/dev/null");
}

// Deletes the key folder when the process ends. The empty check covers the case where no folder
// was ever made.
struct cleanup_t {
  std::string folder;
  ~cleanup_t()
  {
    if(!folder.empty())
      remove_tree(folder);
  }
};

// Only derives names from m.folder, which must be set first. It touches no file, so it serves a
// copied folder as well as one still to be filled.
void set_identity_paths(smime_identities_t& m)
{
  std::string const& f = m.folder;
  m.certificates = f + "/certificates";
  m.root = f + "/root.pem";
  m.me_certificate = f + "/me.pem";
  m.me_key = f + "/me.key";
  m.you_certificate = f + "/you.pem";
  m.you_key = f + "/you.key";
  m.old_certificate = f + "/old.pem";
  m.old_key = f + "/old.key";
}

} // namespace

bool make_smime_identities(smime_identities_t& m)
{
  set_identity_paths(m);
  std::string const& f = m.folder;
  std::filesystem::create_directory(m.certificates);
  // The ca command expects its database and serial file to exist. An empty index is a database
  // without entries, and the serial is hexadecimal: "me" gets 2000, "you" 2001 and "old" 2002.
  write(f + "/index.txt", "");
  write(f + "/serial", "2000\n");
  // The sections "me", "you" and "old" carry the names passed to issue(), which selects them with
  // -extensions. The addresses stand only in these sections, because the requests name just a
  // common name and copy_extensions is none.
  write(f + "/ca.cnf",
    "[ca]\ndefault_ca = test_ca\n"
    "[test_ca]\ndatabase = " + f + "/index.txt\nnew_certs_dir = " + f + "\nserial = " + f + "/serial\n"
    "default_md = sha256\npolicy = anything\nunique_subject = no\ncopy_extensions = none\n"
    "[anything]\ncommonName = supplied\nemailAddress = optional\n"
    "[me]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = email:Me@Example.org\n"
    "[you]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = email:you@example.net\n"
    "[old]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = email:old@example.net\n");
  bool ok = run({ openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "/root.key", "-out", m.root,
    "-days", "30", "-subj", "/CN=Kestrion Test Mail Root" });
  // Makes a key and a request, then has the root sign the request; the && keeps the ca command
  // from running without one. For "you" this leaves you.key, you.csr and you.pem in the folder.
  auto issue = [&](std::string const& name, std::vector<std::string> const& dates) {
    std::vector<std::string> args = { openssl, "ca", "-batch", "-notext", "-config", f + "/ca.cnf", "-cert", m.root,
      "-keyfile", f + "/root.key", "-in", f + "/" + name + ".csr", "-out", f + "/" + name + ".pem", "-extfile", f + "/ca.cnf",
      "-extensions", name };
    args.insert(args.end(), dates.begin(), dates.end());
    return run({ openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "/" + name + ".key", "-out",
             f + "/" + name + ".csr", "-subj", "/CN=" + name })
      && run(args);
  };
  // The first failure skips the remaining commands. "old" gets a fixed period that lies in the
  // past, so it counts as expired on every run. "stranger" signs itself and goes straight into the
  // certificates folder, while its key stays outside.
  ok = ok && issue("me", { "-days", "30" }) && issue("you", { "-days", "30" })
    && issue("old", { "-startdate", "20200101000000Z", "-enddate", "20210101000000Z" })
    && run({ openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "/stranger.key", "-out",
         m.certificates + "/stranger.pem", "-days", "30", "-subj", "/CN=stranger", "-addext",
         "subjectAltName=email:stranger@example.net", "-addext", "extendedKeyUsage=emailProtection" });
  if(!ok)
    return false;
  // Of the files in this folder, only me.pem also holds a private key, which is what makes it an
  // identity. The key of "you" stays beside the folder, at you_key.
  write(m.certificates + "/me.pem", read_text_file(m.me_key) + read_text_file(m.me_certificate));
  write(m.certificates + "/you.pem", read_text_file(m.you_certificate));
  write(m.certificates + "/old.pem", read_text_file(m.old_certificate));
  return true;
}

smime_identities_t const* smime_identities()
{
  // Constructed before `made`, and given the folder name as soon as the folder exists, so a run
  // that fails halfway is removed at exit too.
  static cleanup_t cleanup;
  static std::unique_ptr<smime_identities_t> const made = []() -> std::unique_ptr<smime_identities_t> {
    auto m = std::make_unique<smime_identities_t>();
    m->folder = cleanup.folder = make_temp_dir("ks-smime-keys");
    // A CTest run makes the keys once ("identities" in the folder
    // KS_SMIME_TEST_KEYS names); this process works on its own copy.
    char const* made_once = std::getenv("KS_SMIME_TEST_KEYS");
    if(made_once && *made_once)
    {
      std::error_code error;
      std::filesystem::copy(std::string(made_once) + "/identities", m->folder, std::filesystem::copy_options::recursive, error);
      set_identity_paths(*m);
      // A copy without the root certificate counts as failed, and the null result is kept for the
      // rest of the process.
      if(error || !std::filesystem::exists(m->root))
        return nullptr;
      return m;
    }
    if(!make_smime_identities(*m))
      return nullptr;
    return m;
  }();
  return made.get();
}

// The support path must be set before support("Security") is asked for, since that call yields the
// folder all the files below are written to.
smime_store_t::smime_store_t(smime_identities_t const& keys) : _home(std::make_unique<temp_home_t>())
{
  vez::defaults::reset();
  vez::application_t::set_support_path(_home->data_home() + "/Kestrion");
  _folder = vez::application_t::support("Security");
  for(char const* subfolder : { "/anchors", "/identities", "/certificates" })
    std::filesystem::create_directories(_folder + subfolder);
  write(_folder + "/anchors/root.pem", read_text_file(keys.root));
  write(_folder + "/identities/me.pem", read_text_file(keys.me_certificate) + read_text_file(keys.me_key));
  // The identity file contains a private key, so only its owner may read or write it.
  std::filesystem::permissions(_folder + "/identities/me.pem", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for(char const* name : { "you", "old", "stranger" })
    write(_folder + "/certificates/" + name + ".pem", read_text_file(keys.certificates + "/" + name + ".pem"));
}

// Runs before the members are destroyed, so the application has let go of the path by the time
// _home is released.
smime_store_t::~smime_store_t()
{
  vez::defaults::reset();
  vez::application_t::reset();
}

// Removes the folder itself along with root.pem; a second call finds nothing and does no harm.
void smime_store_t::remove_anchors()
{
  std::filesystem::remove_all(_folder + "/anchors");
}

} // namespace ks::test
