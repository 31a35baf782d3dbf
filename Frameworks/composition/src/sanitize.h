#pragma once
// Received HTML made harmless by turning it into Markdown and back, which
// keeps only what Markdown can say. The viewer shows HTML this way when the
// user never wants HTML or when the message's structure is suspicious.
//
// The HTML-to-Markdown half, `non_async_html_to_sanitized_markdown`, lives
// with the body parts, whose canonical text of HTML parts is that Markdown.
#include <VezMIME/sanitized_markdown.h>

#include <string>

class event_callback_t;

// Replaces `result` with the HTML of the Markdown form of `html`; when the HTML
// cannot be read at all, with `html` escaped so that it shows as text. The
// callback and the part id are not used: the conversion is synchronous and
// runs no bundle command.
void html_to_sanitized_html(event_callback_t* callback, int part_id, std::string const& html, std::string& result);
