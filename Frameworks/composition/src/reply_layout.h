#pragma once
// The layout of a new message's composer text around the quoted or
// forwarded messages: where the signature goes (posting style "top" or
// "bottom"), where the caret stands ("#selected-range", user default
// KsCaretPlacement: "aboveSignature", "alwaysOnTop" or
// "alwaysOnTopWithNewlines", read at each construction), whether the HTML of
// an input message is embedded, where the embedded HTML segments land, and
// the text attributes that tell the HTML generation where the HTML signature
// and the segments belong.
#include <composition/body_data.h>
#include <composition/message_history.h>
#include <composition/reply_options.h>
#include <VezMIME/text_body.h>

#include <cstdint>
#include <string>
#include <vector>

class body_part_t;

namespace reply {

class layout_t {
public:
  // Reads "###signature" (canonicalised, with a warning when that changes
  // it) and "#posting-style" from the parameters.
  layout_t(composition::headers_t const& parameters, options options);

  // Before any input message: the caret at the start, and a signature that
  // goes above the quoted text.
  void top(std::string& text, composition::headers_t& parameters, bool has_input_messages);
  // Once all input messages were read: the segment markers become their
  // text; then, for bottom posting, the caret and the signature.
  void place_segments(std::string& text, composition::body_data_t& data) const;
  void bottom(std::string& text, body_part_t& message);
  // The signature attribute and one attribute per segment, in text order.
  std::vector<text_attribute_t> attributes(composition::headers_t const& parameters,
                                           composition::body_data_t const& data) const;

  std::string const& signature() const { return _signature; }

private:
  void place_signature(std::string& text);

  bool _reply;
  std::string _signature;
  std::string _posting_style;
  std::string _caret_placement;
  uint64_t _signature_location = 0;
  uint64_t _signature_length = 0;
  bool _signature_placed = false;
  bool _signature_at_bottom = false;
};

// The attribute of the text range an embedded HTML segment stands for.
text_attribute_t segment_attribute(html_segment_t const& segment, bool needs_sanitizing);

// The options the text of one input message is read with: embedding is
// dropped for Markdown messages without embedded HTML, for suspicious HTML
// structures and, with the heuristic, for HTML that uses only trivial tags;
// `kQuoteEmbeddedText` is added.
options embedding_options(body_part_t& message, options options);

} // namespace reply
