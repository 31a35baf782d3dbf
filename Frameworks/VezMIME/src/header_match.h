#pragma once
// The result type that every value function of the `header` namespace
// returns, and the shape of a value function.
//
// A value function looks at the text from `cursor` to `end`, returns one
// match and leaves the cursor where the next call should go on. The field
// parsers call it again and again until the match is empty or the cursor is
// at the end. A function that yields at most one value moves the cursor to
// the end. Matches point into the parsed text and never own it.
#include <functional>
#include <string>
#include <string_view>

namespace header {

struct match_t {
  char const* first = nullptr;
  char const* last = nullptr;
  bool in_angle_brackets = false;
  bool is_comment = false;

  bool empty() const { return first == last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  std::string_view view() const { return empty() ? std::string_view() : std::string_view(first, size()); }
  std::string str() const { return std::string(view()); }
};

using value_function_t = std::function<match_t(char const*& cursor, char const* end)>;

// A match of the whole range [first, last).
inline match_t make_match(char const* first, char const* last)
{
  match_t match;
  match.first = first;
  match.last = last;
  return match;
}

} // namespace header
