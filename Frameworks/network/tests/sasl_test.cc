/*
 * Decodes the base64 login strings that connection_t builds for PLAIN, XOAUTH2 and CRAM-MD5 and
 * compares the bytes with those each mechanism calls for. CRAM-MD5 is held against a published
 * exchange and, for other inputs, against a digest made directly with OpenSSL. The md5 function is
 * checked by two bytes of one known digest.
 */
#include <network/connection.h>
#include <network/sasl.h>

#include <VezMIME/encoded_words.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace ks {
namespace {

std::string decoded(std::string const& base64)
{
  return decode_base_64(base64);
}

// An independent HMAC-MD5 to compare with.
std::string hmac_md5_hex(std::string const& key, std::string const& text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(text.data()),
    text.size(), digest, &length);
  std::string hex;
  for(unsigned int i = 0; i < length; ++i)
  {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xF];
  }
  return hex;
}

TEST(Sasl, Plain)
{
  std::string const message = decoded(connection_t::construct_plain_login_string("tester", "pässword"));
  // The length is given because the literal begins with a NUL and would otherwise end there: 1 + 6
  // + 1 + 9 = 17, the "ä" being two bytes.
  EXPECT_EQ(message, std::string("\0tester\0pässword", 17));
  EXPECT_EQ(std::count(message.begin(), message.end(), '\0'), 2);
  EXPECT_EQ(connection_t::construct_plain_login_string("", ""), "AAA=");
}

TEST(Sasl, Xoauth2)
{
  std::string const message = decoded(connection_t::construct_xoauth2_string("me@example.org", "ya29.token"));
  // The literal is split since "\x01a" would take the "a" as another hex digit.
  EXPECT_EQ(message, "user=me@example.org\x01" "auth=Bearer ya29.token\x01\x01");
}

TEST(Sasl, CramMd5FollowsRfc2195)
{
  // The example exchange of RFC 2195.
  std::string const challenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
  EXPECT_EQ(decoded(connection_t::construct_cram_md5_response_string("tim", "tanstaaftanstaaf", challenge)),
    "tim b913a602c7eda7a495b4e6e7334d3890");

  // Longer than the 64-byte block of MD5, so HMAC hashes the key first.
  std::string const long_password(100, 'k');
  EXPECT_EQ(decoded(connection_t::construct_cram_md5_response_string("Tim", long_password, challenge)),
    "Tim " + hmac_md5_hex(long_password, "<1896.697170952@postoffice.reston.mci.net>"));
  EXPECT_EQ(decoded(connection_t::construct_cram_md5_response_string("tim", "pw", "")), "tim " + hmac_md5_hex("pw", ""));
}

TEST(Sasl, Md5)
{
  std::array<std::uint8_t, 16> const digest = md5("abc", 3);
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
}

} // namespace
} // namespace ks
