// The input is text with URLs, HTML or escapes. Besides crashes it checks that
// decoding yields UTF-8 or nothing, that found URLs and occurrences lie inside
// the text, and that file URLs always have their scheme. The first byte picks
// a needle length for the search outside tags.
#include <foundation/url.h>
#include <foundation/utf16.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);
  char const* const first = input.data();
  char const* const last = first + input.size();

  std::string const decoded = url::replace_percent_escapes(input);
  if(!decoded.empty() && !utf16::from_utf8(decoded))
    __builtin_trap();
  if(input.find('%') == std::string::npos && utf16::from_utf8(input) && decoded != input)
    __builtin_trap();

  (void)url::url_to_query_map(input);

  int64_t const unmatched = url::count_unmatched_parentheses(first, last);
  if(unmatched < 0 || static_cast<size_t>(unmatched) > input.size())
    __builtin_trap();

  char const* begin = nullptr;
  char const* end = nullptr;
  if(url::find(first, last, begin, end))
  {
    if(begin < first || begin > end || end > last)
      __builtin_trap();
  }
  else if(begin || end)
    __builtin_trap();

  size_t const needle_size = size ? std::min<size_t>(data[0] % 8, size - 1) : 0;
  std::string const needle = input.substr(size ? 1 : 0, needle_size);
  char const* const found = url::relocate(first, last, needle.data(), needle.data() + needle.size());
  if(found < first || found > last)
    __builtin_trap();
  if(found != last && (static_cast<size_t>(last - found) < needle.size() || std::memcmp(found, needle.data(), needle.size()) != 0))
    __builtin_trap();

  std::string const file_url = url::from_path(input);
  if(!file_url.empty() && file_url.rfind("file://", 0) != 0)
    __builtin_trap();
  return 0;
}
