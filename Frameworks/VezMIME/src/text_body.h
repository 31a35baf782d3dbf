#pragma once
// The composer's text model of a message: the text the user types, with its
// attribute runs, caret and markup. The composer and the body part share it;
// HTML generation reads it.
//
// `detached` ends its use: set when a newer model replaced it in the part or
// the part died. Work still in flight for it then stops: a generation still
// running delivers one empty final result, text edits stop writing into the
// part.
#include <foundation/no_header_value.h>

#include <cstdint>
#include <string>
#include <vector>

// One attribute run: a range of the text that stands for something else.
struct text_attribute_t {
  std::string value;                 // the marker identifier that stands for the run
  uint64_t location = 0;             // byte range in the text
  uint64_t length = 0;
  std::string html = no_header_value; // the HTML the run stands for; the marker for none
  std::string name;                  // "KsHTMLSegmentUUID", "KsSignatureUUID", ...
  bool needs_sanitizing = false;     // cleared once `html` has been sanitised
};

struct text_body_t {
  std::string text;                          // UTF-8
  std::vector<text_attribute_t> attributes;  // ascending `location`
  int64_t selection = -1;                    // byte position of the caret, -1 for none
  std::string markup = no_header_value;      // "none", "markdown", "?" or another markup name
  std::string markup_alternative = no_header_value; // "html" when an HTML alternative is wanted
  bool detached = false;
};
