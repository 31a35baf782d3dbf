#pragma once
// An embedded HTML segment of the composer's text: a piece of HTML (a pasted
// fragment, a signature) that a marker range of the text stands for. The
// message model rebuilds them from a draft's "embedded-html" header; the
// composition layer makes them when it quotes or embeds HTML.
#include <foundation/no_header_value.h>

#include <cstdint>
#include <string>

struct html_segment_t {
  std::string uuid;                     // names the segment in the HTML alternative
  std::string html;
  uint64_t location = 0;                // byte range of the marker in the text
  uint64_t length = 0;
  uint64_t source_location = 0;         // a second range, for the composition layer
  uint64_t source_length = 0;
  std::string markdown;                 // the text that stands for the HTML
  bool renders_as_markdown = false;     // the Markdown text needs no HTML of its own
  std::string trailing = no_header_value;
};
