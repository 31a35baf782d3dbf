// First byte: bit 0 converts domains to ASCII rather than to Unicode. The
// rest is an address header value. Besides crashes and runaway scans it
// checks that every match lies inside the text it came from, that the
// splitter always moves on, that the to-Unicode conversion of a value
// without "@" gives the value back, and that the header line written for a
// transport without SMTPUTF8 is pure ASCII whenever its addresses can be
// (for values the writer takes as they are: it first joins line breaks and
// drops NUL bytes, which changes the addresses).
#include <VezMIME/address_list.h>
#include <VezMIME/header_line.h>
#include <VezMIME/idn.h>
#include <VezMIME/name_format.h>
#include <foundation/no_header_value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check_inside(header::match_t const& match, char const* first, char const* last)
{
  if(match.empty())
    return;
  if(match.first < first || match.last > last || match.first > match.last)
    __builtin_trap();
}

bool is_ascii(std::string const& text)
{
  for(char const c : text)
  {
    if(static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

// An address with "@" keeps its local part, and a domain that the IDN
// conversion refuses stays as it was: only those may leave non-ASCII bytes.
bool address_can_be_ascii(header::match_t const& email)
{
  std::string const address = email.str();
  if(address.find('@') == std::string::npos)
    return true;
  std::string const converted = idn::email_address_to_ascii(address);
  return !is_no_header_value(converted) && is_ascii(converted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size == 0)
    return 0;
  bool const to_ascii = data[0] & 1;
  std::string const value(reinterpret_cast<char const*>(data) + 1, size - 1);
  char const* const begin = value.data();
  char const* const end = begin + value.size();

  char const* cursor = begin;
  std::size_t elements = 0;
  bool addresses_can_be_ascii = true;
  while(cursor < end)
  {
    char const* const before = cursor;
    header::match_t const element = header::address_split_function(cursor, end);
    if(cursor < before || cursor > end)
      __builtin_trap();
    if(element.empty())
      break;
    check_inside(element, before, cursor);
    if(++elements > value.size())
      __builtin_trap();

    char const* element_cursor = element.first;
    header::name_and_email_t const parts = header::address_name_and_email_function(element_cursor, element.last);
    if(element_cursor != element.last)
      __builtin_trap();
    check_inside(parts.name, element.first, element.last);
    check_inside(parts.email, element.first, element.last);
    if(!parts.email.empty() && !address_can_be_ascii(parts.email))
      addresses_can_be_ascii = false;
  }

  bool const one_line = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if(one_line && addresses_can_be_ascii && !is_ascii(construct_header_line("from", value, true).value_or("")))
    __builtin_trap();

  std::string const converted = idn::header_domains_conversion(value, to_ascii);
  if(!to_ascii && value.find('@') == std::string::npos && converted != value)
    __builtin_trap();

  (void)split_name_and_address(value, to_ascii ? rfc822_format : token_format);
  (void)reformat_name_and_address(value, rfc822_format, token_format);
  return 0;
}
