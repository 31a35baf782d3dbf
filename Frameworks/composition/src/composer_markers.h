#pragma once
// Before the composer's text meets a converter, what must not pass through
// it is cut out and stands as a marker identifier from the message's
// provider: letters, digits and hyphens, which both converters leave alone.
// Later stages find the identifiers in the HTML and put the content back.
// Every substitution keeps the caret on the same place of the changed text.
#include <composition/generation_run.h>

namespace html {

// Embedded HTML ("KsHTMLSegmentUUID") and the HTML signature
// ("KsSignatureUUID") runs that carry HTML become their `value`, in list
// order; HTML marked for sanitising goes through "sanitize_html" first. A run
// whose range does not lie in the text after the previous one is left alone
// and reported.
void substitute_attributes(run_t& run);

// Inline math, a span in double backticks: the content becomes its
// identifier, the backticks stay, so that Markdown makes a code element of it.
void cut_inline_math(run_t& run);

// Quoted blocks (runs of lines starting with ">", blank lines between them
// included) become a paragraph of their own holding the identifier.
void cut_quoted_blocks(run_t& run);

// Markdown only: a marker line inside a fenced code block would reach a
// styling command as code. The fence is closed before the marker and opened
// again after it, with its info string.
void repair_fences(run_t& run);

} // namespace html
