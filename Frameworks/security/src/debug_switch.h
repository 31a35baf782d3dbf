#pragma once
// Whether the security layer traces its work on standard error: the user
// defaults `KsDebugSecurity` (certificates, CMS) and `KsDebugAnalyze` (the
// analysis of received messages and the spoofing check), each read once per
// process and cached.

namespace security {

bool debug_security();
bool debug_analyze();

} // namespace security
