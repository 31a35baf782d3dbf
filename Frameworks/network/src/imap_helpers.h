#pragma once
// Small texts and numbers the IMAP actions share: number lists for messages,
// Gmail labels ready for a command, and the clock of the body fetch's budget.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// The numbers in decimal, separated by single spaces.
template <typename Numbers>
std::string string_of_numbers(Numbers const& numbers)
{
  std::string out;
  for(auto const number : numbers)
  {
    if(!out.empty())
      out += ' ';
    out += std::to_string(number);
  }
  return out;
}

// The flag can stand in a command as it is: an atom, or a backslash and an
// atom. Keywords come from the user's tags, which may hold anything.
bool is_flag_atom(std::string_view flag);

// Each label becomes its modified UTF-7 form, quoted when it must be.
void encode_gm_labels(std::vector<std::string>& labels);

// The time of day in hundredths of a second; aborts when the clock cannot be
// read (nothing timed could go on without it).
std::uint64_t get_real_time();

} // namespace ks
