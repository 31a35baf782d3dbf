#include "idn.h"

#include "address_list.h"
#include "encoded_words.h"
#include "header_quoting.h"
#include "header_scan.h"

#include <foundation/no_header_value.h>

#include <idn2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace idn {

namespace {

bool has_8bit(char const* first, char const* last)
{
  return std::any_of(first, last, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The library takes NUL-terminated text: a domain with a NUL byte in it
// would be cut short and the rest lost, so it is refused instead.
int convert_domain(std::string const& domain, bool to_ascii, char*& converted)
{
  converted = nullptr;
  if(domain.find('\0') != std::string::npos)
    return IDN2_ENCODING_ERROR;

  if(!to_ascii)
    return idn2_to_unicode_8z8z(domain.c_str(), &converted, 0);

  int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_ALLOW_UNASSIGNED);
  if(rc == IDN2_DISALLOWED)
  {
    // Some names are only valid under the transitional rules (those with
    // characters that TR46 maps rather than disallows).
    idn2_free(converted);
    converted = nullptr;
    rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_TRANSITIONAL | IDN2_ALLOW_UNASSIGNED);
  }
  return rc;
}

void append_domain(char const* first, char const* last, std::string& out, bool to_ascii)
{
  if(to_ascii && !has_8bit(first, last))
  {
    out.append(first, last);
    return;
  }

  std::string const domain(first, last);
  char* converted = nullptr;
  int const rc = convert_domain(domain, to_ascii, converted);
  bool const lost = converted && !*converted && !domain.empty();
  if(rc != IDN2_OK || !converted || lost)
  {
    std::fprintf(stderr, to_ascii ? "Warning: IDN conversion to ASCII failed (%d) for '%s'\n" : "Warning: IDN conversion to UTF8 failed (%d) for '%s'\n",
                 rc, domain.c_str());
    out += domain;
  }
  else
  {
    out += converted;
  }
  idn2_free(converted);
}

// True when [first, last) holds a ":" outside double quotes; `colon` is set
// to the first one.
bool find_group_colon(char const* first, char const* last, char const*& colon)
{
  for(char const* p = first; p < last; ++p)
  {
    if(*p == '"')
    {
      p = header::scan::skip_quoted(p, last) - 1;
    }
    else if(*p == ':')
    {
      colon = p;
      return true;
    }
  }
  return false;
}

// A display name on its way out. The text of a comment needs no quotes, so
// only a non-ASCII one changes; a group label before ":" is written apart
// from the member's name after it, so that the group syntax survives.
void write_display_name(header::match_t const& name, std::string& out)
{
  if(name.is_comment)
  {
    if(has_8bit(name.first, name.last))
      reencode_email_name(name.first, name.last, out, true);
    else
      out.append(name.first, name.last);
    return;
  }

  char const* colon = nullptr;
  if(!find_group_colon(name.first, name.last, colon))
  {
    reencode_email_name(name.first, name.last, out, true);
    return;
  }
  char const* label_end = header::scan::trim_blanks_right(name.first, colon);
  char const* member = header::scan::skip_blanks(colon + 1, name.last);
  reencode_email_name(name.first, label_end, out, true);
  out.append(label_end, member);
  if(member < name.last)
    reencode_email_name(member, name.last, out, true);
}

void append_range(char const* first, char const* last, std::string& out)
{
  if(first < last)
    out.append(first, last);
}

// One element of an address list, from the end of the previous element
// (so with the separator before it) to its own end.
void write_element(char const* running, header::match_t const& element, header::name_and_email_t const& parts, std::string& out, bool to_ascii)
{
  header::match_t const& name = parts.name;
  header::match_t const& email = parts.email;

  if(email.empty())
  {
    if(to_ascii && !name.empty())
    {
      append_range(running, name.first, out);
      write_display_name(name, out);
      append_range(name.last, element.last, out);
    }
    else
    {
      append_range(running, element.last, out);
    }
    return;
  }

  if(name.empty())
  {
    append_range(running, email.first, out);
    encode_email_address(email.first, email.last, out, to_ascii);
    append_range(email.last, element.last, out);
    return;
  }

  if(email.first < name.first)
  {
    append_range(running, email.first, out);
    encode_email_address(email.first, email.last, out, to_ascii);
    if(to_ascii)
    {
      append_range(email.last, name.first, out);
      write_display_name(name, out);
      append_range(name.last, element.last, out);
    }
    else
    {
      append_range(email.last, element.last, out);
    }
    return;
  }

  if(to_ascii)
  {
    append_range(running, name.first, out);
    write_display_name(name, out);
    append_range(name.last, email.first, out);
  }
  else
  {
    append_range(running, email.first, out);
  }
  encode_email_address(email.first, email.last, out, to_ascii);
  append_range(email.last, element.last, out);
}

} // namespace

bool is_encoded(std::string_view text)
{
  return text.find(ace) != std::string_view::npos;
}

void encode_email_address(char const* first, char const* last, std::string& out, bool to_ascii)
{
  if(!first || first >= last)
    return;
  char const* at = static_cast<char const*>(std::memchr(first, '@', last - first));
  if(!at)
  {
    out.append(first, last);
    return;
  }
  out.append(first, at + 1);
  append_domain(at + 1, last, out, to_ascii);
}

void reencode_email_name(char const* first, char const* last, std::string& out, bool dequote)
{
  if(!first || first >= last)
    return;
  std::string unquoted;
  if(dequote && header::dequote_string_if_needed(first, last, unquoted))
  {
    first = unquoted.data();
    last = first + unquoted.size();
  }
  if(has_8bit(first, last))
    encode_words(first, last, out);
  else
    out += header::quote_string(std::string_view(first, last - first), header::display_name_characters);
}

std::string header_domains_conversion(std::string_view value, bool to_ascii)
{
  std::string out;
  out.reserve(value.size());
  char const* const begin = value.data();
  char const* const end = begin + value.size();
  char const* running = begin;
  char const* cursor = begin;
  while(cursor < end)
  {
    header::match_t const element = header::address_split_function(cursor, end);
    if(element.empty())
      break;
    char const* element_cursor = element.first;
    header::name_and_email_t const parts = header::address_name_and_email_function(element_cursor, element.last);
    write_element(running, element, parts, out, to_ascii);
    running = element.last;
  }
  // Only separators and blanks remain after the last element.
  append_range(running, end, out);
  return out;
}

std::string email_address_to_ascii(std::string_view address)
{
  std::string converted;
  encode_email_address(address.data(), address.data() + address.size(), converted, true);
  std::string_view const local = address.substr(0, address.find('@'));
  if(has_8bit(local.data(), local.data() + local.size()))
    return no_header_value;
  return converted;
}

} // namespace idn
