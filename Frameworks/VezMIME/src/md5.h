#pragma once
// MD5 digest of a byte string as text, for the "#md5" field-path step.
//
// OpenSSL 3's EVP_Digest over the whole length (no 32-bit truncation).
#include <string>

namespace text {

// 32 lower-case hexadecimal digits; the empty string when no digest can be made.
std::string md5(std::string const& bytes);

} // namespace text
