/*
 * Turns decoded bytes into their transfer form and appends the result to a vector or a string. The
 * public overloads share templates that use nothing of the output but insert and push_back.
 * encode_into picks the encoder by exact, case-sensitive name and leaves the output untouched for
 * a null or empty range. The size functions work by arithmetic on the byte count and encode
 * nothing.
 */
#include "transfer_encode.h"
#include "header_scan.h"

#include "body_part.h"
#include "transfer_codecs.h"

#include <foundation/no_header_value.h>

#include <cstdio>
#include <string_view>

namespace {

// A multiple of four, so a break never splits a base64 group; a full line carries 57 input bytes.
constexpr std::size_t base64_line_length = 76;
// One byte adds at most 3 columns, so a line still below 73 reaches 75 at most, which leaves room
// for the "=" of the soft break as character 76.
constexpr std::size_t quoted_printable_break_column = 73;

template <typename Out>
void append(Out& out, std::string_view text)
{
  out.insert(out.end(), text.begin(), text.end());
}

template <typename Out>
void append_escaped(Out& out, unsigned char byte)
{
  static constexpr char digits[] = "0123456789ABCDEF";
  char const escaped[] = { '=', digits[byte >> 4], digits[byte & 0x0F] };
  out.insert(out.end(), escaped, escaped + 3);
}

using header::scan::is_blank;

template <typename Out>
void encode_quoted_printable_into(char const* first, char const* last, Out& out)
{
  std::size_t column = 0;
  // The last byte written as itself; 'a' stands for "not a blank", which also fits an escape, so
  // no soft break is needed after one.
  char previous = 'a';
  for(char const* p = first; p != last; ++p)
  {
    unsigned char const byte = *p;
    if(byte == '\n')
    {
      if(is_blank(previous))
        append(out, "=\n");
      out.push_back('\n');
      column = 0;
      previous = '\n';
      continue;
    }

    // Column 0 also follows a soft break, so this guards output lines, not just source lines. Five
    // bytes become seven columns; p moves by 4 here and by 1 in the loop.
    if(column == 0 && last - p >= 5 && std::string_view(p, 5) == "From ")
    {
      append(out, "=46rom ");
      column = 7;
      previous = ' ';
      p += 4;
      continue;
    }

    // A blank that ends the body would end its last line, where transports
    // and decoders drop it: it is escaped.
    bool const final_blank = p + 1 == last && is_blank(static_cast<char>(byte));
    if(byte > 0x7E || byte == '=' || (byte < 0x20 && byte != '\t') || (byte == '.' && column == 0) || final_blank)
    {
      append_escaped(out, byte);
      column += 3;
      previous = 'a';
    }
    else
    {
      out.push_back(static_cast<char>(byte));
      column += 1;
      previous = static_cast<char>(byte);
    }

    if(column >= quoted_printable_break_column)
    {
      append(out, "=\n");
      column = 0;
      // If a newline comes next, the blank before it is already covered by this break and no
      // second one is written.
      previous = '\n';
    }
  }
}

template <typename Out>
void encode_base64_lines(char const* first, char const* last, Out& out)
{
  std::string encoded;
  encode_base64(first, last, encoded);
  for(std::size_t at = 0; at < encoded.size(); at += base64_line_length)
  {
    std::string_view const line = std::string_view(encoded).substr(at, base64_line_length);
    append(out, line);
    // 58 bytes give 80 characters: 76, a line feed, then 4 with no line feed after them.
    if(line.size() == base64_line_length)
      out.push_back('\n');
  }
}

template <typename Out>
void encode_into(char const* first, char const* last, Out& out, std::string const& encoding)
{
  if(!first || first == last)
    return;
  if(encoding == "quoted-printable")
    encode_quoted_printable_into(first, last, out);
  else if(encoding == "base64")
    encode_base64_lines(first, last, out);
  else if(encoding == "7bit" || encoding == "8bit")
    out.insert(out.end(), first, last);
}

} // namespace

void encode_transfer_encoding(char const* first, char const* last, std::vector<char>& out, std::string const& encoding)
{
  encode_into(first, last, out, encoding);
}

void encode_transfer_encoding(char const* first, char const* last, std::string& out, std::string const& encoding)
{
  encode_into(first, last, out, encoding);
}

void encode_quoted_printable(char const* first, char const* last, std::vector<char>& out)
{
  encode_quoted_printable_into(first, last, out);
}

void encode_quoted_printable(char const* first, char const* last, std::string& out)
{
  encode_quoted_printable_into(first, last, out);
}

std::size_t encoded_size_for_size(std::string const& encoding, std::size_t size)
{
  if(encoding == "base64")
  {
    if(size == 0)
      return 0;
    // 100 bytes make 34 groups, so 136 characters; with one full line the result is 136 + 2 + 2 =
    // 140.
    std::size_t const encoded = 4 * ((size + 2) / 3);
    return encoded + 2 * (encoded / base64_line_length) + 2;
  }
  if(encoding == "7bit" || encoding == "8bit")
    return size;
  return 0;
}

std::size_t body_part_t::encoded_size() const
{
  std::string const encoding = get_header_lowercased("content-transfer-encoding", "7bit");
  if(encoding != "quoted-printable" && encoding != "base64" && encoding != "7bit" && encoding != "8bit")
    std::fprintf(stderr, "Warning: Unexpectedly asked for unknown encoded size of attachment.\n");

  std::size_t size = 0;
  if(is_decoded)
    size = decoded_body.size();
  else if(body_begin && body_end)
    size = body_end - body_begin;
  // encoded_size_for_size would answer 0 for quoted-printable, so the unencoded byte count stands
  // in; an unknown encoding does give 0 after the warning.
  return encoding == "quoted-printable" ? size : encoded_size_for_size(encoding, size);
}
