#pragma once
// User defaults registered for the life of the object, then reset: a test
// states the defaults it runs under (they are read at each use).
#include <foundation/user_defaults.h>

#include <initializer_list>

namespace ks::test {

class defaults_pin_t {
public:
  explicit defaults_pin_t(plist::dictionary_t const& values) { vez::defaults::register_defaults(values); }
  // For a braced table: with the dictionary alone, GCC also reads one pair
  // of two strings, { { "key", "text" } }, as a dictionary made from an
  // iterator range and finds the call ambiguous.
  explicit defaults_pin_t(std::initializer_list<plist::dictionary_t::value_type> values) :
    defaults_pin_t(plist::dictionary_t(values)) { }
  ~defaults_pin_t() { vez::defaults::reset(); }
  defaults_pin_t(defaults_pin_t const&) = delete;
  defaults_pin_t& operator=(defaults_pin_t const&) = delete;
};

} // namespace ks::test
