// Ranks a filter (the bytes before the first line feed) against a candidate
// (the rest). Besides crashes it checks the promises of the rank: 0 exactly when
// nothing matches and no range is added, 1 only for an empty or equal filter,
// ranges in order inside the candidate and, for ASCII text, spelling the filter.
#include <foundation/rank.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
  if(!condition)
    abort();
}

bool is_ascii(std::string_view text)
{
  for(char c : text)
    if(static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

bool is_valid_utf8(std::string_view text)
{
  for(size_t i = 0; i < text.size();)
  {
    unsigned char const c = text[i];
    size_t length;
    uint32_t code;
    if(c < 0x80)
    {
      ++i;
      continue;
    }
    else if(c >= 0xC2 && c <= 0xDF) { length = 2; code = c & 0x1F; }
    else if(c >= 0xE0 && c <= 0xEF) { length = 3; code = c & 0x0F; }
    else if(c >= 0xF0 && c <= 0xF4) { length = 4; code = c & 0x07; }
    else return false;

    if(i + length > text.size())
      return false;
    for(size_t j = 1; j < length; ++j)
    {
      unsigned char const next = text[i + j];
      if((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    if((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

char lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool smart_case_subsequence(std::string_view filter, std::string_view candidate)
{
  size_t consumed = 0;
  for(size_t j = 0; j < candidate.size() && consumed < filter.size(); ++j)
  {
    char const f = filter[consumed], c = candidate[j];
    if(c == f || (f >= 'a' && f <= 'z' && c == f - ('a' - 'A')))
      ++consumed;
  }
  return consumed == filter.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  size_t const newline = input.find('\n');
  std::string_view const filter = input.substr(0, newline);
  std::string_view const candidate = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  vez::rank_ranges_t ranges{ { 1, 2 } };
  double const rank = vez::rank(filter, candidate, &ranges);
  check(rank >= 0 && rank <= 1);
  check(ranges.front() == std::make_pair<size_t, size_t>(1, 2));
  check((rank == 1) == (filter.empty() || filter == candidate));
  bool const ascii = is_ascii(filter) && is_ascii(candidate);
  if(ascii)
    check((rank > 0) == smart_case_subsequence(filter, candidate));
  if(rank == 0 || filter.empty())
  {
    check(ranges.size() == 1);
    return 0;
  }

  std::string spelled;
  size_t previous_end = 0;
  bool const valid = is_valid_utf8(candidate);
  for(size_t i = 1; i < ranges.size(); ++i)
  {
    auto const [begin, end] = ranges[i];
    check(previous_end <= begin && begin < end && end <= candidate.size());
    // A range never starts or ends inside a UTF-8 sequence.
    auto const boundary = [&](size_t offset) {
      return offset == candidate.size() || (static_cast<unsigned char>(candidate[offset]) & 0xC0) != 0x80;
    };
    check(!valid || (boundary(begin) && boundary(end)));
    spelled += candidate.substr(begin, end - begin);
    previous_end = end;
  }

  if(ascii)
  {
    check(spelled.size() == filter.size());
    for(size_t i = 0; i < filter.size(); ++i)
      check(lower(spelled[i]) == lower(filter[i]));
  }
  return 0;
}
