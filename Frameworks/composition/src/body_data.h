#pragma once
// What reading the text of a stored message collects (`get_text_body_parts`):
// the text a reply quotes or a forward carries, the parts a forward attaches,
// the pictures an embedded HTML part refers to and its embedded segments.
// Made empty by the caller and only appended to; one value may collect the
// reading of several messages. Text emptied between them goes through
// `clear_text`, which forgets how much of it was canonical or stripped.
#include <VezMIME/canonical_text.h>
#include <VezMIME/html_segment.h>
#include "stripping.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class body_part_t;

namespace composition {

struct body_data_t {
  std::vector<body_part_t*> parts;         // attachments of a forward, in reading order; owned by the messages read
  std::vector<body_part_t*> related_parts; // later subparts of a multipart/related whose HTML is embedded
  std::set<std::string> markups;           // "markdown", or the markup parameter of a plain part (the marker for none)
  std::string text;
  std::string embedded_markdown;           // the text that stands for the HTML part being embedded
  std::vector<std::shared_ptr<html_segment_t>> segments;
  // How much of `text` is canonical: each text part read makes only what
  // came after it canonical, so a message of thousands of parts is read in
  // time in proportion to its text.
  canonical_extent_t canonical;
  // Where the user's stripping rules need not search `text` again.
  strip_extent_t stripped;

  void clear_text()
  {
    text.clear();
    canonical = { };
    stripped = { };
  }
};

} // namespace composition
