/*
 * Overrides two process-wide C locale categories, leaving the others unchanged.
 */
#include "portable_formats.h"

#include <clocale>

namespace ks::shell {

void keep_portable_c_formats()
{
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
}

} // namespace ks::shell
