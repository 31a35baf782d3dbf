#include "modified_utf7.h"

#include <VezMIME/charset.h>
#include <VezMIME/error_handler.h>
#include <foundation/utf8_strict.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace ks {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

constexpr std::array<std::int8_t, 256> make_values()
{
  std::array<std::int8_t, 256> values{};
  for(auto& value : values)
    value = -1;
  for(int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr std::array<std::int8_t, 256> alphabet_values = make_values();

bool is_printable(char c)
{
  return c >= 0x20 && c <= 0x7E;
}

// UTF-8 to UTF-16BE. A CESU-8 surrogate pair (both halves encoded apart) is
// first written as the one character it stands for; the conversion stops at
// anything else it cannot read.
void utf8_to_utf16be(char const* first, char const* last, std::string& out, vez::error::handler_t& collector)
{
  std::string repaired;
  std::back_insert_iterator<std::string> repaired_sink(repaired);
  for(char const* p = first; p != last;)
  {
    if(static_cast<unsigned char>(*p) == 0xED && handle_surrogate_pair(p, last, repaired_sink, &collector))
      p += 6;
    else
      repaired += *p++;
  }
  std::back_insert_iterator<std::string> sink(out);
  convert(repaired.data(), repaired.data() + repaired.size(), sink, "UTF-8", "UTF-16BE", nullptr, &collector);
}

// Decodes the modified-base64 text of one shift sequence into UTF-8; false
// when a byte is outside the alphabet or the bytes are not UTF-16BE.
bool decode_shift_sequence(char const* first, char const* last, std::string& out)
{
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for(char const* p = first; p != last; ++p)
  {
    std::int8_t const value = alphabet_values[static_cast<unsigned char>(*p)];
    if(value < 0)
      return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if(count >= 8)
    {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if(bytes.empty())
    return true;
  // Big-endian by definition: a name starting with U+FEFF or U+FFFE must not
  // be read as a byte-order mark that switches the byte order.
  vez::error::handler_t collector;
  std::back_insert_iterator<std::string> sink(out);
  char const* const stop = convert(bytes.data(), bytes.data() + bytes.size(), sink, "UTF-16BE", "UTF-8", nullptr, &collector);
  return stop == bytes.data() + bytes.size() && collector.empty();
}

} // namespace

void encode_modified_base_64(char const* first, char const* last, std::string& out)
{
  vez::error::handler_t collector;
  std::string utf16;
  utf8_to_utf16be(first, last, utf16, collector);
  if(!collector.empty())
    collector.dump();

  std::uint32_t bits = 0;
  int count = 0;
  for(char const c : utf16)
  {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while(count >= 6)
    {
      count -= 6;
      out += alphabet[(bits >> count) & 0x3F];
    }
  }
  if(count > 0)
    out += alphabet[(bits << (6 - count)) & 0x3F];
}

std::string encode_modified_utf_7(std::string const& text)
{
  std::string out;
  char const* p = text.data();
  char const* const end = p + text.size();
  while(p != end)
  {
    if(*p == '&')
    {
      out += "&-";
      ++p;
    }
    else if(is_printable(*p))
      out += *p++;
    else
    {
      char const* run_end = p;
      while(run_end != end && !is_printable(*run_end))
        ++run_end;
      out += '&';
      encode_modified_base_64(p, run_end, out);
      out += '-';
      p = run_end;
    }
  }
  return out;
}

std::string decode_modified_utf_7(std::string const& text)
{
  std::string out;
  char const* p = text.data();
  char const* const end = p + text.size();
  bool malformed = false;
  while(p != end && !malformed)
  {
    char const* const shift = std::find(p, end, '&');
    out.append(p, shift);
    if(shift == end)
      break;
    char const* const close = std::find(shift + 1, end, '-');
    if(close == end)
      malformed = true;
    else if(close == shift + 1)
      out += '&';
    else
      malformed = !decode_shift_sequence(shift + 1, close, out);
    p = close == end ? end : close + 1;
  }
  if(malformed)
    out = text;

  if(!utf8::is_well_formed(out))
  {
    // Raw 8-bit names from servers that ignore the encoding. Only the
    // shortest forms pass as UTF-8: an overlong form or an encoded surrogate
    // would reach the store as a name that every strict reader of it (the
    // interface among them) sees differently.
    std::string converted;
    convert_to_utf8(out.begin(), out.end(), std::back_inserter(converted), "", [] { return std::string("iso-8859-1"); });
    out = std::move(converted);
  }
  return out;
}

bool is_level_kept_as_sent(std::string const& level)
{
  std::string_view const mark = level_kept_as_sent;
  return level.size() >= mark.size() && level.compare(level.size() - mark.size(), mark.size(), mark) == 0;
}

std::string level_from_server(std::string const& sent)
{
  std::string decoded = decode_modified_utf_7(sent);
  if(encode_modified_utf_7(decoded) == sent && !is_level_kept_as_sent(decoded))
    return decoded;
  if(!utf8::is_well_formed(sent))
    return sent;
  return sent + level_kept_as_sent;
}

std::string level_for_server(std::string const& level)
{
  if(!utf8::is_well_formed(level))
    return level;
  if(is_level_kept_as_sent(level))
    return level.substr(0, level.size() - std::string_view(level_kept_as_sent).size());
  return encode_modified_utf_7(level);
}

} // namespace ks
