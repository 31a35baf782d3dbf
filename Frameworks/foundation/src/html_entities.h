#pragma once
// Moving text across the HTML boundary: character references in, reserved
// characters escaped on the way out.
#include <string>
#include <string_view>

namespace decode {

// Replaces the HTML character references of `text`: numeric ones (&#65;,
// &#x41;) and the named ones of HTML 4.01 plus &apos;. A name that is not
// known, and an ampersand that no semicolon follows, stay as written.
// Numeric values are not checked: zero gives a NUL byte and values past the
// Unicode range give the old five- and six-byte forms.
std::string entities(std::string_view text);

} // namespace decode

// Copies [first, last) to `out`, writing "&", "<" and ">" as references and,
// when `escape_quotes` is set (attribute values), both quote characters too.
// Every other byte, UTF-8 sequences included, passes unchanged.
template <typename InputIterator, typename OutputIterator>
OutputIterator html_copy(InputIterator first, InputIterator last, OutputIterator out, bool escape_quotes = false)
{
  auto const put = [&out](std::string_view text) {
    for(char c : text)
      *out++ = c;
  };
  for(; first != last; ++first)
  {
    char const c = static_cast<char>(*first);
    switch(c)
    {
      case '&': put("&amp;"); break;
      case '<': put("&lt;"); break;
      case '>': put("&gt;"); break;
      case '"': escape_quotes ? put("&quot;") : put(std::string_view(&c, 1)); break;
      case '\'': escape_quotes ? put("&apos;") : put(std::string_view(&c, 1)); break;
      default: *out++ = c; break;
    }
  }
  return out;
}
