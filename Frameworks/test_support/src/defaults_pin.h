#pragma once
// User defaults registered for the life of the object, then reset: a test
// states the defaults it runs under (they are read at each use).
#include <foundation/user_defaults.h>

namespace ks::test {

class defaults_pin_t {
public:
  explicit defaults_pin_t(plist::dictionary_t const& values) { vez::defaults::register_defaults(values); }
  ~defaults_pin_t() { vez::defaults::reset(); }
  defaults_pin_t(defaults_pin_t const&) = delete;
  defaults_pin_t& operator=(defaults_pin_t const&) = delete;
};

} // namespace ks::test
