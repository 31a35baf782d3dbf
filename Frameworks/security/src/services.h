#pragma once
// Installs this framework as the message model's security layer
// (VezMIME/security_services.h). The program does it once at start, before
// any message is analysed or generated.
namespace security {

void install_services();

} // namespace security
