#include "header_line.h"
#include "header_scan.h"

#include "encoded_words.h"
#include "header_parameters.h"
#include "header_block.h"
#include "header_quoting.h"
#include "idn.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

namespace {

// Built on first use (thread-safe), so no static initialiser depends on them.
std::set<std::string_view> const& capitalized_words()
{
  static std::set<std::string_view> const words = { "dsn", "id", "html", "mime", "mta" };
  return words;
}

// The rendering of RFCs as HTML on the IETF's site; the fragments name the
// section that defines each field.
constexpr char base_url[] = "https://datatracker.ietf.org/doc/html/";

std::map<std::string_view, std::string_view> const& rfc_headers()
{
  static std::map<std::string_view, std::string_view> const links = {
    { "action", "rfc3464#section-2.3.3" },
    { "arrival-date", "rfc3464#section-2.2.5" },
    { "diagnostic-code", "rfc3464#section-2.3.6" },
    { "dsn-gateway", "rfc3464#section-2.2.3" },
    { "final-log-id", "rfc3464#section-2.3.8" },
    { "final-recipient", "rfc3464#section-2.3.2" },
    { "last-attempt-date", "rfc3464#section-2.3.7" },
    { "original-envelope-id", "rfc3464#section-2.2.1" },
    { "original-recipient", "rfc3464#section-2.3.1" },
    { "received-from-mta", "rfc3464#section-2.2.4" },
    { "remote-mta", "rfc3464#section-2.3.5" },
    { "reporting-mta", "rfc3464#section-2.2.2" },
    { "status", "rfc3464#section-2.3.4" },
    { "will-retry-until", "rfc3464#section-2.3.9" },
  };
  return links;
}

bool has_8bit(std::string_view text)
{
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

using header::scan::is_blank;

std::string_view trim_blanks(std::string_view text)
{
  while(!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while(!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower)
{
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
    return text::ascii_lower(a) == b;
  });
}

// A percent-encoded value longer than this would not fit on a line of its
// own: the folding cuts such a line, a cut in an escape leaves a blank in
// it, and readers put another name together.
constexpr std::size_t longest_extended_value = 900;
// The sections of a value too long for one line.
constexpr std::size_t extended_section = 72;

// After the key: *=utf-8'' and the value, or for a long value the numbered
// sections of RFC 2231 (key*0*=utf-8''..., key*1*=...), cut between escapes.
void write_extended_value(std::string_view key, std::string const& encoded, std::string& out)
{
  if(encoded.size() <= longest_extended_value)
  {
    out += "*=utf-8''";
    out += encoded;
    return;
  }
  std::size_t section = 0;
  for(std::size_t begin = 0; begin < encoded.size(); ++section)
  {
    std::size_t end = std::min(begin + extended_section, encoded.size());
    if(end < encoded.size())
    {
      // An escape is "%" and two digits: never split one.
      if(encoded[end - 1] == '%')
        end -= 1;
      else if(encoded[end - 2] == '%')
        end -= 2;
    }
    if(section != 0)
    {
      out += "; ";
      out += key;
    }
    out += '*';
    out += std::to_string(section);
    out += section == 0 ? "*=utf-8''" : "*=";
    out.append(encoded, begin, end - begin);
    begin = end;
  }
}

void write_parameter(std::string_view parameter, bool is_content_type, std::string& out)
{
  std::size_t const equals = parameter.find('=');
  if(equals == std::string_view::npos)
    return;
  // Text the splitter took for the name up to a ";" belongs to parameters
  // without a value; like any parameter without "=", they are dropped.
  std::string_view key = parameter.substr(0, equals);
  if(std::size_t const semicolon = key.rfind(';'); semicolon != std::string_view::npos)
    key.remove_prefix(semicolon + 1);
  key = trim_blanks(key);
  if(key.empty())
    return;
  std::string const value = header::dequote_string(trim_blanks(parameter.substr(equals + 1)));

  // Control characters have no place in a quoted string (RFC 5322 keeps them
  // for reading old mail only); RFC 2231 carries them, as it carries 8-bit
  // text, and readers give the name back as it was.
  // Text a reader would take for an encoded word is decoded in quotes too
  // (names are sent that way); RFC 2231 is never read so.
  bool const extended_only = std::any_of(value.begin(), value.end(), [](char c) {
    unsigned char const byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  }) || find_encoded_word(value.data(), value.data() + value.size()).end;
  out += "; ";
  out += key;
  if(!has_8bit(value) && !extended_only)
  {
    out += '=';
    // A value is a token or a quoted string; an empty one can only be quoted.
    out += value.empty() ? std::string("\"\"") : header::quote_string(value, header::parameter_value_characters);
  }
  else if(is_content_type && equals_ignoring_case(key, "name") && !extended_only)
  {
    out += "=\"";
    encode_words(value, out);
    out += '"';
  }
  else
  {
    write_extended_value(key, header::percent_encoded_string(value), out);
  }
}

// The type or disposition word-wise, then each parameter on its own.
std::string encode_parameter_header(std::string const& value, bool is_content_type)
{
  std::string out;
  std::size_t const semicolon = std::min(value.find(';'), value.size());
  encode_single_words(std::string_view(value).substr(0, semicolon), out);

  char const* cursor = value.data() + semicolon;
  char const* const end = value.data() + value.size();
  while(cursor != end)
  {
    char const* const before = cursor;
    header::match_t const parameter = header::parameter_split_function(cursor, end);
    if(parameter.empty())
    {
      // A ";" followed by no "=" at all: parameters without values, dropped.
      // Anything else the splitter could not read (text after a quoted
      // value) is kept.
      std::string_view const rest = trim_blanks(std::string_view(before, end - before));
      if(!rest.empty() && rest.front() != ';')
      {
        out += ' ';
        encode_single_words(rest, out);
      }
      break;
    }
    write_parameter(parameter.view(), is_content_type, out);
  }
  return out;
}

// Line breaks with the blanks around them become one space, NUL bytes go:
// what is left is one line, whatever the caller handed in.
std::string one_line(std::string_view value)
{
  std::string out;
  out.reserve(value.size());
  bool in_break = false;
  for(char const c : value)
  {
    if(c == '\r' || c == '\n')
    {
      while(!out.empty() && is_blank(out.back()))
        out.pop_back();
      in_break = true;
    }
    else if(c == '\0' || (in_break && is_blank(c)))
    {
      continue;
    }
    else
    {
      if(in_break && !out.empty())
        out += ' ';
      in_break = false;
      out += c;
    }
  }
  return out;
}

bool is_one_line(std::string_view text)
{
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string encode_value(std::string const& name, std::string const& value)
{
  if(name == "subject")
  {
    std::string out;
    if(has_8bit(value) && vez::defaults::get_bool("KsEncodeFullSubjectLines"))
    {
      encode_words(value, out, 76);
      return out;
    }
    // A folded line holds its blank and 997 octets: a longer word fits no
    // line, and cut, it would read with a blank inside. Encoded words carry
    // it whole.
    encode_single_words(value, out, 997);
    return out;
  }
  if(is_name_address_header(name))
    return idn::header_domains_conversion(value, true);
  if(name == "content-type" || name == "content-disposition")
    return encode_parameter_header(value, name == "content-type");
  std::string out;
  encode_single_words(value, out);
  return out;
}

} // namespace

bool is_field_name(std::string_view name)
{
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F && c != ':'; });
}

