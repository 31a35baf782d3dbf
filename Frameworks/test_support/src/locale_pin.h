#pragma once
// Pins ICU's default locale, which stands for the user's locale, for the life
// of the object, so tests of locale-dependent text do not depend on the machine.
#include <memory>
#include <string>

namespace ks::test {

class locale_pin_t {
public:
  explicit locale_pin_t(std::string const& name);
  ~locale_pin_t();
  locale_pin_t(locale_pin_t const&) = delete;
  locale_pin_t& operator=(locale_pin_t const&) = delete;

private:
  std::string _saved;
};

} // namespace ks::test
