/*
 * Computes an HMAC-SHA-256 seal over the removal date, URL and hash of a stripped attachment, and
 * checks it before the URL in a part's header is used as a file path. The key is random, is kept
 * in a file of the installation and is loaded or made at first use, then shared by the whole
 * process. Checking means computing the seal again from the header fields and comparing. Without a
 * key no seal is made and no part passes the check.
 */
#include "strip_seal.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/url.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t key_size = 32;

bool read_key(std::string const& file, std::string& key)
{
  // A symbolic link in place of the key file is refused.
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if(fd < 0)
    return false;
  struct stat info = {};
  char buffer[key_size];
  // A file of any other size is no key. As `make_key` does not overwrite it, the process then
  // stays without one.
  bool const ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(key_size)
    && ::read(fd, buffer, key_size) == static_cast<ssize_t>(key_size);
  ::close(fd);
  if(ok)
    key.assign(buffer, key_size);
  return ok;
}

// A new key, written whole and synced before it is used: a seal made with a
// key that a crash loses could never be checked again.
bool make_key(std::string const& file, std::string& key)
{
  unsigned char bytes[key_size];
  if(RAND_bytes(bytes, key_size) != 1)
    return false;
  path::make_dir_synced(path::parent(file));
  // O_EXCL lets only one process create the file; the loser fails here and reads the winner's key.
  int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if(fd < 0)
    return false;
  bool ok = ::write(fd, bytes, key_size) == static_cast<ssize_t>(key_size) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // The folder is synced too, because the new file's name is stored there.
  if(int const folder = ::open(path::parent(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0)
  {
    ok = ::fsync(folder) == 0 && ok;
    ::close(folder);
  }
  // A partly written file must go, or it would block every later attempt.
  if(!ok)
  {
    ::unlink(file.c_str());
    return false;
  }
  key.assign(reinterpret_cast<char const*>(bytes), key_size);
  OPENSSL_cleanse(bytes, key_size);
  return true;
}

std::string const& installation_key()
{
  // A failure is not retried: the key stays empty until the next start.
  static std::string key;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string const file = vez::application_t::support("Strip seal key");
    // Another process may make it at the same moment: then it is read.
    if(!read_key(file, key) && !make_key(file, key) && !read_key(file, key))
      std::fprintf(stderr, "Warning: No key to seal stripped attachments (%s): %s\n", file.c_str(), std::strerror(errno));
  });
  return key;
}

std::string field(body_part_t const& part, std::string const& name)
{
  // A missing field and an empty one give the same result.
  auto const found = part.headers.find(name);
  return found == part.headers.end() ? std::string() : found->second;
}

} // namespace

std::string strip_seal(std::string const& removed_date, std::string const& saved_file_url, std::string const& saved_file_hash)
{
  std::string const& key = installation_key();
  if(key.empty())
    return std::string();
  // Each value ends in a NUL, which none of them holds: no two triples give
  // the same text.
  std::string const text = removed_date + '\0' + saved_file_url + '\0' + saved_file_hash + '\0';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if(!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(text.data()),
       text.size(), digest, &size))
    return std::string();
  // Two digits for each byte, high half first: 0xa3 gives "a3", and the 32 bytes give 64
  // characters.
  static char const digits[] = "0123456789abcdef";
  std::string seal;
  for(unsigned int i = 0; i < size; ++i)
  {
    seal += digits[digest[i] >> 4];
    seal += digits[digest[i] & 0x0f];
  }
  return seal;
}

bool is_stripped_by_store(body_part_t const& part)
{
  std::string const date = field(part, "removed-attachment-date");
  std::string const seal = field(part, "removed-attachment-seal");
  // Without a key the expected seal is empty, and an empty seal in the header would match it.
  if(date.empty() || seal.empty())
    return false;
  std::string const expected = strip_seal(date, field(part, "saved-file-url"), field(part, "saved-file-hash"));
  // The sizes are compared first because `CRYPTO_memcmp` reads the same number of bytes from both.
  return expected.size() == seal.size() && CRYPTO_memcmp(expected.data(), seal.data(), seal.size()) == 0;
}

std::string trusted_saved_file_path(body_part_t const& part)
{
  std::string url = field(part, "saved-file-url");
  if(url.empty() || !url.starts_with("file://") || !is_stripped_by_store(part))
    return no_header_value;
  url.erase(0, std::strlen("file://"));
  if(url.starts_with("${HOME}"))
    url.replace(0, std::strlen("${HOME}"), path::home());
  return url::replace_percent_escapes(url);
}
