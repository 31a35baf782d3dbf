#pragma once
// Runs a value function over a text the way the field parsers do: again and
// again from where the cursor was left, each non-empty match one value, until
// a match is empty or the cursor reaches the end.
#include <VezMIME/header_match.h>

#include <string>
#include <string_view>
#include <vector>

namespace ks::test {

template <typename Function>
std::vector<std::string> values_of(Function function, std::string_view text)
{
  std::vector<std::string> values;
  char const* cursor = text.data();
  char const* const end = text.data() + text.size();
  for(std::size_t guard = 0; cursor < end && guard <= text.size(); ++guard)
  {
    header::match_t const match = function(cursor, end);
    if(match.empty())
      break;
    values.push_back(match.str());
  }
  return values;
}

// The single value of a function that yields at most one ("" for none).
template <typename Function>
std::string value_of(Function function, std::string_view text)
{
  char const* cursor = text.data();
  char const* const end = text.data() + text.size();
  header::match_t const match = function(cursor, end);
  return cursor == end ? match.str() : "cursor not at the end";
}

} // namespace ks::test
