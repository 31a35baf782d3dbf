/*
 * Orders, compares and hashes stored header values. The byte and case-folded orders share one
 * template and differ only in the comparison handed to it, while the decimal order strips each
 * number to its significant digits first. Each path treats a null pointer as having no bytes, so
 * it never reaches a C string function.
 */
#include "header_string.h"

#include "cityhash.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstring>

namespace {

// A pointer shared by two views means the same stored value only when the
// lengths agree too; otherwise the bytes decide.
bool same_view(header_string_t const& lhs, header_string_t const& rhs)
{
  return lhs.buf == rhs.buf && lhs.len == rhs.len;
}

// A null pointer counts as length 0 even if len says otherwise.
uint32_t length_of(header_string_t const& value)
{
  return value.buf ? value.len : 0;
}

template <typename Compare>
int compare_text(header_string_t const& lhs, header_string_t const& rhs, Compare compare)
{
  if(same_view(lhs, rhs))
    return 0;
  uint32_t const lhs_length = length_of(lhs);
  uint32_t const rhs_length = length_of(rhs);
  uint32_t const common = std::min(lhs_length, rhs_length);
  // A null view has length 0, so this test keeps null pointers away from compare.
  if(common != 0)
  {
    if(int const result = compare(lhs.buf, rhs.buf, common))
      return result;
  }
  if(lhs_length == rhs_length)
    return 0;
  return lhs_length < rhs_length ? -1 : 1;
}

// The digits that carry the value: sign and leading zeros skipped, and with a
// decimal point its trailing zeros (then the point itself) dropped.
struct number_text_t {
  std::string_view digits;
  std::size_t integer_length;
};

number_text_t number_text(std::string_view text)
{
  // For text of zeros alone the search gives npos, which the minimum turns into the full size:
  // "000" becomes empty.
  std::size_t const first = std::min(text.find_first_not_of('0'), text.size());
  text.remove_prefix(first);
  std::size_t const point = text.find('.');
  if(point == std::string_view::npos)
    return { text, text.size() };
  // Reached only when there is a point, so "100" keeps its zeros, while "2.00" shrinks to "2" with
  // integer length 1.
  while(!text.empty() && text.back() == '0')
    text.remove_suffix(1);
  if(!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return { text, point };
}

int compare_numbers(std::string_view lhs, std::string_view rhs)
{
  number_text_t const a = number_text(lhs);
  number_text_t const b = number_text(rhs);
  // With leading zeros gone, more integer characters mean a larger number: "10" has 2 and beats
  // "9" with 1.
  if(a.integer_length != b.integer_length)
    return a.integer_length < b.integer_length ? -1 : 1;
  // Integer characters first, then the fraction from the point on; the same
  // byte order covers both.
  int const result = a.digits.compare(b.digits);
  // Reduced to -1, 0 or 1 so that hintcmp can negate it without overflow.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

} // namespace

bool header_string_t::operator==(header_string_t const& rhs) const
{
  if(same_view(*this, rhs))
    return true;
  // Two null views of equal length have matched above; any other null view is unequal, even to an
  // empty one.
  if(!buf || !rhs.buf || len != rhs.len)
    return false;
  return std::strncmp(buf, rhs.buf, len) == 0;
}

bool header_string_t::operator==(std::string const& rhs) const
{
  return buf && len == rhs.size() && std::strncmp(buf, rhs.data(), len) == 0;
}

bool header_string_t::operator==(char const* rhs) const
{
  return buf && rhs && len == std::strlen(rhs) && std::strncmp(buf, rhs, len) == 0;
}

std::string header_string_t::to_string() const
{
  return std::string(view());
}

int hstrcmp(header_string_t const& lhs, header_string_t const& rhs)
{
  return compare_text(lhs, rhs, [](char const* a, char const* b, std::size_t n) { return std::strncmp(a, b, n); });
}

int hstrcasecmp(header_string_t const& lhs, header_string_t const& rhs)
{
  return compare_text(lhs, rhs, [](char const* a, char const* b, std::size_t n) { return text::ascii_casecmp({ a, n }, { b, n }); });
}

int hintcmp(header_string_t const& lhs, header_string_t const& rhs)
{
  if(same_view(lhs, rhs))
    return 0;
  std::string_view a = lhs.view();
  std::string_view b = rhs.view();
  bool const a_negative = !a.empty() && a.front() == '-';
  bool const b_negative = !b.empty() && b.front() == '-';
  if(a_negative != b_negative)
    return a_negative ? -1 : 1;
  if(!a_negative)
    return compare_numbers(a, b);
  a.remove_prefix(1);
  b.remove_prefix(1);
  // Between negatives the larger magnitude is the smaller number: for -10 and -9 the magnitudes
  // give 1, returned as -1.
  return -compare_numbers(a, b);
}

std::size_t std::hash<header_string_t>::operator()(header_string_t const& value) const noexcept
{
  return static_cast<std::size_t>(CityHash64(value.buf ? value.buf : "", length_of(value)));
}
