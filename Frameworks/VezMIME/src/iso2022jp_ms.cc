/*
 * Decodes a 7-bit, escape-switched Japanese encoding to UTF-8 by rewriting each character into the
 * bytes of CP932 or EUC-JP and letting a converter for that charset do the table work. The
 * selected set and the shift state live in the object, so text may arrive in pieces, and reset
 * must come before an unrelated text. On any result but done, the input pointer stays at the first
 * byte not yet converted.
 */
#include "iso2022jp_ms.h"

#include <cerrno>
#include <string_view>

namespace vez::charset {
namespace {

enum class set_t { ascii, katakana, jis0208, jis0212 };

struct designation_t {
  std::string_view sequence; // the bytes after ESC
  set_t set;
};

// JIS X 0201 Roman is read as ASCII, as the vendor conversion does.
constexpr designation_t designations[] = {
  { "(B", set_t::ascii },
  { "(J", set_t::ascii },
  { "(I", set_t::katakana },
  { "$@", set_t::jis0208 },
  { "$B", set_t::jis0208 },
  { "$(D", set_t::jis0212 },
};

enum class escape_t { known, truncated, unknown };

// Sets length and set only for a known sequence. Input that ends inside a possible one, such as
// ESC $ or ESC $ (, is truncated rather than unknown, so the caller can retry with more bytes.
escape_t parse_escape(char const* esc, char const* end, std::size_t& length, set_t& set)
{
  std::string_view const rest(esc + 1, end - esc - 1);
  bool prefix_of_known = false;
  for(auto const& designation : designations)
  {
    if(rest.starts_with(designation.sequence))
    {
      length = 1 + designation.sequence.size();
      set = designation.set;
      return escape_t::known;
    }
    if(rest.size() < designation.sequence.size() && designation.sequence.starts_with(rest))
      prefix_of_known = true;
  }
  return prefix_of_known ? escape_t::truncated : escape_t::unknown;
}

// Row and cell of JIS X 0208 (0x21 to 0x7E each) to the two Shift_JIS bytes.
void jis_to_sjis(unsigned char j1, unsigned char j2, unsigned char out[2])
{
  // Two JIS rows share one lead byte; odd rows take the lower trail bytes, skipping 0x7F, and even
  // rows the upper. Row 0x30, cell 0x21 gives 0x18 + 0x70 = 0x88 and 0x21 + 0x7E = 0x9F.
  out[0] = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
  out[1] = j2 + ((j1 & 1) ? (j2 < 0x60 ? 0x1F : 0x20) : 0x7E);
}

class iso2022jp_ms_t final : public converter_t {
public:
  iso2022jp_ms_t(std::unique_ptr<converter_t> cp932, std::unique_ptr<converter_t> eucjp)
    : _cp932(std::move(cp932)), _eucjp(std::move(eucjp)) {}

  result_t convert(char const*& in, char const* in_end, char*& out, char* out_end) override
  {
    while(in != in_end)
    {
      // Room is checked before any input is taken. decode_via reports every failure alike, so
      // without this margin a full buffer inside it would pass for invalid input.
      if(out_end - out < 16)
        return fail(result_t::output_full, E2BIG);

      unsigned char const c = *in;
      if(c == 0x1B)
      {
        std::size_t length = 0;
        set_t set = set_t::ascii;
        switch(parse_escape(in, in_end, length, set))
        {
          case escape_t::known:     _g0 = set; in += length; continue;
          case escape_t::truncated: return fail(result_t::incomplete, EINVAL);
          case escape_t::unknown:   return invalid(1);
        }
      }
      if(c == 0x0E || c == 0x0F) // SO / SI: half-width katakana on and off
      {
        _shifted = c == 0x0E;
        ++in;
        continue;
      }
      if(c >= 0x80)
        return invalid(1);

      // Shift-out overrides the escape-selected set without changing it, so shift-in returns to
      // that set, including one selected in between.
      set_t const set = _shifted ? set_t::katakana : _g0;
      if(c < 0x21 || c == 0x7F || set == set_t::ascii)
      {
        *out++ = c;
        ++in;
        continue;
      }

      if(set == set_t::katakana)
      {
        // Moves 0x21 to 0x5F up to the single-byte katakana of CP932, 0xA1 to 0xDF: 0x31 becomes
        // 0xB1.
        unsigned char const byte = c + 0x80;
        if(c > 0x5F || !decode_via(*_cp932, &byte, 1, out, out_end))
          return invalid(1);
        ++in;
        continue;
      }

      if(in_end - in < 2)
        return fail(result_t::incomplete, EINVAL);
      unsigned char const c2 = in[1];
      // Only the first byte is reported as invalid, since the second may be an ESC or a line break
      // that has to be read in its own right.
      if(c2 < 0x21 || c2 > 0x7E)
        return invalid(1);

      bool decoded;
      if(set == set_t::jis0208)
      {
        unsigned char bytes[2];
        jis_to_sjis(c, c2, bytes);
        decoded = decode_via(*_cp932, bytes, 2, out, out_end);
      }
      else
      {
        unsigned char const bytes[3] = { 0x8F, static_cast<unsigned char>(c | 0x80), static_cast<unsigned char>(c2 | 0x80) };
        decoded = decode_via(*_eucjp, bytes, 3, out, out_end);
      }
      if(!decoded)
        return invalid(2);
      in += 2;
    }
    return result_t::done;
  }

  void reset() override
  {
    _g0 = set_t::ascii;
    _shifted = false;
  }

  std::size_t invalid_length() const override { return _invalid_length; }

private:
  result_t fail(result_t result, int error)
  {
    _errno = error;
    return result;
  }

  result_t invalid(std::size_t length)
  {
    _invalid_length = length;
    return fail(result_t::invalid, EILSEQ);
  }

  static bool decode_via(converter_t& converter, unsigned char const* bytes, std::size_t length, char*& out, char* out_end)
  {
    char const* p = reinterpret_cast<char const*>(bytes);
    char* o = out;
    // Works on a copy of the output pointer, so a failure leaves out where it was. No output
    // counts as failure too, and the reset keeps leftover state from reaching the next character.
    if(converter.convert(p, p + length, o, out_end) != result_t::done || o == out)
    {
      converter.reset();
      return false;
    }
    out = o;
    return true;
  }

  std::unique_ptr<converter_t> _cp932;
  std::unique_ptr<converter_t> _eucjp;
  set_t _g0 = set_t::ascii;
  bool _shifted = false;
  std::size_t _invalid_length = 1;
};

} // namespace

std::unique_ptr<converter_t> make_iso2022jp_ms_decoder()
{
  auto cp932 = open("UTF-8", "CP932");
  auto eucjp = open("UTF-8", "EUC-JP");
  // Both converters are required here because convert uses them without a null check.
  if(!cp932 || !eucjp)
    return nullptr;
  return std::make_unique<iso2022jp_ms_t>(std::move(cp932), std::move(eucjp));
}

} // namespace vez::charset
