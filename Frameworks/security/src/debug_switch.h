#pragma once
// Whether the security layer traces its work on standard error: the user
// default `KsDebugSecurity`, read once per process and cached.

namespace security {

bool debug_security();

} // namespace security
