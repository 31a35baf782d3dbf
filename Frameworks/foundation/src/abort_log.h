#pragma once
// The last word of the process when crash-safe saving meets a state it cannot
// repair: the message goes to standard error as "Fatal: <message>", is
// appended with the UTC time to "abort.log" in the support folder, and the
// process aborts. The log is never read by the program; it is there for the
// user (or support) after the crash. Messages are cut to 2047 bytes.
#include <cstdarg>

[[noreturn]] void log_abort(char const* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void log_abort(char const* format, va_list arguments) __attribute__((format(printf, 1, 0)));
