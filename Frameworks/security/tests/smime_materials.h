#pragma once
// The certificates, keys and S/MIME messages of the S/MIME tests, made by the
// openssl command (nothing committed, so nothing expires): a root, an
// intermediate and end certificates it issued, expired ones (made in code,
// relative to now), a self-signed one, and messages signed detached and
// opaque, twice, with `openssl smime` as well as `openssl cms`, and
// enveloped. Making the RSA keys takes seconds, so a CTest run makes them once
// (the program smime_materials) and each test process copies them.
#include <string>
#include <vector>

namespace smime_test {

inline std::string const openssl = "/usr/bin/openssl";

// A MIME entity with CR LF line ends, the signed text.
inline std::string const signed_content = "Content-Type: text/plain; charset=us-ascii\r\n\r\nSigned text.\r\nSecond line.\r\n";

struct materials_t {
  std::string folder;
  std::string content; // signed_content
  // Name to file: "<name>.pem" and "<name>.key" for each certificate,
  // "<name>.eml" for each message.
  std::string pem(std::string const& name) const { return folder + "/" + name + ".pem"; }
  std::string key(std::string const& name) const { return folder + "/" + name + ".key"; }
  std::string message(std::string const& name) const { return folder + "/" + name + ".eml"; }
};

// Makes every file of the materials in m.folder (which exists); false when
// openssl failed.
bool make_materials(materials_t const& m);

// The configuration of `openssl ca` in a folder of materials: its database,
// serial and new certificates are files of that folder, so a copy needs its
// own.
void write_ca_config(std::string const& folder);

bool run(std::vector<std::string> const& args, std::string const& out_path = "/dev/null");
std::string read(std::string const& path);
void write(std::string const& path, std::string const& text, unsigned mode = 0644);

} // namespace smime_test
