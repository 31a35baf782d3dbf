/*
 * Saves the name of ICU's process-wide default locale before replacing it, and sets the default
 * again from that name on destruction.
 */
#include "locale_pin.h"

#include <unicode/locid.h>

namespace ks::test {

locale_pin_t::locale_pin_t(std::string const& name) : _saved(icu::Locale::getDefault().getName())
{
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(name.c_str()), status);
}

locale_pin_t::~locale_pin_t()
{
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(_saved.c_str()), status);
}

} // namespace ks::test
