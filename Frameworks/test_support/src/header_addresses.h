#pragma once
// The addresses of a header field as a reader of the message gets them back:
// each element's display name and address, with the stored value's folds
// taken out first. Header-only over the message model (see CMakeLists.txt).
#include <VezMIME/body_part.h>
#include <VezMIME/header_lookup.h>
#include <VezMIME/name_format.h>
#include <foundation/no_header_value.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ks::test {

// `address_t` is any aggregate of a name and an address, in that order.
template<class address_t>
std::vector<address_t> header_addresses(body_part_t const& part, std::string const& name)
{
  std::vector<address_t> out;
  std::string value = part.get_header(name, no_header_value);
  if(is_no_header_value(value))
    return out;
  // The stored value keeps its folds; unfolded, a line break goes.
  value.erase(std::remove(value.begin(), value.end(), '\n'), value.end());
  for(std::string const& element : header_parser::parse_all_from_header(name + ".split", value))
  {
    auto const [display, email] = split_name_and_address(element, rfc822_format);
    out.push_back({ display, email });
  }
  return out;
}

} // namespace ks::test
