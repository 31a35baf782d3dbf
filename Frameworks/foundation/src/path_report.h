#pragma once
// The one-line failure report of the file functions: the formatted message,
// ": " and the text of the current errno, on standard error. errno is the same
// afterwards, so callers can still hand it on.
namespace path::detail {

void report_errno(char const* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace path::detail
