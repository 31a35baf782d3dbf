/*
 * Loads the user's certificates, identities, anchors, distrusted certificates, revocation lists
 * and preferences from one folder and keeps them as a shared snapshot. contents() compares a stamp
 * of the folder's files with the one of its last load and reads everything again when they differ.
 * The lookups take such a snapshot as an argument, so a caller can ask several questions of the
 * same state. add_certificate writes a file and leaves the cache alone; the changed stamp makes
 * the next contents() call pick it up.
 */
#include "certificate_store.h"

#include "openssl_types.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <tuple>

#include <sys/stat.h>

namespace security::store {

namespace {

// One mebibyte, 1048576 bytes; a file of exactly that size is still read.
constexpr off_t max_file_size = 1 << 20;
// Limits the PEM loops, so that one file cannot add an unbounded number of certificates or
// revocation lists.
constexpr int max_certificates_per_file = 1000;

// The folders that current_stamp watches. A folder that `load` reads must be listed here too, or
// changes to its files would go unnoticed.
char const* const subfolders[] = { "certificates", "identities", "anchors", "distrusted", "crls" };

// What tells that a file changed: its name, inode, size and time.
using stamp_t = std::vector<std::tuple<std::string, ino_t, off_t, int64_t, int64_t>>;

// A path that cannot be examined adds nothing, so a file that appears or vanishes changes the
// stamp as well. The nanoseconds help to tell apart two writes within one second.
void stamp_path(std::string const& path, stamp_t& stamp)
{
  struct stat st;
  if(::stat(path.c_str(), &st) == 0)
    stamp.emplace_back(path, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The regular files of a folder, sorted by name (a stable order of candidates).
std::vector<std::string> files_in(std::string const& folder)
{
  std::vector<std::string> files;
  // With an error code the iterator does not throw: a folder that does not exist simply gives an
  // empty list.
  std::error_code error;
  for(std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
  {
    std::string const name = it->path().filename().string();
    // Hidden files are left out. Whether an entry is a regular file is checked later, by
    // small_file.
    if(!name.empty() && name[0] != '.')
      files.push_back(it->path().string());
  }
  // The directory's own order is unspecified; without sorting, two stamps of the same files could
  // differ and force a reload.
  std::sort(files.begin(), files.end());
  return files;
}

stamp_t current_stamp(std::string const& base)
{
  stamp_t stamp;
  stamp_path(base, stamp);
  stamp_path(base + "/preferred.plist", stamp);
  for(char const* subfolder : subfolders)
  {
    std::string const folder = base + "/" + subfolder;
    // The folder's own entry notices added and removed names; a file rewritten in place shows only
    // in the entry of that file.
    stamp_path(folder, stamp);
    for(auto const& file : files_in(folder))
      stamp_path(file, stamp);
  }
  return stamp;
}

// The file's bytes when it is a regular file of a sane size.
std::optional<std::string> small_file(std::string const& path, struct stat& st)
{
  // `st` is filled for the caller as well: load_identities reads the file mode from it.
  if(::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // The size is checked before the file is read into memory.
  if(st.st_size > max_file_size)
  {
    std::fprintf(stderr, "Warning: Ignoring %s: larger than %lld bytes\n", path.c_str(), static_cast<long long>(max_file_size));
    return std::nullopt;
  }
  std::string text = path::content(path);
  if(is_no_header_value(text))
    return std::nullopt;
  return text;
}

void load_certificates(std::string const& folder, std::vector<cf::certificate_t>& into)
{
  // Files that are refused or hold no certificate are passed over, and the others still load.
  for(auto const& file : files_in(folder))
  {
    struct stat st;
    if(std::optional<std::string> const text = small_file(file, st))
    {
      for(auto& certificate : certificates_in(*text))
        into.push_back(std::move(certificate));
    }
  }
}

void load_identities(std::string const& folder, std::vector<cf::certificate_t>& into)
{
  for(auto const& file : files_in(folder))
  {
    struct stat st;
    // `st` now holds the mode that the next check needs. Any permission bit for group or others
    // rules the file out: 0600 passes, 0640 does not.
    std::optional<std::string> const text = small_file(file, st);
    if(!text)
      continue;
    // A private key that others can read is no longer private to the user.
    if(st.st_mode & (S_IRWXG | S_IRWXO))
    {
      std::fprintf(stderr, "Warning: Ignoring identity %s: others may read it (it must have mode 0600)\n", file.c_str());
      continue;
    }
    // True as soon as there is a certificate. If its key is missing or does not match, the
    // identity is kept without one.
    if(cf::certificate_t identity = cf::certificate_t::from_pem(*text, true))
      into.push_back(std::move(identity));
  }
}

void load_crls(std::string const& folder, std::vector<std::string>& into)
{
  for(auto const& file : files_in(folder))
  {
    struct stat st;
    std::optional<std::string> const text = small_file(file, st);
    if(!text)
      continue;
    openssl::bio_t const input = openssl::memory_bio(text->data(), text->size());
    for(int i = 0; input && i < max_certificates_per_file; ++i)
    {
      // Each call reads on from where the last one stopped. A null result is the normal end of the
      // file, but a block that cannot be read ends the loop too.
      openssl::crl_t const crl(PEM_read_bio_X509_CRL(input.get(), nullptr, nullptr, nullptr));
      if(!crl)
        break;
      unsigned char* der = nullptr;
      // The lists are kept as DER bytes, not as library objects. OpenSSL allocates the buffer, so
      // it is freed in each round, after the copy.
      int const length = i2d_X509_CRL(crl.get(), &der);
      if(length > 0)
        into.emplace_back(reinterpret_cast<char const*>(der), static_cast<std::size_t>(length));
      OPENSSL_free(der);
    }
    // Reaching the end of the file leaves an error in the queue, which must not turn up in a later
    // message.
    ERR_clear_error();
  }
}

void load_preferred(std::string const& file, contents_t& contents)
{
  struct stat st;
  // Called only for its checks of type and size; the text is dropped, and plist::load reads the
  // file again.
  if(!small_file(file, st))
    return;
  plist::dictionary_t const preferences = plist::load(file);
  // Copies one table of address to fingerprint. A missing table leaves the map empty, and values
  // that are not strings are skipped.
  auto read = [&](char const* key, std::map<std::string, std::string>& into) {
    if(plist::dictionary_t const* table = plist::get_dictionary(preferences, key))
    {
      for(auto const& [address, value] : *table)
      {
        if(std::string const* fingerprint = std::get_if<std::string>(&value))
          into[address] = *fingerprint;
      }
    }
  };
  read("certificates", contents.preferred_certificates);
  read("signing identities", contents.preferred_signing_identities);
  read("encryption identities", contents.preferred_encryption_identities);
}

std::shared_ptr<contents_t const> load(std::string const& base)
{
  // Filled while still private to this function and returned as const, so that the threads sharing
  // the snapshot can read it without a lock.
  auto contents = std::make_shared<contents_t>();
  load_certificates(base + "/certificates", contents->certificates);
  load_identities(base + "/identities", contents->identities);
  load_certificates(base + "/anchors", contents->anchors);
  load_certificates(base + "/distrusted", contents->distrusted);
  load_crls(base + "/crls", contents->crls);
  load_preferred(base + "/preferred.plist", *contents);
  return contents;
}

// The first certificate with this fingerprint, compared exactly, so a preference must be written
// in upper-case hexadecimal. Each digest is cached in the certificate, which makes repeated
// searches of one snapshot cheap.
cf::certificate_t with_fingerprint(std::vector<cf::certificate_t> const& certificates, std::string const& fingerprint)
{
  for(auto const& certificate : certificates)
  {
    if(certificate.sha256() == fingerprint)
      return certificate;
  }
  return {};
}

std::string lookup(std::map<std::string, std::string> const& table, std::string const& address)
{
  auto const it = table.find(address);
  return it == table.end() ? std::string() : it->second;
}

} // namespace

std::string folder()
{
  return vez::application_t::support("Security");
}

std::shared_ptr<contents_t const> contents()
{
  static std::mutex mutex;
  static std::string cached_folder;
  static stamp_t cached_stamp;
  static std::shared_ptr<contents_t const> cached;

  std::string const base = folder();
  // The stamp must be taken before loading. If a file changes in between, the new contents are
  // kept under the old stamp and the next call loads again; the other way round, the change would
  // be missed.
  stamp_t stamp = current_stamp(base);
  std::lock_guard<std::mutex> const lock(mutex);
  if(!cached || cached_folder != base || cached_stamp != stamp)
  {
    // Only the cached pointer is replaced. Callers that still hold the previous snapshot keep it
    // alive and see no change.
    cached = load(base);
    cached_folder = base;
    cached_stamp = std::move(stamp);
  }
  return cached;
}

std::vector<cf::certificate_t> searchable_certificates(contents_t const& contents, bool all)
{
  // The order matters, since the first of equally scored candidates wins: plain certificates, then
  // identities, then anchors. The copies are handles that share the parsed certificates.
  std::vector<cf::certificate_t> result = contents.certificates;
  result.insert(result.end(), contents.identities.begin(), contents.identities.end());
  if(all)
    result.insert(result.end(), contents.anchors.begin(), contents.anchors.end());
  return result;
}

bool contains(cf::certificate_t const& certificate)
{
  std::shared_ptr<contents_t const> const current = contents();
  std::string const fingerprint = certificate.sha256();
  // Looks at the anchors too, but not at the distrusted certificates.
  return with_fingerprint(searchable_certificates(*current, true), fingerprint).has_certificate();
}

int add_certificate(cf::certificate_t const& certificate, std::string& error)
{
  if(contains(certificate))
    return kAlreadyPresent;
  std::string const pem = certificate.pem();
  // The fingerprint as file name gives each certificate a name of its own, made of hexadecimal
  // digits only.
  std::string const target = folder() + "/certificates/" + certificate.sha256() + ".pem";
  // The order counts: without PEM text nothing is created, and the folder must exist before the
  // file is written.
  if(pem.empty() || !path::make_dir_synced(folder() + "/certificates") || !path::set_content(target, pem))
  {
    error = "cannot write " + target;
    return -1;
  }
  return 0;
}

cf::certificate_t preferred_certificate(contents_t const& contents, std::string const& address)
{
  std::string const fingerprint = lookup(contents.preferred_certificates, address);
  // Leaves out the anchors, so a fingerprint that only an anchor has finds nothing.
  return fingerprint.empty() ? cf::certificate_t() : with_fingerprint(searchable_certificates(contents, false), fingerprint);
}

cf::certificate_t preferred_identity(contents_t const& contents, std::string const& address, bool signing)
{
  std::string const fingerprint
    = lookup(signing ? contents.preferred_signing_identities : contents.preferred_encryption_identities, address);
  return fingerprint.empty() ? cf::certificate_t() : with_fingerprint(contents.identities, fingerprint);
}

// Reads the text as a series of PEM certificates and, if that yields none, as a single DER
// certificate. An empty result means that it was neither.
std::vector<cf::certificate_t> certificates_in(std::string const& text)
{
  std::vector<cf::certificate_t> result;
  openssl::bio_t const input = openssl::memory_bio(text.data(), text.size());
  for(int i = 0; input && i < max_certificates_per_file; ++i)
  {
    openssl::x509_t const x509(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    if(!x509)
      break;
    // A certificate above the limit is skipped, and reading goes on with the next. from_x509 takes
    // its own reference, so `x509` can release the one held here at the end of each round.
    if(i2d_X509(x509.get(), nullptr) <= static_cast<int>(max_certificate_size))
      result.push_back(cf::certificate_t::from_x509(x509.get()));
  }
  ERR_clear_error();
  if(result.empty())
  {
    if(cf::certificate_t certificate = cf::certificate_t::from_der(text))
      result.push_back(std::move(certificate));
  }
  return result;
}

} // namespace security::store
