#pragma once
// The HTML alternative of a message being composed. The generator lives in
// the composition framework, above this one, and installs itself here when
// the program starts (`composition::install_html_generator`); the message
// model asks for HTML through `html::generate_with_installed`.
//
// The generator never blocks: where a bundle command (sanitising, code, math
// or diagram styling, CSS inlining) has not answered yet, it delivers a
// provisional result at once and the complete one later, on the main thread,
// when the commands have finished. Exactly one complete result comes per
// request. When the text body is detached meanwhile, that complete result is
// empty and nothing follows it.
#include <VezMIME/details.h>
#include <VezMIME/image_sizes.h>
#include <foundation/no_header_value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class event_callback_t;
class uuid_provider_t;
struct text_body_t;

namespace html {

using generate_options_t = uint32_t;
// Generated to be stored and sent, not for the live preview: no source
// positions and no caret marker; CSS is inlined and unused rules are dropped.
inline constexpr generate_options_t kPersistent = 1;
// The text is written in a markup language (Markdown conversion and the
// protection of quoted text apply).
inline constexpr generate_options_t kMarkup = 2;
// Quoted lines may be converted as Markdown together with the rest.
inline constexpr generate_options_t kQuotedTextTrusted = 4;

struct result_t {
  // The missing-value marker when the text needs no HTML alternative.
  std::string html = no_header_value;
  // The "embedded-html" header: a compact JSON array of {"plain": [location,
  // length], "uuid": identifier}, one per embedded HTML segment; the marker
  // when there are none.
  std::string inline_header = no_header_value;
  // Math was styled: the text part gets "math=asciimath".
  bool has_math = false;
  // Generation problems first, then failed bundle commands; stored as
  // `details::html_generation`.
  details::entries_t details;
};

// `complete` is false for a provisional result; the complete one follows.
using completion_t = std::function<void(bool complete, result_t const& result)>;

// `name` is "canonical_to_html_alternative" (a message being composed) or
// "canonical_to_html_display" (a stored plain-text part shown as HTML).
// `stylesheet` is the missing-value marker for none; `image_sizes` may be null.
using alternative_generator_t = std::function<void(event_callback_t const* event_callback, std::string const& name,
  std::shared_ptr<uuid_provider_t> const& uuid_provider, std::shared_ptr<image_sizes_t> const& image_sizes,
  std::string const& stylesheet, std::shared_ptr<text_body_t> const& text_body, generate_options_t options,
  completion_t const& completion)>;

// Replaces the installed generator (an empty one uninstalls it); main thread.
void install_generator(alternative_generator_t generator);

// Runs the installed generator. Without one the text goes out alone: one
// complete result without HTML, at once.
void generate_with_installed(event_callback_t const* event_callback, std::string const& name,
  std::shared_ptr<uuid_provider_t> const& uuid_provider, std::shared_ptr<image_sizes_t> const& image_sizes,
  std::string const& stylesheet, std::shared_ptr<text_body_t> const& text_body, generate_options_t options,
  completion_t const& completion);

} // namespace html
