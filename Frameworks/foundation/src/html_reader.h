#pragma once
// Reading HTML for the presentation utilities: the parser's document type stays
// opaque here so that the parser's headers stay in the sources that walk it.
//
// libxml2 2.9's HTML parser, always with recovery, no network access and no
// messages. It loads no external entities or document types. It stops at 256
// levels of nesting, dropping the rest: markup nested deeper is read again
// without that limit unless its nesting times its tags is beyond what real
// mail has (our walks keep their place without recursion anyway).
#include <memory>
#include <string_view>

struct _xmlDoc;

namespace html {

struct free_document_t {
  void operator()(_xmlDoc* document) const;
};
using document_t = std::unique_ptr<_xmlDoc, free_document_t>;

// Parses UTF-8 `text` with the parser's option bits `options`, to which
// recovery, no network access and no messages are always added. Null when no
// document can be built (empty text, or text too long for the parser).
document_t read(std::string_view text, int options);

} // namespace html
