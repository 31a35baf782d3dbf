/*
 * Converts between UTF-8 bytes and UTF-16 text; to_s writes nil as the missing-value marker and
 * to_ns turns the marker back into nil. The string_t constructor from bytes falls back to ISO
 * 8859-1 and so yields an object for malformed input, while to_ns may refuse: it decodes the text
 * as it stands, then once more after shortest_form has rewritten it.
 */
#include "platform_string.h"

#include "no_header_value.h"
#include "utf16.h"
#include "utf8.h"

#include <cstdio>

namespace cf {

string_t::string_t(std::string_view utf8)
{
  std::optional<std::u16string> decoded = utf16::from_utf8(utf8);
  if(!decoded)
  {
    // ISO 8859-1 accepts every byte, so the caller always gets an object.
    fputs("Warning: Failed conversion (the text is not valid UTF-8; read as ISO 8859-1).\n", stderr);
    decoded = utf16::from_latin1(utf8);
  }
  _object = std::make_shared<std::u16string const>(std::move(*decoded));
}

string_t::string_t(std::u16string utf16)
  : _object(std::make_shared<std::u16string const>(std::move(utf16)))
{
}

data_t::data_t(std::string_view bytes)
  : _object(std::make_shared<std::string const>(bytes))
{
}

std::string to_s(string_t const& string)
{
  return string.is_nil() ? std::string(no_header_value) : utf16::to_utf8(string.text(), 0);
}

std::string to_s(data_t const& data)
{
  return data.is_nil() ? std::string(no_header_value) : std::string(data.bytes());
}

} // namespace cf

namespace {

// Each sequence written again in its shortest form, when every lead byte is
// followed by all the continuation bytes it announces; no value otherwise.
std::optional<std::string> shortest_form(std::string_view text)
{
  std::string result;
  result.reserve(text.size());
  auto const end = text.end();
  for(utf8::iterator_t it(text.begin(), end); it.position() != end; ++it)
  {
    uint8_t const lead = static_cast<uint8_t>(*it.position());
    // A continuation byte cannot start a sequence.
    if(lead >= 0x80 && lead < 0xC0)
      return std::nullopt;
    size_t const announced = utf8::iterator_t<std::string_view::const_iterator>::sequence_length(lead);
    if(lead >= 0xFE || it.length() != announced)
      return std::nullopt;
    for(auto byte = it.position() + 1; byte != it.position() + it.length(); ++byte)
    {
      if((static_cast<uint8_t>(*byte) & 0xC0) != 0x80)
        return std::nullopt;
    }
    // Encoding the decoded value anew drops the overlong form: C1 81 decodes to 0x41 and comes out
    // as the single byte 41.
    result += utf8::to_s(*it);
  }
  return result;
}

} // namespace

std::optional<std::u16string> to_ns(std::string_view text)
{
  // Tested before decoding, so that a missing value becomes nil and not text.
  if(is_no_header_value(text))
    return std::nullopt;
  if(std::optional<std::u16string> decoded = utf16::from_utf8(text))
    return decoded;
  // shortest_form checks the byte structure but not whether the value is a valid code point, so
  // its result passes through from_utf8 again and may still give nil.
  if(std::optional<std::string> reencoded = shortest_form(text))
    return utf16::from_utf8(*reencoded);
  return std::nullopt;
}

std::string to_s(std::optional<std::u16string> const& string)
{
  return string ? to_s(std::u16string_view(*string)) : std::string(no_header_value);
}

std::string to_s(std::u16string const& string)
{
  return to_s(std::u16string_view(string));
}

std::string to_s(std::u16string_view string)
{
  return utf16::to_utf8(string, 0);
}

