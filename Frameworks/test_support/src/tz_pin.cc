/*
 * Copies the old TZ before overwriting it, so that an unset variable is unset again, not left
 * empty.
 */
#include "tz_pin.h"

#include <cstdlib>
#include <ctime>

namespace ks::test {

tz_pin_t::tz_pin_t(std::string const& zone)
{
  if(char const* old = std::getenv("TZ"))
    _saved = old;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

tz_pin_t::~tz_pin_t()
{
  if(_saved)
    setenv("TZ", _saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

} // namespace ks::test
