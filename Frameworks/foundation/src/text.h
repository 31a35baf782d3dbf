#pragma once
// Small functions on UTF-8 byte strings used by every part of the program.
#include <string>

namespace text {

// printf into a string; an empty string when the text cannot be produced.
std::string format(char const* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace text
