#pragma once
// Cleaning HTML with tidy-html5: the markup repaired into a complete
// document, nothing wrapped, the text kept as UTF-8.
#include <VezMIME/error_handler.h>

#include <string>

// Replaces `html` with its cleaned form. With a collector, tidy's
// diagnostics are run as well and, when there are any, become one entry
// {"description": "HTML validation failed", "output": their text}. When tidy
// fails, "Warning: Failed to clean up HTML" and `html` stays as it was; so
// too, without running tidy, for markup that may nest more than 2,000
// levels deep (tidy recurses per level: a sender's hundred thousand
// unclosed tags would overflow the stack) or that holds more than 200 list
// items outside any list (tidy's time grows with their square).
void tidy_html(std::string& html, vez::error::handler_t* collector);
