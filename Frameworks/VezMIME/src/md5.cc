#include "md5.h"

#include <openssl/evp.h>

namespace text {

std::string md5(std::string const& bytes)
{
  // The whole length goes to the digest: no 32-bit truncation of long input.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
    return std::string();

  static char const hex[] = "0123456789abcdef";
  std::string res;
  res.reserve(2 * size);
  for(unsigned int i = 0; i < size; ++i) {
    res += hex[digest[i] >> 4];
    res += hex[digest[i] & 0x0f];
  }
  return res;
}

} // namespace text
