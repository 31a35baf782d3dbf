#pragma once
// The content transfer encodings of MIME and their relatives: a tolerant
// quoted-printable decoder, a uuencode decoder, the regrouping of bits between
// 8-bit bytes and 6-bit units, and a base64 encoder.
//
// Every function takes a contiguous byte range (raw pointers or string
// iterators) and an output whose elements are bytes (a string or a byte
// vector). Output is only ever appended to. None of them fails: damaged input
// is passed through and, where a collector is given, reported there.
#include <VezMIME/error_handler.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace transfer_detail {

using byte_t = unsigned char;

template <typename It>
byte_t const* bytes_of(It it)
{
  static_assert(sizeof(*std::to_address(it)) == 1, "transfer codecs work on bytes");
  return reinterpret_cast<byte_t const*>(std::to_address(it));
}

// The end of a range as a byte pointer, without dereferencing the end iterator.
template <typename It>
byte_t const* end_of(It first, It last)
{
  return bytes_of(first) + (last - first);
}

template <typename Out>
void append(Out& out, byte_t const* first, byte_t const* last)
{
  using value_t = typename Out::value_type;
  static_assert(sizeof(value_t) == 1, "transfer codecs write bytes");
  out.insert(out.end(), reinterpret_cast<value_t const*>(first), reinterpret_cast<value_t const*>(last));
}

template <typename Out>
void append(Out& out, byte_t byte)
{
  using value_t = typename Out::value_type;
  out.push_back(static_cast<value_t>(byte));
}

inline int hex_value(byte_t ch)
{
  if(ch >= '0' && ch <= '9')
    return ch - '0';
  if(ch >= 'A' && ch <= 'F')
    return ch - 'A' + 10;
  if(ch >= 'a' && ch <= 'f')
    return ch - 'a' + 10;
  return -1;
}

inline bool is_blank(byte_t ch) { return ch == ' ' || ch == '\t'; }

// Positions that a diagnostic shows a window of. Every position is counted,
// but only the first `kept_limit` are kept: a hostile body made of nothing but
// line feeds or "=" signs would otherwise make the diagnostic many times larger
// than the body itself.
struct positions_t {
  static constexpr std::size_t kept_limit = 100;

  std::size_t count = 0;
  std::vector<std::size_t> kept;

  void note(std::size_t offset)
  {
    ++count;
    if(kept.size() < kept_limit)
      kept.push_back(offset);
  }
};

void report_quoted_printable(vez::error::handler_t& collector, byte_t const* first, byte_t const* last,
  positions_t const& linefeeds, positions_t const& illegal_equals);

// Prints the warning and returns false when too many bytes were invalid;
// otherwise appends the decoded bytes to `decoded` and returns true.
bool decode_uuencode(byte_t const* first, byte_t const* last, std::string& decoded);

} // namespace transfer_detail

// Decodes quoted-printable text. Lines end in LF or CR LF. An "=" that is neither
// followed by two hexadecimal digits nor a soft line break is passed through
// and reported. With `binary_part`, every bare LF is written as CR LF and reported,
// because a binary part should not have held unencoded line feeds.
template <typename It, typename Out>
Out& decode_quoted_printable(It first, It last, Out& out, vez::error::handler_t* collector = nullptr, bool binary_part = false)
{
  using namespace transfer_detail;
  byte_t const* const begin = bytes_of(first);
  byte_t const* const end = end_of(first, last);
  positions_t linefeeds, illegal_equals;

  byte_t const* p = begin;
  while(p != end)
  {
    byte_t const* run = p;
    while(p != end && *p != '=' && !(binary_part && *p == '\n'))
      ++p;
    append(out, run, p);
    if(p == end)
      break;

    if(*p == '\n')
    {
      // A CR LF pair is already a proper line end.
      if(p == begin || p[-1] != '\r')
      {
        if(collector)
          linefeeds.note(p - begin);
        append(out, '\r');
      }
      append(out, '\n');
      ++p;
      continue;
    }

    if(end - p >= 3 && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0)
    {
      append(out, static_cast<byte_t>(hex_value(p[1]) << 4 | hex_value(p[2])));
      p += 3;
      continue;
    }

    byte_t const* next = p + 1;
    while(next != end && is_blank(*next))
      ++next;
    if(next == end)
      break;
    if(*next == '\n')
    {
      p = next + 1;
      continue;
    }
    if(*next == '\r' && (next + 1 == end || next[1] == '\n'))
    {
      p = next + 1 == end ? end : next + 2;
      continue;
    }

    if(collector)
      illegal_equals.note(p - begin);
    append(out, '=');
    ++p;
  }

  if(collector)
    report_quoted_printable(*collector, begin, end, linefeeds, illegal_equals);
  return out;
}

// Decodes the data lines of a uuencoded text. When too many bytes are not
// uuencode characters, the text is most likely not uuencoded at all: a warning
// goes to standard error and the input is handed on unchanged.
template <typename It, typename Out>
void decode_uuencoded_text(It first, It last, Out& out)
{
  using namespace transfer_detail;
  byte_t const* const begin = bytes_of(first);
  byte_t const* const end = end_of(first, last);
  std::string decoded;
  if(decode_uuencode(begin, end, decoded))
    append(out, reinterpret_cast<byte_t const*>(decoded.data()), reinterpret_cast<byte_t const*>(decoded.data() + decoded.size()));
  else
    append(out, begin, end);
}

// Regroups units of `From` bits into units of `To` bits, most significant bit
// first (6 to 8 decodes base64 and uuencode values, 8 to 6 encodes). Bits left
// over at the end are written left-aligned in one more unit when `pad` is set,
// and dropped otherwise.
template <int From, int To, typename It, typename Out>
Out& reinterpret_base(It first, It last, Out& out, bool pad = false)
{
  static_assert((From == 6 && To == 8) || (From == 8 && To == 6), "only 6 and 8 bit units are regrouped");
  using namespace transfer_detail;
  constexpr std::uint32_t from_mask = (1u << From) - 1;
  constexpr std::uint32_t to_mask = (1u << To) - 1;

  std::uint32_t bits = 0;
  int waiting = 0;
  for(byte_t const* p = bytes_of(first), *end = end_of(first, last); p != end; ++p)
  {
    bits = (bits << From) | (*p & from_mask);
    waiting += From;
    while(waiting >= To)
    {
      waiting -= To;
      append(out, static_cast<byte_t>((bits >> waiting) & to_mask));
    }
    bits &= (1u << waiting) - 1;
  }
  if(waiting > 0 && pad)
    append(out, static_cast<byte_t>((bits << (To - waiting)) & to_mask));
  return out;
}

// Base64 with the standard alphabet and "=" padding, as one line: callers that
// need lines of limited length cut the result themselves.
template <typename It, typename Out>
Out& encode_base64(It first, It last, Out& out)
{
  using namespace transfer_detail;
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  byte_t const* const begin = bytes_of(first);
  byte_t const* const end = end_of(first, last);

  std::string values;
  values.reserve((end - begin + 2) / 3 * 4);
  reinterpret_base<8, 6>(begin, end, values, true);
  for(char& value : values)
    value = alphabet[static_cast<byte_t>(value) & 0x3F];
  switch((end - begin) % 3)
  {
    case 1: values += "=="; break;
    case 2: values += "=";  break;
  }
  append(out, reinterpret_cast<byte_t const*>(values.data()), reinterpret_cast<byte_t const*>(values.data() + values.size()));
  return out;
}