std::optional<std::string> construct_header_line(std::string const& name, std::string const& value, bool encode)
{
  if(name.empty() || name.front() == '#')
  {
    std::fprintf(stderr, "Fatal: Unexpected header name (%s)\n", name.c_str());
    std::abort();
  }
  if(!is_field_name(name))
  {
    std::fprintf(stderr, "Error: Not writing a header line for an invalid header name (%s)\n", text::visible_controls(name).c_str());
    return std::nullopt;
  }
  std::string const single = is_one_line(value) ? value : one_line(value);
  std::string line = title_case_header_name(name) + ": " + (encode ? encode_value(name, single) : single);
  // The encoders only ever write what they were given or ASCII of their own;
  // this keeps the promise even if one of them is changed to break it.
  if(!is_one_line(line))
    line = one_line(line);
  return line;
}

std::string title_case_header_name(std::string const& name)
{
  std::string result;
  result.reserve(name.size());
  std::size_t start = 0;
  while(true)
  {
    std::size_t const dash = std::min(name.find('-', start), name.size());
    std::string piece = name.substr(start, dash - start);
    if(capitalized_words().count(piece))
      piece = text::ascii_uppercase(piece);
    else if(!piece.empty())
      piece[0] = text::ascii_upper(piece[0]);
    result += piece;
    if(dash == name.size())
      break;
    result += '-';
    start = dash + 1;
  }
  return result;
}

std::string url_for_header_name(std::string const& name)
{
  auto const it = rfc_headers().find(name);
  if(it == rfc_headers().end())
    return no_header_value;
  return std::string(base_url) + std::string(it->second);
}
