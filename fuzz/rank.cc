// Ranks a filter (the bytes before the first line feed) against a candidate
// (the rest). Besides crashes it checks the promises of the rank: 0 exactly when
// nothing matches and no range is added, 1 only for an empty or equal filter,
// ranges in order inside the candidate and, for ASCII text, spelling the filter.
#include <foundation/rank.h>
#include <foundation/text.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using fuzz::check;
using fuzz::is_ascii;
using fuzz::is_strict_utf8;

namespace {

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
  auto const parts = fuzz::split_at_line_feed(input);
  std::string_view const filter = parts.first, candidate = parts.second;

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
  bool const valid = is_strict_utf8(candidate);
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
      check(text::ascii_lower(spelled[i]) == text::ascii_lower(filter[i]));
  }
  return 0;
}
