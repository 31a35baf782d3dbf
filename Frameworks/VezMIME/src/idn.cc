#include "idn.h"

#include "address_list.h"
#include "encoded_words.h"
#include "header_quoting.h"
#include "header_scan.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <idn2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace idn {

namespace {

using header::scan::is_space;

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
    // Shown up to a NUL byte, where the library stopped reading it.
    std::fprintf(stderr, to_ascii ? "Warning: IDN conversion to ASCII failed (%d) for '%s'\n" : "Warning: IDN conversion to UTF8 failed (%d) for '%s'\n",
                 rc, text::visible_controls(domain.c_str()).c_str());
    out += domain;
  }
  else
  {
    out += converted;
  }
  idn2_free(converted);
}

// Syntax of an address list that must survive between words. "." is left
// out: it is common in display names ("J. Public") and harmless when encoded.
bool is_special(char c)
{
  return c == '<' || c == '>' || c == ',' || c == ';' || c == ':' || c == '@' || c == '[' || c == ']';
}

// The ")" that closes the comment opening at `open`, or `last` when the
// comment is never closed. Counting instead of recursing keeps deep nesting
// from exhausting the stack.
char const* comment_close(char const* open, char const* last)
{
  std::size_t depth = 0;
  for(char const* p = open; p < last; ++p)
  {
    if(*p == '\\')
    {
      if(p + 1 < last)
        ++p;
    }
    else if(*p == '(')
    {
      ++depth;
    }
    else if(*p == ')' && --depth == 0)
    {
      return p;
    }
  }
  return last;
}

// Just past the double quote that closes the quoted string opening at
// `open`, or `last`.
char const* quoted_end(char const* open, char const* last)
{
  for(char const* p = open + 1; p < last; ++p)
  {
    if(*p == '\\')
    {
      if(p + 1 < last)
        ++p;
    }
    else if(*p == '"')
    {
      return p + 1;
    }
  }
  return last;
}

// True when `out` up to `end` finishes with an encoded word.
bool ends_with_encoded_word(std::string const& out, std::size_t end)
{
  std::size_t const space = out.find_last_of(" \t\n\v\f\r", end == 0 ? 0 : end - 1);
  char const* const token = out.data() + (space == std::string::npos || space >= end ? 0 : space + 1);
  char const* const token_end = out.data() + end;
  for(encoded_word_t word = find_encoded_word(token, token_end); word; word = find_encoded_word(word.end, token_end))
  {
    if(word.end == token_end)
      return true;
  }
  return false;
}

// A folded line holds its blank and this many octets.
constexpr std::size_t longest_folded_word = 997;

