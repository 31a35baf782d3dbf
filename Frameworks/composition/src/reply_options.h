#pragma once
// The kinds of replies, forwards and text reading, as one bit set.
#include <cstdint>

namespace reply {

using options = uint32_t;

enum : options {
  kReplySender = 0x1,
  kReplyAll = 0x2,
  kReplyList = 0x4,
  kForwardAsAttachment = 0x10,
  kForwardAsAttachmentAlt = 0x20,
  kEmbedHTML = 0x40,
  kEmbedHTMLHeuristic = 0x80,
  kFollowUp = 0x100,
  kQuoteEmbeddedText = 0x200,
  kIgnoreSelection = 0x400,
  kHeadersOnly = 0x800,
};

} // namespace reply
