#include "which_mime_encoding.h"

#include <cstddef>

namespace {

constexpr std::size_t max_line_length = 79;
constexpr std::size_t scan_limit = 1000;

// "-- " alone on a line, optionally quoted as ">> -- ".
bool is_signature_separator(unsigned char const* line, unsigned char const* eol)
{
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

} // namespace

std::string which_mime_encoding(char const* first_char, char const* last_char, unsigned options)
{
  auto const* const first = reinterpret_cast<unsigned char const*>(first_char);
  auto const* const last = reinterpret_cast<unsigned char const*>(last_char);
  bool const allow_8bit = options & encoding_options::allow_8bit;

  std::size_t eight_bit = 0, control = 0, line_chars = 0, blank_run = 0;
  bool long_line = false;
  std::size_t length = last - first;
  unsigned char const* line = first;

  for(unsigned char const* p = first; p != last; ++p)
  {
    unsigned char const ch = *p;
    if(ch == '\n')
    {
      bool const signature = (options & encoding_options::allow_signature_separator) && is_signature_separator(line, p);
      if(!(options & encoding_options::allow_trailing_blanks) && !signature)
        control += blank_run;
      blank_run = 0;
      line_chars = 0;
      line = p + 1;

      // 8-bit bytes that are allowed decide nothing yet; anything else that
      // was counted means an encoding is needed, so the rest of a long text
      // cannot change the answer much.
      bool const decided = long_line || control != 0 || (!allow_8bit && eight_bit != 0);
      if(static_cast<std::size_t>(p - first) + 1 > scan_limit && decided)
      {
        length = p - first;
        break;
      }
      continue;
    }

    if(ch == ' ' || ch == '\t')
    {
      ++blank_run;
      continue;
    }
    blank_run = 0;
    if(ch >= 0x80)
      ++eight_bit;
    else if(ch < 0x21 || ch == 0x7F)
      ++control;
    if(++line_chars > max_line_length)
      long_line = true;
  }

  if(long_line || control != 0 || (!allow_8bit && eight_bit != 0))
  {
    std::size_t const counted = control + eight_bit;
    return counted > 3 && length / counted <= 8 ? "base64" : "quoted-printable";
  }
  return eight_bit != 0 ? "8bit" : "7bit";
}
