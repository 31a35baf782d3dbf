#pragma once
// Sets TZ (and calls tzset) for the life of the object, then restores it.
#include <optional>
#include <string>

namespace ks::test {

class tz_pin_t {
public:
  explicit tz_pin_t(std::string const& zone);
  ~tz_pin_t();
  tz_pin_t(tz_pin_t const&) = delete;
  tz_pin_t& operator=(tz_pin_t const&) = delete;

private:
  std::optional<std::string> _saved;
};

} // namespace ks::test
