#pragma once
// Plain, Markdown-style text of an HTML fragment, as used when HTML mail is
// quoted: paragraphs become blank lines, line breaks newlines, blockquotes ">"
// prefixes, and everything else its text.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

// Appends the text of `html` to `output`. False, with `output` untouched, when
// no document could be parsed (empty input, for one); broken markup is repaired.
bool html_to_markdown(std::string_view html, std::string& output);

// printf to `stream` after `indent` spaces; for debug dumps of nested data.
int vfindentf(FILE* stream, int indent, char const* format, va_list arguments) __attribute__((format(printf, 3, 0)));
void findentf(FILE* stream, int indent, char const* format, ...) __attribute__((format(printf, 3, 4)));
