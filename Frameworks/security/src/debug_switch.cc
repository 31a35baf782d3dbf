#include "debug_switch.h"

#include <foundation/user_defaults.h>

namespace security {

bool debug_security()
{
  static bool const value = vez::defaults::get_bool("KsDebugSecurity");
  return value;
}

} // namespace security
