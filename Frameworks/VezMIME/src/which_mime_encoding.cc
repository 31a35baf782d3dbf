/*
 * Picks a transfer encoding by counting, in one pass, what transport could damage: long lines,
 * control bytes, trailing blanks and 8-bit bytes. The overload that takes a MIME type settles some
 * types without that analysis and passes the rest on, with the 8-bit option set from a user
 * default. Results refer to the constants below, so they stay valid after the call.
 */
#include "which_mime_encoding.h"

#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstddef>

namespace {

std::string const seven_bit = "7bit";
std::string const eight_bit = "8bit";
std::string const quoted_printable = "quoted-printable";
std::string const base64 = "base64";

constexpr std::size_t long_line_length = 80;
// A line end at this offset or beyond may end the scan.
constexpr std::size_t scan_limit = 1001;

// "-- " alone on a line, optionally after one run of quote marks and a space
// (">> -- "): the line matches ^(?:>+ )?-- $.
bool is_signature_line(unsigned char const* line, unsigned char const* eol)
{
  // Exactly three bytes must remain after the optional quote prefix, so "> > -- " does not match:
  // five are left after its first "> ".
  unsigned char const* p = line;
  if(p != eol && *p == '>')
  {
    while(p != eol && *p == '>')
      ++p;
    if(p == eol || *p != ' ')
      return false;
    ++p;
  }
  return eol - p == 3 && p[0] == '-' && p[1] == '-' && p[2] == ' ';
}

bool is_protected(unsigned char ch)
{
  // Tab and line feed are left out, but a carriage return counts, so the scan never finds CRLF
  // text fit for 7bit or 8bit.
  return ch <= 0x08 || (ch >= 0x0B && ch <= 0x1F) || ch == 0x7F;
}

bool never_allow_8bit()
{
  static bool const value = vez::defaults::get_bool("KsNeverAllow8Bit");
  return value;
}

} // namespace

std::string const& which_mime_encoding(char const* first_char, char const* last_char, unsigned options)
{
  // Plain char may be signed, which would make bytes from 0x80 up negative in the comparisons.
  auto const* const first = reinterpret_cast<unsigned char const*>(first_char);
  auto const* const last = reinterpret_cast<unsigned char const*>(last_char);
  bool const check_blanks = !(options & encoding_options::allow_trailing_whitespace);
  bool const check_signature = check_blanks && (options & encoding_options::allow_sig_line);

  std::size_t long_lines = 0, protected_bytes = 0, eight_bit_bytes = 0, blank_run = 0, line_length = 0;
  std::size_t length = last - first;
  unsigned char const* line = first;

  for(unsigned char const* p = first; p != last; ++p)
  {
    unsigned char const ch = *p;
    if(ch == '\n')
    {
      // Only blanks still pending at the line end count, each as one byte: "a b  " adds 2, since
      // "b" reset the run.
      if(blank_run != 0 && check_blanks && !(check_signature && is_signature_line(line, p)))
        protected_bytes += blank_run;
      if(line_length >= long_line_length)
        ++long_lines;
      blank_run = line_length = 0;
      line = p + 1;

      // Allowed or not, 8-bit bytes alone never end the scan early.
      std::size_t const offset = p - first;
      if(offset >= scan_limit && (long_lines != 0 || protected_bytes != 0))
      {
        length = offset;
        break;
      }
      continue;
    }

    if(ch == ' ' || ch == '\t')
    {
      ++blank_run;
      continue;
    }
    if(is_protected(ch))
      ++protected_bytes;
    else if(ch >= 0x80)
      ++eight_bit_bytes;
    ++line_length;
    blank_run = 0;
  }
  // `line_length` is 0 after a final line end, so this only sees a last line
  // without one (and nothing when the scan stopped early).
  if(line_length >= long_line_length)
    ++long_lines;

  bool const allow_8bit = options & encoding_options::allow_8bit;
  if(long_lines != 0 || protected_bytes != 0 || (eight_bit_bytes != 0 && !allow_8bit))
  {
    // Allowed 8-bit bytes count here too, as they must be encoded once an encoding is needed. The
    // test for fewer than 4 also keeps a text with only long lines from dividing by zero. With 4
    // such bytes, a length of 32 gives 8.0 and base64, 33 gives 8.25 and quoted-printable.
    std::size_t const n = protected_bytes + eight_bit_bytes;
    if(n < 4 || static_cast<double>(length) / static_cast<double>(n) > 8.0)
      return quoted_printable;
    return base64;
  }
  return eight_bit_bytes != 0 ? eight_bit : seven_bit;
}

std::string const& which_mime_encoding(char const* first, char const* last,
  std::string const& type, std::string const& subtype, unsigned options)
{
  if(type == "image" || type == "audio" || type == "video")
    return base64;
  if(type == "application" && subtype != "pgp-signature" && subtype != "pgp-encrypted")
    return base64;
  // Neither the options nor the user default matter here; one byte from 0x80 up makes it 8bit.
  if(type == "message")
    return std::any_of(first, last, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }) ? eight_bit : seven_bit;

  // The user default replaces the caller's 8-bit choice in both directions; the other options pass
  // through unchanged.
  if(never_allow_8bit())
    options &= ~encoding_options::allow_8bit;
  else
    options |= encoding_options::allow_8bit;
  return which_mime_encoding(first, last, options);
}
