#pragma once
// The finish of the HTML alternative before the embedded HTML goes in: the
// live preview marks the element that holds the caret, so that the composer
// can scroll to it; the message gets its stylesheet, inlined into the
// elements by the "inline_css" command or as a style element (scoped to the
// generated divisions when embedded HTML is present, pruned of unused rules
// when it is sent). Embedded HTML and the signature are inserted after this,
// so they are neither scoped nor inlined.
#include <composition/generation_run.h>

namespace html {

// Preview only (source positions on): the element whose source range holds
// the caret gets an attribute named by a fresh identifier, or a span goes in
// front of the nearest element; the body tag carries the identifier. A caret
// outside the text is reported and not marked. Returns the body start tag.
std::string mark_caret(run_t& run);

// Attaches the stylesheet to `run.html` as KsHTMLStylingMethod says:
// "inline", "stylesheet" or "none" (the fragment stays as it is).
void attach_stylesheet(run_t& run, std::string const& body_tag);

// The stylesheet in one rule per line, without comments.
std::string normalized_stylesheet(std::string const& stylesheet);
// Only the rules whose selector can match an element of `html`; rules of
// other forms (identifiers, "*", at-rules) stay.
std::string pruned_stylesheet(std::string const& stylesheet, std::string const& html);
// Each rule limited to the generated division of each class; rules for
// quotations also reach embedded quotation blocks, rules for the body stay.
std::string scoped_stylesheet(std::string const& stylesheet, std::vector<std::string> const& classes);

} // namespace html
