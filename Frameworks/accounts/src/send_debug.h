#pragma once
// Whether sending traces its work on standard error: the user default
// `KsDebugSend`, read at every use so a running program can switch it.
#include <foundation/user_defaults.h>

namespace ks {

inline bool debug_send()
{
  return vez::defaults::get_bool("KsDebugSend");
}

} // namespace ks
