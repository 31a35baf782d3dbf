/*
 * Cuts, trims, replaces, escapes, compares and changes the case of strings held as UTF-8 bytes. A
 * case change takes the cheapest path that fits: pure ASCII goes byte by byte, lower-casing has a
 * second short path for characters up to U+00FF, and the rest goes through UTF-16 to ICU and back.
 * Both lowercase and uppercase answer malformed UTF-8 with a warning and an empty string, while
 * splitting and comparing work on bytes and do not check the encoding. No function keeps state
 * between calls, so their order does not matter.
 */
#include "text.h"

#include "utf16.h"

#include <platform/vformat.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

// The buffers of std::u16string go to ICU's case functions without a cast, which compiles only
// while both unit types are the same.
static_assert(std::is_same_v<UChar, char16_t>, "ICU must use char16_t for UTF-16 units");

namespace text {

// A failed formatting gives an empty string, so a caller cannot tell it from a format that
// produced nothing.
std::string format(char const* format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::optional<std::string> result = vez::vformat(format, ap);
  va_end(ap);
  return result ? std::move(*result) : std::string();
}

// Always gives at least one part: empty text, an empty separator or a max_parts of 0 or 1 returns
// the whole text as one. Neighbouring separators give empty parts, unlike in tokenize.
std::vector<std::string> split(std::string_view text, std::string_view separator, size_t max_parts)
{
  std::vector<std::string> parts;
  size_t start = 0;
  if(!separator.empty())
  {
    for(size_t found = text.find(separator); found != std::string_view::npos; found = text.find(separator, start))
    {
      // The last allowed part takes the rest with its separators: "a,b,c" with max_parts 2 stops
      // here after "a" and gives "a" and "b,c".
      if(parts.size() + 1 >= max_parts)
        break;
      parts.emplace_back(text.substr(start, found - start));
      start = found + separator.size();
    }
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// Each byte of `delimiters` separates by itself and runs of them count as one, so no part is
// empty; text that is empty or all delimiters gives no parts.
std::vector<std::string> tokenize(std::string_view text, std::string_view delimiters)
{
  std::vector<std::string> parts;
  size_t start = text.find_first_not_of(delimiters);
  while(start != std::string_view::npos)
  {
    size_t const end = text.find_first_of(delimiters, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return parts;
}

std::string trim(std::string_view text, std::string_view set)
{
  size_t const first = text.find_first_not_of(set);
  if(first == std::string_view::npos)
    return set.empty() ? std::string(text) : std::string();
  // Cannot be npos, since a byte outside the set was found above; when only one remains, first
  // equals last and the length is 1.
  size_t const last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
  if(from.empty())
    return std::string(text);
  std::string result;
  size_t start = 0;
  // The search runs over the source, never over what was inserted, so a `to` that contains `from`
  // still ends: "a" to "aa" turns "aa" into "aaaa".
  for(size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start))
  {
    result.append(text.substr(start, at - start));
    result.append(to);
    start = at + from.size();
  }
  result.append(text.substr(start));
  return result;
}

// A unit is kept up to 1000 of it, not 1024, so KiB and MiB figures stay at four digits before the
// point: 1000 gives "1000 bytes", 1001 gives "1.0 KiB", and 1024001 gives "1.0 MiB".
std::string format_size(uint64_t bytes)
{
  if(bytes <= 1000)
    return format("%zu %s", static_cast<size_t>(bytes), bytes == 1 ? "byte" : "bytes");
  if(bytes <= 1000ull * 1024)
    return format("%.1f %s", bytes / 1024.0, "KiB");
  if(bytes <= 1000ull * 1024 * 1024)
    return format("%.1f %s", bytes / 1048576.0, "MiB");
  return format("%.1f %s", bytes / 1073741824.0, "GiB");
}

namespace {

// Runs an ICU case mapping that writes into a buffer, growing it once when the
// mapping needs more room (full mappings may lengthen the text).
template <typename Mapping>
void map_case(std::u16string& text, char const* locale, Mapping mapping)
{
  // Half as much again plus 8 units spares most texts the second call; 10 units get room for 23.
  std::u16string result(text.size() + text.size() / 2 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = mapping(result.data(), static_cast<int32_t>(result.size()), text.data(),
                           static_cast<int32_t>(text.size()), locale, &status);
  if(status == U_BUFFER_OVERFLOW_ERROR)
  {
    // On overflow ICU returns the full length needed, so the second buffer fits exactly. The
    // status must be reset first, because ICU functions do nothing when handed a failure.
    result.assign(length, u'\0');
    status = U_ZERO_ERROR;
    length = mapping(result.data(), static_cast<int32_t>(result.size()), text.data(),
                     static_cast<int32_t>(text.size()), locale, &status);
  }
  // An exactly filled buffer has no room for a terminating zero; ICU reports that as a warning,
  // which U_FAILURE does not count.
  if(U_FAILURE(status))
  {
    text.clear();
    return;
  }
  result.resize(length);
  text = std::move(result);
}

} // namespace

void unicode_uppercase(std::u16string& text, char const* locale)
{
  map_case(text, locale, u_strToUpper);
}

void unicode_lowercase(std::u16string& text, char const* locale)
{
  map_case(text, locale, u_strToLower);
}

// For ASCII text `byte_test` must accept every byte that `byte_conversion` would change, or the
// text comes back unconverted. Other text uses `conversion` alone.
std::string optimized_convert_helper(std::string_view text, unicode_conversion_t conversion,
                                     int (*byte_conversion)(int), int (*byte_test)(int))
{
  auto const is_ascii = [](char c) { return static_cast<uint8_t>(c) < 0x80; };
  if(std::all_of(text.begin(), text.end(), is_ascii))
  {
    auto const needs_change = [&](char c) { return byte_test(static_cast<uint8_t>(c)) != 0; };
    if(std::none_of(text.begin(), text.end(), needs_change))
      return std::string(text);
    std::string result(text);
    for(char& c : result)
      c = static_cast<char>(byte_conversion(static_cast<uint8_t>(c)));
    return result;
  }

  std::optional<std::u16string> platform = utf16::from_utf8(text);
  if(!platform)
  {
    fputs("Warning: convert_helper(): the text is not valid UTF-8.\n", stderr);
    return std::string();
  }

  // The root locale keeps the result the same in every language setting.
  conversion(*platform, "");
  return utf16::to_utf8(*platform, '?');
}

namespace {

// libc's classification in the POSIX locale, whatever locale the process runs in.
int ascii_toupper(int c) { return static_cast<uint8_t>(ascii_upper(static_cast<char>(c))); }
int ascii_tolower(int c) { return static_cast<uint8_t>(ascii_lower(static_cast<char>(c))); }
int ascii_islower(int c) { return c >= 'a' && c <= 'z'; }
int ascii_isupper(int c) { return c >= 'A' && c <= 'Z'; }
int ascii_isdigit(int c) { return c >= '0' && c <= '9'; }

} // namespace

std::string ascii_lowercase(std::string_view text)
{
  std::string result(text);
  for(char& c : result)
    c = ascii_lower(c);
  return result;
}

std::string ascii_uppercase(std::string_view text)
{
  std::string result(text);
  for(char& c : result)
    c = ascii_upper(c);
  return result;
}

// A newline becomes the four characters \x0A. Bytes from 0x80 up pass, which keeps UTF-8 sequences
// whole, and so does a backslash, so the result is for reading and cannot be turned back.
std::string visible_controls(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for(char const c : text)
  {
    unsigned char const byte = static_cast<unsigned char>(c);
    if(byte < 0x20 || byte == 0x7F)
      out += format("\\x%02X", byte);
    else
      out += c;
  }
  return out;
}

std::string uppercase(std::string_view text)
{
  return optimized_convert_helper(text, unicode_uppercase, ascii_toupper, ascii_islower);
}

namespace {

// The lowered text when it is ASCII and well-formed characters of U+0080 to
// U+00FF alone, as in most Western names (the store lowers every searchable
// value it adds); else nothing. Each of those lowers on its own, as in the
// Unicode mapping of the root locale: U+00C0 to U+00DE but U+00D7 take 0x20,
// nothing else there changes; no rule of that mapping looks at neighbours
// there (the final sigma and the dotted I lie outside).
std::optional<std::string> latin1_lowercase(std::string_view text)
{
  std::string result(text);
  for(size_t at = 0; at != result.size(); ++at)
  {
    unsigned char const c = static_cast<unsigned char>(result[at]);
    if(c < 0x80)
    {
      result[at] = ascii_lower(result[at]);
      continue;
    }
    // A lead byte at the very end gets 0 here, which fails the continuation test below instead of
    // reading past the text.
    unsigned char const next = at + 1 != result.size() ? static_cast<unsigned char>(result[at + 1]) : 0;
    if((c != 0xC2 && c != 0xC3) || (next & 0xC0) != 0x80)
      return std::nullopt;
    // "É" (C3 89) becomes "é" (C3 A9). The bounds leave out 0x97 ("×") and 0x9F ("ß"), which have
    // no lower form.
    if(c == 0xC3 && next <= 0x9E && next != 0x97)
      result[at + 1] = static_cast<char>(next + 0x20);
    ++at;
  }
  return result;
}

} // namespace

std::string lowercase(std::string_view text)
{
  // The store lowers every searchable value it adds, nearly all ASCII: both
  // loops below take many bytes at a time.
  unsigned char bits = 0;
  for(char const c : text)
    bits |= static_cast<unsigned char>(c);
  if(bits & 0x80)
  {
    if(std::optional<std::string> latin1 = latin1_lowercase(text))
      return std::move(*latin1);
    // Malformed text also ends up here, since the short path refuses it, and gets the helper's
    // warning and empty result.
    return optimized_convert_helper(text, unicode_lowercase, ascii_tolower, ascii_isupper);
  }
  return ascii_lowercase(text);
}

bool is_upper(uint32_t code_point)
{
  if(code_point <= 127)
    return ascii_isupper(static_cast<int>(code_point));
  if(code_point > 0x10FFFF)
    return false;
  // Titlecase letters such as "ǅ" (U+01C5) count as upper case too.
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_LU_MASK | U_GC_LT_MASK)) != 0;
}

bool is_alnum(uint32_t code_point)
{
  if(code_point <= 127)
    return ascii_isupper(static_cast<int>(code_point)) || ascii_islower(static_cast<int>(code_point)) ||
           ascii_isdigit(static_cast<int>(code_point));
  if(code_point > 0x10FFFF)
    return false;
  // Marks count, so a letter followed by a combining accent is not broken off in the middle of a
  // word.
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Gives the length in bytes of the control starting at `at`, or 0. The two ranges are U+202A to
// U+202E and U+2066 to U+2069.
size_t reordering_control_at(std::string_view text, size_t at)
{
  if(at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xE2)
    return 0;
  unsigned char const second = static_cast<unsigned char>(text[at + 1]);
  unsigned char const third = static_cast<unsigned char>(text[at + 2]);
  bool const reorders = (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
  return reorders ? 3 : 0;
}

std::string closed_directions(std::string text)
{
  static char const pop_formatting[] = "\xE2\x80\xAC";
  static char const pop_isolate[] = "\xE2\x81\xA9";
  // The closers owed, outermost first: a closing mark ends the innermost
  // matching opening, an isolate's end everything opened inside it too, and
  // a closing mark without its opening does nothing.
  std::vector<bool> owed; // true: an isolate
  for(size_t at = 0; at < text.size(); ++at)
  {
    if(reordering_control_at(text, at) == 0)
      continue;
    unsigned char const second = static_cast<unsigned char>(text[at + 1]);
    unsigned char const third = static_cast<unsigned char>(text[at + 2]);
    // Together with the loop's own step this passes the three bytes of the control.
    at += 2;
    if(second == 0x80 && third != 0xAC)
      owed.push_back(false);
    else if(second == 0x80)
    {
      // An embedding's end does not reach past an isolate: with an isolate innermost it is
      // ignored.
      if(!owed.empty() && !owed.back())
        owed.pop_back();
    }
    else if(third != 0xA9)
      owed.push_back(true);
    else
    {
      auto const isolate = std::find(owed.rbegin(), owed.rend(), true);
      // The stepped reverse iterator's base is the isolate itself, so it goes with all opened
      // after it: {false, true, false} becomes {false}.
      if(isolate != owed.rend())
        owed.erase(std::next(isolate).base(), owed.end());
    }
  }
  // Innermost first, since closing an outer isolate early would leave the later closers without an
  // opening.
  for(auto closer = owed.rbegin(); closer != owed.rend(); ++closer)
    text += *closer ? pop_isolate : pop_formatting;
  return text;
}

// Bytes compare as unsigned values, so non-ASCII text sorts after ASCII, and a text that is the
// beginning of the other sorts first.
int ascii_casecmp(std::string_view lhs, std::string_view rhs)
{
  size_t const common = std::min(lhs.size(), rhs.size());
  for(size_t i = 0; i < common; ++i)
  {
    int const a = ascii_tolower(static_cast<uint8_t>(lhs[i]));
    int const b = ascii_tolower(static_cast<uint8_t>(rhs[i]));
    if(a != b)
      return a - b;
  }
  return lhs.size() == rhs.size() ? 0 : lhs.size() < rhs.size() ? -1 : 1;
}

bool ascii_iequals(std::string_view lhs, std::string_view rhs)
{
  return lhs.size() == rhs.size() && ascii_casecmp(lhs, rhs) == 0;
}

} // namespace text

// In an ordered container this makes keys that differ only in ASCII case one key.
bool less_than_strcasecmp::operator()(std::string_view lhs, std::string_view rhs) const
{
  return text::ascii_casecmp(lhs, rhs) < 0;
}

namespace decode {

// Its own inverse: "n" is 13, plus 13 is 26, modulo 26 gives "a", and a second pass returns "n".
std::string rot13(std::string text)
{
  for(char& c : text)
  {
    if(c >= 'a' && c <= 'z')
      c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    else if(c >= 'A' && c <= 'Z')
      c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return text;
}

} // namespace decode

namespace encode {

// Works byte by byte, so a character of two bytes becomes two escapes. "%" is not in the
// unreserved set: unless `safe` names it, "%20" becomes "%2520", so text must not be passed
// through twice.
std::string url_part(std::string_view text, std::string_view safe)
{
  static constexpr std::string_view unreserved =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()";

  std::string result;
  result.reserve(text.size());
  for(char c : text)
  {
    if(unreserved.find(c) != std::string_view::npos || safe.find(c) != std::string_view::npos)
    {
      result.push_back(c);
    }
    else
    {
      result.push_back('%');
      text::int_to_hex(c, std::back_inserter(result), 2);
    }
  }
  return result;
}

} // namespace encode
