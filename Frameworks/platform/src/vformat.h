#pragma once
// printf formatting into a string, for the functions that take printf
// arguments and hand the text on (text::format, the log, error reports).
#include <cstdarg>
#include <optional>
#include <string>

namespace vez {

// No value when the text cannot be produced (a wide character with no
// multibyte form, memory exhausted); each caller decides what stands in.
std::optional<std::string> vformat(char const* format, va_list ap) __attribute__((format(printf, 1, 0)));

} // namespace vez
