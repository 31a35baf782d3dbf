#pragma once
// How far one match attempt of a stripping rule can look, judged from the
// rule's source text (Ruby syntax, as the program's regular expressions
// read it), so that text changed at some offset, by an erasure or by what
// was appended, is searched again only from where an attempt could see the
// change. Whatever an attempt consumes inside a repetition without an upper
// bound is one of the rule's repeated characters; besides them it consumes
// or looks at no more than `bounded` characters. So an attempt that starts
// before the (bounded + 1)-th character that is not a repeated one, counted
// back from an offset, never looks at that offset or past it, and its
// outcome is that of the text before the offset. Anything the reading does
// not know (back-references, calls, conditions, \G, \K, \X and the like)
// makes the rule unknown, to be searched from the text's start. Pure; any
// thread.
#include <bitset>
#include <cstddef>
#include <string_view>

namespace stripping {

// Characters: ASCII ones each on its own, the others all or only the white
// space among them.
struct char_set_t {
  std::bitset<128> ascii;
  bool other = false;        // every character past ASCII
  bool other_spaces = false; // the white space past ASCII: no-break and wide spaces, line and paragraph separators

  void add(char_set_t const& more);
  bool contains(char32_t code_point) const;
};

struct reach_t {
  bool known = false;
  std::size_t bounded = 0; // characters consumed or looked at outside repetitions without a bound
  std::size_t behind = 0;  // characters look-behind, "^" and "\b" may read before an attempt's start
  char_set_t repeated;

  // The start of a character at or before `offset` (a character start of
  // `text`, which is the text before it) before which no attempt can look
  // at `offset`: 0 when the rule is unknown or the count runs out.
  std::size_t earliest_reaching(std::string_view text, std::size_t offset) const;
  // Where a search from `from` (a character start) must let the engine see
  // the text from, so that look-behind and the like read what stands there.
  std::size_t context_start(std::string_view text, std::size_t from) const;
};

reach_t reach_of(std::string_view source);

} // namespace stripping
