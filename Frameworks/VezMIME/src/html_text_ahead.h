#pragma once
// The text of a message's inline HTML parts, read ahead on the thread that
// parsed the message (a fetch's connection thread), so that the main thread's
// add of a fetched message finds the Markdown the paragraph index reads
// instead of reading the HTML itself: reading it there doubled the time of a
// first download of mail with HTML parts.
//
// The HTML is read on a scratch tree over the message's own bytes, decoded
// and converted as decode_text_bodies would (an HTML alternative keeps its
// Markdown only where it adds to the plain text), and the scratch goes away:
// the message tree stays as parsed, holding only the Markdown, by part
// position, in its root's `html_texts_ahead`. A tree held until the store
// applies a fetch's results so costs little more than its raw bytes.
//
// Any thread, on a tree no other thread uses at the time. Cannot fail: a part
// that cannot be read ahead is read by the add as before.
#include <memory>
#include <string>

class body_part_t;

// Reads ahead the HTML text of an undecoded message made from its own bytes;
// does nothing for a tree already decoded or made from headers alone.
void read_html_texts_ahead(body_part_t& message);

// The Markdown read ahead for one part of such a tree, taken out of its root:
// nullptr when it was not read ahead; no_header_value when the part adds
// nothing to the text of its plain alternative (or has no text).
std::unique_ptr<std::string> take_html_text_ahead(body_part_t& part);
