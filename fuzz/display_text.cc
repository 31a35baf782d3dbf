// The display's text conversions on hostile input. First byte: bits 0-1 pick
// the conversion (autolinking, enriched text, richtext, quote folding), bits
// 2-4 the folding depth. The rest is the text. Besides crashes it checks:
// autolinking only adds link elements (taking them out again gives the
// source back), enriched text never lets a command become an element whose
// name is anything but letters, digits and "-", and folding only adds its
// disclosure elements.
#include "support/fuzz_support.h"

#include <display/autolink.h>
#include <display/enriched_text.h>
#include <display/quote_collapsing.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// `out` is `source` with some of the pieces inserted, and nothing else.
void check_only_inserted(std::string const& source, std::string const& out,
  std::initializer_list<std::string_view> pieces)
{
  std::size_t i = 0, j = 0;
  while(j < out.size())
  {
    bool skipped = false;
    for(std::string_view piece : pieces)
      if(out.compare(j, piece.size(), piece) == 0 && source.compare(i, piece.size(), piece) != 0)
      {
        j += piece.size();
        skipped = true;
        break;
      }
    if(skipped)
      continue;
    fuzz::check(i < source.size() && out[j] == source[i]);
    ++i;
    ++j;
  }
  fuzz::check(i == source.size());
}

bool is_name_character(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
}

void check_autolink(std::string const& source)
{
  std::string out;
  bool const made = html::autolink_html(source.data(), source.data() + source.size(), out);
  fuzz::check(made == !out.empty());
  if(!made)
    return;
  // Take each inserted "<a href="X">X</a>" back out, left to right.
  std::string restored;
  std::size_t i = 0, j = 0;
  while(j < out.size())
  {
    if(i < source.size() && out[j] == source[i])
    {
      restored += out[j++];
      ++i;
      continue;
    }
    static constexpr std::string_view open = "<a href=\"";
    fuzz::check(out.compare(j, open.size(), open) == 0);
    std::size_t const end = out.find("\">", j + open.size());
    fuzz::check(end != std::string::npos);
    std::string const address = out.substr(j + open.size(), end - j - open.size());
    fuzz::check(out.compare(end + 2, address.size(), address) == 0);
    fuzz::check(out.compare(end + 2 + address.size(), 4, "</a>") == 0);
    fuzz::check(source.compare(i, address.size(), address) == 0);
    restored += address;
    i += address.size();
    j = end + 2 + address.size() + 4;
  }
  fuzz::check(restored == source);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size < 1)
    return 0;
  unsigned const flags = data[0];
  std::string const text(reinterpret_cast<char const*>(data) + 1, size - 1);
  switch(flags & 3)
  {
    case 0:
      check_autolink(text);
      break;
    case 1:
    case 2: {
      std::string const html = html::enriched_to_html(text.data(), text.data() + text.size(), (flags & 3) == 2);
      for(std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1))
      {
        fuzz::check(at + 1 < html.size());
        fuzz::check(is_name_character(html[at + 1]));
      }
      break;
    }
    case 3: {
      std::string out;
      html::hide_quoted_text(text.data(), text.data() + text.size(), out, static_cast<int>((flags >> 2) & 7));
      check_only_inserted(text, out, { "<details><summary></summary>", "</details>" });
      break;
    }
  }
  return 0;
}
