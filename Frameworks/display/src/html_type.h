#pragma once
// The kinds of document the viewer shows for a message. The value also picks
// the stylesheet of the document (css_manager.h).
#include <cstdint>

namespace html {

enum class type_t : uint32_t {
  headers = 1,     // formatted headers of a message, or every field of a header block
  body = 2,        // one body part shown inline
  details = 3,     // detail and risk entries of one body part
  raw = 4,         // raw source of a message or of a part that cannot be shown
  attachments = 5, // attachments of one message level
};

} // namespace html
