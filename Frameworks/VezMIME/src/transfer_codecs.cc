/*
 * Supplies the non-template half of the transfer codecs: the diagnostics of the quoted-printable
 * decoder and the uuencode decoder. The templates in the header turn their iterators into byte
 * pointers and call in here. Nothing is shared between calls; results leave through the collector,
 * the output string or the return value.
 */
#include "transfer_codecs.h"

#include <VezMIME/charset.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace transfer_detail {

namespace {

// One line of hex per kept offset, clamped to the body: offset 4 of 100 bytes shows bytes 0 to 13.
std::string windows_text(byte_t const* first, byte_t const* last, positions_t const& positions)
{
  std::size_t const length = last - first;
  std::string result;
  for(std::size_t offset : positions.kept)
  {
    if(!result.empty())
      result += '\n';
    std::size_t const from = offset > 10 ? offset - 10 : 0;
    std::size_t const to = std::min(length, offset + 10);
    hex_print(first + from, first + to, std::back_inserter(result));
  }
  return result;
}

bool is_uuencode_char(byte_t ch) { return ch >= 0x20 && ch <= 0x60; }
// The mask makes both space and "`" (0x60) stand for zero.
byte_t uuencode_value(byte_t ch)  { return (ch - 0x20) & 0x3F; }

bool starts_with(byte_t const* first, byte_t const* last, std::string_view prefix)
{
  return static_cast<std::size_t>(last - first) >= prefix.size() && std::equal(prefix.begin(), prefix.end(), first);
}

} // namespace

// The count covers every position, the context only those kept, so it may show fewer windows than
// the number reported.
void report_quoted_printable(vez::error::handler_t& collector, byte_t const* first, byte_t const* last,
  positions_t const& linefeeds, positions_t const& illegal_equals)
{
  if(linefeeds.count != 0)
  {
    collector.push_back({
      { "description", text::format("Quoted-printable binary body part contains %zu unencoded linefeed(s) (LF). CR characters have been inserted.", linefeeds.count) },
      { "context", windows_text(first, last, linefeeds) },
    });
  }
  if(illegal_equals.count != 0)
  {
    collector.push_back({
      { "description", text::format("Quoted-printable text contains %zu illegal use(s) of '='. They have been passed through.", illegal_equals.count) },
      { "context", windows_text(first, last, illegal_equals) },
    });
  }
}

bool decode_uuencode(byte_t const* first, byte_t const* last, std::string& decoded)
{
  std::size_t errors = 0, values_count = 0;
  std::string values;
  for(byte_t const* line = first; line != last; )
  {
    byte_t const* eol = std::find(line, last, '\n');
    byte_t const* const next = eol == last ? last : eol + 1;
    bool const empty = line == eol;

    if(eol - line == 3 && starts_with(line, eol, "end"))
      break;
    // No data line is lost here: "b" lies above 0x60, so it cannot be a length character.
    if(!empty && !starts_with(line, eol, "begin"))
    {
      values.clear();
      for(byte_t const* p = line + 1; p != eol; ++p)
      {
        if(is_uuencode_char(*p))
          values += static_cast<char>(uuencode_value(*p));
        else
          ++errors;
      }
      values_count += values.size();

      // The line's length character tells how many of the decoded bytes are
      // data; the rest only fill the last group of four characters and would
      // add zero bytes to the end of the file.
      std::size_t const before = decoded.size();
      // Regrouped line by line, so leftover bits never shift the next line.
      reinterpret_base<6, 8>(values.begin(), values.end(), decoded, false);
      // "M" gives 45, the yield of 60 characters. The minimum keeps a short line from being
      // extended with zeros.
      if(is_uuencode_char(*line))
        decoded.resize(std::min(decoded.size(), before + uuencode_value(*line)));
    }
    line = next;
  }

  // With 60 valid characters, 15 errors pass and 16 fail. Empty input succeeds with no output.
  if(4 * errors > values_count)
  {
    std::fputs("Warning: Giving up on decoding uunencoded text. Too many errors.\n", stderr);
    decoded.clear();
    return false;
  }
  return true;
}

} // namespace transfer_detail
