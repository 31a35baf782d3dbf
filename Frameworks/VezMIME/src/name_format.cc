/*
 * Joins a display name and an address into one text and takes such a text apart again, in a choice
 * of quoting styles. Reformatting splits by the first style and joins by the second, with the
 * plain name and address in between. The display style can be written but not read back.
 */
#include "name_format.h"

#include "address_list.h"
#include "header_quoting.h"

#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Quotes are added only when the name contains a character that could be confused with the
// address. The name a"b@c becomes "a""b@c", with the inner quote doubled.
std::string token_form_name(std::string const& name)
{
  if(name.find_first_of("<>@") == std::string::npos)
    return name;
  std::string quoted = "\"";
  for(char c : name)
  {
    if(c == '"')
      quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::pair<std::string, std::string> split_header_form(std::string_view text)
{
  char const* cursor = text.data();
  header::name_and_email_t const parts = header::address_name_and_email_function(cursor, text.data() + text.size());
  // Without a recognised address the whole text is returned as the address, with an empty name.
  if(parts.email.empty())
    return { std::string(), std::string(text) };
  std::string name = parts.name.empty() ? std::string() : header::dequote_string(parts.name.first, parts.name.last);
  return { std::move(name), parts.email.str() };
}

// Undoes the quoting of the token form: the enclosing double quotes go and
// a doubled double quote inside them stands for one.
std::string unquote_token_name(std::string_view name)
{
  std::string result;
  bool inside = false;
  for(std::size_t i = 0; i < name.size();)
  {
    if(name[i] == '"')
    {
      // For "a""b" the first of the two middle quotes is skipped and the second is copied as a
      // character, which gives a"b. A quote that is not doubled switches the state and is dropped.
      bool const doubled = inside && i + 1 < name.size() && name[i + 1] == '"';
      if(!doubled)
        inside = !inside;
      ++i;
    }
    if(i < name.size())
      result += name[i++];
  }
  return result;
}

std::pair<std::string, std::string> split_token_form(std::string_view text)
{
  // The last "<" opens the address, because a quoted name may contain angle brackets of its own.
  std::size_t const open = text.rfind('<');
  if(open == std::string_view::npos)
    return { std::string(), std::string(text) };

  std::string name = text::trim(text.substr(0, open), " ");
  if(!name.empty() && name.front() == '"')
    name = unquote_token_name(name);

  std::size_t const close = text.rfind('>');
  // A missing ">", or one that stands before the "<", lets the address run to the end of the text;
  // this also keeps the length below from going negative.
  std::size_t const address_end = close != std::string_view::npos && close > open ? close : text.size();
  return { std::move(name), std::string(text.substr(open + 1, address_end - open - 1)) };
}

} // namespace

std::string format_name_and_address(std::string_view name_text, std::string_view address_text, name_format_t format)
{
  static constexpr std::string_view blanks = " \r\n\t";
  std::string const name = text::trim(name_text, blanks);
  std::string const address = text::trim(address_text, blanks);
  // An address without a name is returned bare, without angle brackets, in every format.
  if(name.empty())
    return address;

  std::string result;
  switch(format)
  {
    case rfc822_format: result = header::quote_string(name, header::display_name_characters); break;
    case token_format: result = token_form_name(name); break;
    case display_format:
    default: result = name; break;
  }
  return result + " <" + address + ">";
}

std::pair<std::string, std::string> split_name_and_address(std::string_view text, name_format_t format)
{
  // Display format leaves names unquoted, so a text in it cannot be split reliably; asking for it
  // ends the process.
  switch(format)
  {
    case rfc822_format: return split_header_form(text);
    case token_format: return split_token_form(text);
    case display_format:
    default: break;
  }
  std::fprintf(stderr, "Fatal: Unexpectedly asked to convert name/adress in display format\n");
  std::abort();
}

std::string reformat_name_and_address(std::string_view text, name_format_t from, name_format_t to)
{
  // The source format must therefore be one of the two that can be split, while the target may be
  // any.
  auto const [name, address] = split_name_and_address(text, from);
  return format_name_and_address(name, address, to);
}
