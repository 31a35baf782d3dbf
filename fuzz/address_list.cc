// First byte: bit 0 converts domains to ASCII rather than to Unicode. The
// rest is an address header value. Besides crashes and runaway scans it
// checks that every match lies inside the text it came from, that the
// splitter always moves on, and that the to-Unicode conversion of a value
// without "@" gives the value back.
#include <VezMIME/address_list.h>
#include <VezMIME/idn.h>
#include <VezMIME/name_format.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check_inside(header::match_t const& match, char const* first, char const* last)
{
  if(match.empty())
    return;
  if(match.first < first || match.last > last || match.first > match.last)
    __builtin_trap();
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
  }

  std::string const converted = idn::header_domains_conversion(value, to_ascii);
  if(!to_ascii && value.find('@') == std::string::npos && converted != value)
    __builtin_trap();

  (void)split_name_and_address(value, to_ascii ? rfc822_format : token_format);
  (void)reformat_name_and_address(value, rfc822_format, token_format);
  return 0;
}
