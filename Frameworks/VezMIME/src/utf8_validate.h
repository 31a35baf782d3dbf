#pragma once
// An incremental UTF-8 validator: text may be fed in several pieces because the
// state of a sequence cut between two pieces lives in the object. It checks the
// shape only (lead byte followed by its continuation bytes), so overlong forms,
// encoded surrogates and values above U+10FFFF pass.
#include <cstddef>
#include <memory>

namespace utf8 {

struct validate_t {
  std::size_t expected = 0; // length of the sequence in progress, 0 between sequences
  std::size_t seen = 0;     // bytes of that sequence seen so far
  bool valid = true;        // once false it stays false

  // Feeds [first, last) and returns the validity flag.
  bool scan(char const* first, char const* last);

  template <typename It>
  bool scan(It first, It last)
  {
    if(first == last)
      return valid;
    char const* begin = reinterpret_cast<char const*>(std::to_address(first));
    return scan(begin, begin + (last - first));
  }

  // True when everything fed so far is valid and no sequence is left open.
  bool complete() const { return valid && expected == 0; }
};

// Whole-text check: a fresh validator over [first, last), nothing left open.
bool is_valid(char const* first, char const* last);

} // namespace utf8
