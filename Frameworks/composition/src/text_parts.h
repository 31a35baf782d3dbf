#pragma once
// Reads the text of a stored message, or of any part of one, for quoting
// (purpose "email.reply"), forwarding ("email.forward") or a bundle command
// ("command.canonical"): one alternative of each multipart/alternative, the
// decrypted content in place of its container, HTML as Markdown or as an
// embedded HTML segment, and the part of the message the user selected in the
// viewer. User defaults, read at each call: KsUseSelectedTextForReplies,
// KsNoTextForRepliesByDefault, KsAutomaticUnwrapEnabled, KsDebugHTMLEmbedding.
#include <composition/body_data.h>
#include <composition/reply_options.h>

#include <string>
#include <vector>

class body_part_t;
class event_callback_t;

namespace composition {

// Appends what `part` contributes to `data`. With `skip_text` only the parts
// a forward attaches are collected. Reads `kEmbedHTML`, `kQuoteEmbeddedText`
// and `kIgnoreSelection`; the other bits are handed on.
void get_text_body_parts(std::string const& purpose, body_part_t& part, reply::options options,
                         event_callback_t const* callback, body_data_t& data, bool skip_text);

// The markup a reply to the messages is written in: "markdown", or "unknown"
// when a selection the user made in the HTML of a message that was not
// written in Markdown is quoted and does not read as Markdown.
std::string markup_language(std::vector<body_part_t*> const& parts, event_callback_t const* callback);

} // namespace composition
