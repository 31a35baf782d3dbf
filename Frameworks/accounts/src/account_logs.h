#pragma once
// Where accounts dump their logs, and the switches of their action logs.
//
// An account's action log takes lines only while the user default
// "LoggingEnabled" or "KsDebugOutputToStderr" is on (the second also echoes
// them on standard error); "KsMaxConnectionLogSize" (10000) bounds it. All
// three are read once, at the first line any account logs.
#include <string>

namespace ks {

// The private folder into which diagnostics gather the logs of all accounts
// (inside the private log folder); the missing-value marker when it cannot be had.
std::string server_logs_folder();

// Tests only: the next line an account logs reads the user defaults again.
void reset_account_log_settings_for_testing();

} // namespace ks