// The longest run of bytes other than blanks.
std::size_t longest_word(std::string_view text)
{
  std::size_t longest = 0, run = 0;
  for(char const c : text)
  {
    run = is_space(c) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// Writes text as encoded words. A reader drops the whitespace between two
// encoded words, so when `out` already ends with one and blanks, the blanks
// move into the new word and a single space keeps the two apart.
void encode_phrase(std::string_view text, std::string& out)
{
  std::size_t blanks = out.size();
  while(blanks > 0 && is_space(out[blanks - 1]))
    --blanks;
  if(blanks == out.size() || !ends_with_encoded_word(out, blanks))
  {
    encode_words(text, out);
    return;
  }
  std::string joined = out.substr(blanks);
  joined.append(text);
  out.resize(blanks);
  out += ' ';
  encode_words(joined, out);
}

// The text inside a comment. An encoded word there may not hold "(" or ")"
// (RFC 2047, section 5), so only the runs between them are encoded and the
// parentheses stay syntax.
void write_comment_text(char const* first, char const* last, std::string& out)
{
  char const* run = first;
  for(char const* p = first; p < last; ++p)
  {
    if(*p == '\\')
    {
      if(p + 1 < last)
        ++p;
    }
    else if(*p == '(' || *p == ')')
    {
      encode_single_words(run, p, out);
      out += *p;
      run = p + 1;
    }
  }
  encode_single_words(run, last, out);
}

// Text of an address header that is neither a display name nor an address
// (comments, separators, bare words), made safe for a transport without
// SMTPUTF8. ASCII text is kept byte for byte; non-ASCII words and quoted
// strings become encoded words, non-ASCII comment text is encoded between
// its parentheses.
void write_text(char const* first, char const* last, std::string& out)
{
  if(first >= last)
    return;
  if(!has_8bit(first, last))
  {
    out.append(first, last);
    return;
  }

  char const* p = first;
  while(p < last)
  {
    if(*p == '(')
    {
      char const* const close = comment_close(p, last);
      out += '(';
      write_comment_text(p + 1, close, out);
      if(close == last)
        break;
      out += ')';
      p = close + 1;
      continue;
    }
    if(*p == ')' || is_special(*p) || is_space(*p))
    {
      out += *p++;
      continue;
    }

    // Words and quoted strings up to the next comment or special: together
    // they read as one phrase, so they are encoded together.
    char const* end = p;
    while(end < last && *end != '(' && *end != ')' && !is_special(*end))
      end = *end == '"' ? quoted_end(end, last) : end + 1;
    char const* core_end = end;
    while(core_end > p && is_space(core_end[-1]))
      --core_end;
    if(has_8bit(p, core_end))
      encode_phrase(header::dequote_string(p, core_end), out);
    else
      out.append(p, core_end);
    out.append(core_end, end);
    p = end;
  }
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
    write_comment_text(name.first, name.last, out);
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

// Text around names and addresses: copied, or made ASCII on the way out.
void copy_range(char const* first, char const* last, std::string& out, bool to_ascii)
{
  if(to_ascii)
    write_text(first, last, out);
  else
    append_range(first, last, out);
}

// An "address" without "@" is a bare word (a local name, or a word the
// parser took for one); on the way out it is text like any other.
void write_address(header::match_t const& email, std::string& out, bool to_ascii)
{
  if(to_ascii && !std::memchr(email.first, '@', email.size()))
    write_text(email.first, email.last, out);
  else
    encode_email_address(email.first, email.last, out, to_ascii);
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
      copy_range(running, name.first, out, true);
      write_display_name(name, out);
      copy_range(name.last, element.last, out, true);
    }
    else
    {
      copy_range(running, element.last, out, to_ascii);
    }
    return;
  }

  if(name.empty())
  {
    copy_range(running, email.first, out, to_ascii);
    write_address(email, out, to_ascii);
    copy_range(email.last, element.last, out, to_ascii);
    return;
  }

  if(email.first < name.first)
  {
    copy_range(running, email.first, out, to_ascii);
    write_address(email, out, to_ascii);
    if(to_ascii)
    {
      copy_range(email.last, name.first, out, true);
      // Words after the address are no phrase: quoting them would change
      // nothing for a reader but could swallow syntax such as a group's ";".
      if(name.is_comment)
        write_display_name(name, out);
      else
        write_text(name.first, name.last, out);
      copy_range(name.last, element.last, out, true);
    }
    else
    {
      append_range(email.last, element.last, out);
    }
    return;
  }

  if(to_ascii)
  {
    copy_range(running, name.first, out, true);
    write_display_name(name, out);
    copy_range(name.last, email.first, out, true);
  }
  else
  {
    append_range(running, email.first, out);
  }
  write_address(email, out, to_ascii);
  copy_range(email.last, element.last, out, to_ascii);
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
  // The domain follows the last "@": a quoted local part may hold others.
  char const* at = nullptr;
  for(char const* p = last; p > first && !at; --p)
  {
    if(p[-1] == '@')
      at = p - 1;
  }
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
  std::string_view const name(first, last - first);
  if(has_8bit(first, last))
  {
    encode_phrase(name, out);
    return;
  }
  std::string const quoted = header::quote_string(name, header::display_name_characters);
  // A folded line holds its blank and 997 octets: a longer word fits no line,
  // and cut, it would read with a blank inside; and text a reader would take
  // for an encoded word reads back decoded. Encoded words carry both as typed
  // (all of the name, since they may not stand inside quotes).
  if(longest_word(quoted) > longest_folded_word || find_encoded_word(name.data(), name.data() + name.size()).end)
    encode_single_words(name, out, 0);
  else
    out += quoted;
}

std::string header_domains_conversion(std::string_view value, bool to_ascii)
{
  std::string out;
  out.reserve(value.size());
  char const* const begin = value.data();
  char const* const end = begin + value.size();
  char const* running = begin;
  header::for_each_address(begin, end, [&](header::match_t const& element, header::name_and_email_t const& parts) {
    write_element(running, element, parts, out, to_ascii);
    running = element.last;
  });
  // What the splitter could not take as an element is text like any other.
  copy_range(running, end, out, to_ascii);
  return out;
}

std::string email_address_to_ascii(std::string_view address)
{
  std::string converted;
  encode_email_address(address.data(), address.data() + address.size(), converted, true);
  std::string_view const local = address.substr(0, address.rfind('@'));
  if(has_8bit(local.data(), local.data() + local.size()))
    return no_header_value;
  // A domain the conversion refused comes back as it was; sent like that it
  // would put 8-bit bytes into a command of a server that takes none.
  if(has_8bit(converted.data(), converted.data() + converted.size()))
    return no_header_value;
  return converted;
}

} // namespace idn
