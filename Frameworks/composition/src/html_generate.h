#pragma once
// The HTML of a composed text: the HTML alternative of a message being
// written ("canonical_to_html_alternative", from the message model) and a
// stored plain-text part shown as HTML ("canonical_to_html_display").
//
// One run: embedded HTML, signatures, inline math and untrusted quoted blocks
// are replaced by stable markers; the text is converted (Markdown or plain);
// quoted blocks come back as plain-text HTML; code, math and diagrams are
// styled by bundle commands or fall back to their escaped source; the preview
// carries the caret marker; the HTML to send carries its stylesheet inline or
// in a style element; the embedded HTML goes in last.
//
// The completion is called once before `generate` returns. When a command
// has not answered yet, that result is provisional (every such command
// represented by its fallback); when the last one has finished the run starts
// again and finds every answer in the scripts manager's cache, so the
// complete result follows, once. A text body detached meanwhile gets one
// empty complete result instead, and nothing after it. Everything runs on the
// main thread.
//
// User defaults, read at each run: KsDebugHTMLEmbedding (a trace on standard
// error), KsAlwaysGenerateHTML, KsNeverDisplayHTML (no links),
// KsBundleCommandForMathStyling, KsBundleCommandForCodeStyling,
// KsBundleCommandForDiagramGeneration, KsHTMLStylingMethod ("inline",
// "stylesheet" or "none"), KsDefaultCSS.
#include <VezMIME/html_generator.h>

namespace html {

// `event_callback` may be null: every styling then falls back. A null text
// body or an empty completion is a caller's error and stops the process.
void generate(event_callback_t const* event_callback, std::string const& name,
  std::shared_ptr<uuid_provider_t> const& uuid_provider, std::shared_ptr<image_sizes_t> const& image_sizes,
  std::string const& stylesheet, std::shared_ptr<text_body_t> const& text_body, generate_options_t options,
  completion_t const& completion);

} // namespace html

namespace composition {

// Makes `html::generate` the message model's generator; once at start.
void install_html_generator();

} // namespace composition
