#pragma once
// The one-line failure report of a system call: the formatted message, ": "
// and the text of the current errno. errno is the same afterwards, so callers
// can still hand it on.
#include <string>

// Writes the report to standard error.
void perrorf(char const* format, ...) __attribute__((format(printf, 1, 2)));

// The report as text, ending in a line feed, for callers that pass it on.
std::string perrorf_text(char const* format, ...) __attribute__((format(printf, 1, 2)));
