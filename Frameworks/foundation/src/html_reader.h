#pragma once
// Reading HTML for the presentation utilities: the parser's document type stays
// opaque here so that the parser's headers stay in the sources that walk it.
//
// libxml2 2.9's HTML parser, always with recovery, no network access and no
// messages. It loads no external entities or document types. It stops at 256
// levels of nesting, dropping the rest: markup nested deeper is read again
// without that limit unless its nesting times its tags is beyond what real
// mail has (our walks keep their place without recursion anyway).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace html {

struct free_document_t {
  void operator()(_xmlDoc* document) const;
};
using document_t = std::unique_ptr<_xmlDoc, free_document_t>;

// Parses UTF-8 `text` with the parser's option bits `options`, to which
// recovery, no network access and no messages are always added. Null when no
// document can be built (empty text, or text too long for the parser).
document_t read(std::string_view text, int options);

// A run of characters the parser added to a text node as it read: the node,
// the length of the node's text with the run, and the parser's byte offset
// in the source then. The offset is never before the run's last character
// and at most text_run_slack bytes short of the run's end, so a run's source
// lies after the offset of the run before it and before its own offset plus
// the slack. Both fit in 32 bits: longer text is not parsed. Runs of a node
// that follow one another are recorded as one while their source spans at
// most text_run_span bytes: a node of a million references is not a million
// records, and a search bounded by runs still reads only a few hundred bytes.
struct text_run_t {
  _xmlNode const* node;
  std::uint32_t text_end;
  std::uint32_t source_offset;
};
constexpr std::size_t text_run_slack = 8;
constexpr std::size_t text_run_span = 256;

// As read(), and `runs` holds the runs of every text node of the document in
// the order they were read (the runs of one node follow one another). Empty
// when what was parsed is not `text` byte for byte (attributes left out),
// where offsets would not be places in `text`.
document_t read(std::string_view text, int options, std::vector<text_run_t>& runs);

} // namespace html
