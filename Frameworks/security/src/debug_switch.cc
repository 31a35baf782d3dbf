/*
 * Function-local statics fix each switch at its first call, so later changes need a restart.
 */
#include "debug_switch.h"

#include <foundation/user_defaults.h>

namespace security {

bool debug_security()
{
  static bool const value = vez::defaults::get_bool("KsDebugSecurity");
  return value;
}

bool debug_analyze()
{
  static bool const value = vez::defaults::get_bool("KsDebugAnalyze");
  return value;
}

} // namespace security
