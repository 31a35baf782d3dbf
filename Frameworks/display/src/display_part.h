#pragma once
// One document of the message viewer: the generator turns a message into an
// ordered list of these, one per display part, and the viewer stacks one view
// per part in list order.
//
// Trust: `origin` says whether the document carries markup or text of the
// message (`message`) or only markup this program wrote, with every message
// value escaped (`program`). The viewer acts on internal URLs
// ("kstn-internal://", "kstn-action://") and on detail buttons only in
// `program` documents, and on a button only when the kind of its entry
// (`entry_kinds`, one per entry table in document order) is one this program
// computes itself (see docs/ARCHITECTURE.md).
#include <display/html_type.h>

#include <VezMIME/details.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class body_part_t;

namespace html {

// Where attachment parts go after a run.
enum class attachments_location_t : uint32_t {
  in_place = 0, // where the tree walk produced them
  first = 1,    // per message level, right behind that level's headers part
  last = 2,     // per message level, behind all other parts of that level
};

// Who wrote a document's markup.
enum class origin_t : uint32_t {
  program = 0, // markup of ours; message values only as escaped text
  message = 1, // carries the message's own markup or text turned into markup
};

} // namespace html

namespace mime {

struct part_t {
  int32_t id = -1;                  // the body part the document belongs to
  uint64_t mime_level = 0;          // depth of that body part below the root
  uint64_t indentation_level = 0;   // embedded messages and decrypted layers around it
  std::string html;                 // the document (UTF-8); the plain text itself for the raw view
  bool own_html = false;            // an HTML body shown as the message's own markup
  html::type_t type = html::type_t::body;
  bool general_stylesheet_used = false;
  bool complete = false;            // closed, and no script still works on it
  body_part_t* body_part = nullptr; // attachment parts only; not owned
  html::origin_t origin = html::origin_t::program;
  bool plain_text = false;          // `html` is plain text for a text view, never to be loaded as HTML (the raw source)
  std::vector<details::details_t> entry_kinds; // details documents: the kind of each entry shown, in order
};

using part_ptr_t = std::shared_ptr<part_t>;
using parts_t = std::vector<part_ptr_t>;

} // namespace mime
