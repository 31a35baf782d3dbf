#pragma once
// Lists of ids, UIDs and sizes in debug and log lines.
#include <cstdint>
#include <string>

namespace text {

// The numbers as decimal text separated by single spaces, in the order the
// container holds them (a set: ascending). With a maximum other than 0 and
// more numbers than that, only the first `maximum` are written, followed
// directly by "..." (no space before it), so a line about 50,000 messages
// stays a line.
template <typename Numbers>
std::string string_of_numbers(Numbers const& numbers, uint64_t maximum = 0)
{
  std::string out;
  uint64_t count = 0;
  for(auto const number : numbers)
  {
    if(maximum != 0 && count == maximum)
      return out + "...";
    if(count++ != 0)
      out += ' ';
    out += std::to_string(number);
  }
  return out;
}

} // namespace text
