#pragma once
// An editable copy of a stored message ("edit as new"), and the copying of
// text and attachments of a stored message into a new one that copies and
// forwards share.
#include <composition/message_history.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class body_part_t;
class event_callback_t;
struct text_attribute_t;
struct text_body_t;

namespace reply {

using message_completion_t = std::function<void(std::shared_ptr<body_part_t> const& message)>;

// A new message with the stored message's recipients (reformatted), Subject,
// References and In-Reply-To, its text as composer text, its attachments and
// the signing and encryption it was sent with (user defaults
// KsOpenPGPEnabled, KsSMIMEEnabled). The "#" entries of `headers` become its
// pseudo-headers. `completion` gets it once its HTML alternative exists.
void construct_copy_based_on_message(body_part_t& source, composition::headers_t& headers,
                                     event_callback_t* callback, std::string const& stylesheet,
                                     message_completion_t completion);

// An empty text/plain message whose HTML generation runs the bundle filters
// of `callback` and uses the signature's stylesheet.
std::shared_ptr<body_part_t> new_message(event_callback_t* callback, std::string const& stylesheet);

// Hands the text body to the message, whose HTML alternative is generated
// from it (generation options of `generate::options_t`), and calls
// `completion` once no asynchronous work is left.
void generate_then_complete(std::shared_ptr<body_part_t> const& message, std::shared_ptr<text_body_t> body,
                            unsigned options, message_completion_t completion);

// The composer text of a text part, an HTML part (as Markdown) or the first
// part of a container, whose later parts become attachments of `message`
// (of a multipart/related, only those its text refers to). Null when no
// text could be derived.
std::shared_ptr<text_body_t> copy_text_part(body_part_t& source, body_part_t& message,
                                            std::vector<text_attribute_t> const* attributes);

// Every subpart of `source` after the first, through `copy_attachment`.
void copy_attachments(body_part_t& source, body_part_t& message, std::string const& cid_filter);
// `copy_attachment` of each part in turn, the message's multipart updated
// once for them all.
void copy_attachments(std::vector<body_part_t*> const& parts, body_part_t& message, std::string const& cid_filter);

// Appends the part's decoded content as the last attachment of `message`,
// with its name, type and Content-ID. With a `cid_filter` other than the
// missing-value marker, only a part whose Content-ID the filter text
// mentions (or whose Content-ID is empty) is copied.
void copy_attachment(body_part_t& part, body_part_t& message, std::string const& cid_filter);

// Labels a text part (of any text subtype) with the charset its bytes are
// in, replacing a charset parameter it has; other parts are left alone.
void label_charset(body_part_t& part, std::string const& charset);

} // namespace reply
