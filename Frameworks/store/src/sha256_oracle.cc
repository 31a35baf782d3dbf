/*
 * Computes SHA-256 digests of raw messages on request and keeps them as column values. An id whose
 * bytes cannot be read gets a placeholder and is remembered in a set, and the next apply drops
 * that placeholder so the digest can be tried again.
 */
#include "sha256_oracle.h"

#include <store/database.h>

#include <openssl/evp.h>

#include <cstdio>

std::string sha256_hex(char const* bytes, size_t size)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, which the caller treats like unreadable bytes.
  if(!EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr))
    return std::string();
  std::string text;
  text.reserve(2 * length);
  for(unsigned i = 0; i != length; ++i)
  {
    // High half first: the byte 0xA7 becomes "a7", so 32 bytes give 64 digits.
    text += "0123456789abcdef"[digest[i] >> 4];
    text += "0123456789abcdef"[digest[i] & 0xF];
  }
  return text;
}

sha256_oracle_t::sha256_oracle_t(std::string const& database_path, database_t* store)
  : virtual_string_oracle_t(database_path, "##sha256")
  , _store(store)
{
}

bool sha256_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  // A file that could not be read before may be there now.
  for(int32_t id : ids)
  {
    // Only placeholders are dropped; finished digests are not in the set and stay.
    if(_unavailable.erase(id))
      values.erase(id);
  }
  return virtual_string_oracle_t::apply(ids, predicate, options);
}

void sha256_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  for(int32_t id : ids)
  {
    size_t size = 0;
    char const* const bytes = _store->raw_body_for_msg(id, size, false);
    // A null pointer means no bytes, while a readable body of size 0 still gets a digest.
    std::string digest = bytes ? sha256_hex(bytes, size) : std::string();
    if(!digest.empty())
    {
      values[id] = std::move(digest);
      _unavailable.erase(id);
    }
    else if(!values.contains(id))
    {
      values[id] = "unavailable";
      _unavailable.insert(id);
    }
  }
}

void sha256_oracle_t::dump() const
{
  std::fputs("SHA256 oracle\n", stderr);
}
