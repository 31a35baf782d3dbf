#include "ipv6_host.h"

#include <foundation/text.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

namespace ipv6_host {

namespace {


// Every percent escape decoded, as the URL parser decodes them inside the
// brackets before it reads the address; an escaped NUL makes no address.
std::optional<std::string> percent_decoded(std::string_view text)
{
  std::string out;
  for(size_t i = 0; i < text.size(); ++i)
  {
    if(text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 && text::hex_digit_value(text[i + 2]) >= 0)
    {
      char const c = static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
      if(c == '\0')
        return std::nullopt;
      out += c;
      i += 2;
    }
    else
      out += text[i];
  }
  return out;
}

std::string serialised(unsigned char const (&bytes)[16])
{
  uint16_t groups[8];
  for(size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  size_t best_start = 8, best_length = 1;
  for(size_t i = 0; i < 8;)
  {
    size_t j = i;
    while(j < 8 && groups[j] == 0)
      ++j;
    if(j - i > best_length)
    {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for(size_t i = 0; i < 8; ++i)
  {
    if(i == best_start)
    {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if(!out.ends_with(':') && out.size() > 1)
      out += ':';
    char group[5];
    std::snprintf(group, sizeof(group), "%x", groups[i]);
    out += group;
  }
  return out + "]";
}

} // namespace

std::optional<std::string> canonical(std::string_view host)
{
  if(host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::optional<std::string> address = percent_decoded(host);
  if(!address || address->find(':') == std::string::npos)
    return std::nullopt;
  if(size_t const zone = address->find('%'); zone != std::string::npos)
  {
    // "%" then a zone that is not empty; the zone picks the interface only.
    if(zone + 1 == address->size())
      return std::nullopt;
    address->resize(zone);
  }
  unsigned char bytes[16];
  if(::inet_pton(AF_INET6, address->c_str(), bytes) != 1)
    return std::nullopt;
  unsigned char const mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
  bool is_mapped = true;
  for(size_t i = 0; i < 12; ++i)
    is_mapped = is_mapped && bytes[i] == mapped[i];
  if(is_mapped)
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
      std::to_string(bytes[15]);
  return serialised(bytes);
}

} // namespace ipv6_host
