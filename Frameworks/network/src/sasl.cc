// SASL client messages that carry a secret in one message: PLAIN (RFC 4616),
// XOAUTH2 and CRAM-MD5 (RFC 2195), Base64-encoded and ready to send. They are
// secrets: the callers send them with a private length so the log hides them.
#include "sasl.h"

#include "connection.h"

#include <VezMIME/encoded_words.h>
#include <VezMIME/transfer_codecs.h>

#include <openssl/evp.h>

#include <string>

namespace ks {
namespace {

std::string base64(std::string const& bytes)
{
  std::string encoded;
  encode_base64(bytes.begin(), bytes.end(), encoded);
  return encoded;
}

} // namespace

std::array<std::uint8_t, 16> md5(void const* bytes, std::size_t length)
{
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes, length, digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

std::string connection_t::construct_plain_login_string(std::string const& user, std::string const& password)
{
  std::string bytes;
  bytes += '\0';
  bytes += user;
  bytes += '\0';
  bytes += password;
  return base64(bytes);
}

std::string connection_t::construct_xoauth2_string(std::string const& user, std::string const& token)
{
  return base64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

std::string connection_t::construct_cram_md5_response_string(std::string const& user, std::string const& password,
  std::string const& challenge)
{
  std::string const text = decode_base_64(challenge);

  std::array<std::uint8_t, 64> key{};
  if(password.size() > key.size())
  {
    std::array<std::uint8_t, 16> const digest = md5(password.data(), password.size());
    std::copy(digest.begin(), digest.end(), key.begin());
  }
  else
    std::copy(password.begin(), password.end(), key.begin());

  std::string inner(64, '\0');
  std::string outer(64, '\0');
  for(std::size_t i = 0; i < 64; ++i)
  {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5C);
  }
  inner += text;
  std::array<std::uint8_t, 16> const inner_digest = md5(inner.data(), inner.size());
  outer.append(reinterpret_cast<char const*>(inner_digest.data()), inner_digest.size());
  std::array<std::uint8_t, 16> const digest = md5(outer.data(), outer.size());

  std::string response = user + " ";
  for(std::uint8_t const byte : digest)
  {
    response += "0123456789abcdef"[byte >> 4];
    response += "0123456789abcdef"[byte & 0xF];
  }
  return base64(response);
}

} // namespace ks
