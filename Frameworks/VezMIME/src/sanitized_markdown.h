#pragma once
// HTML as the Markdown-style text that canonical text, quoting, the
// plain-versus-HTML comparison and composition's sanitising read: the text of
// `html_to_markdown` with no-break spaces made plain and no spaces before
// line ends. The one implementation; it lives here because body parts need
// it and sit below composition.
#include <string>
#include <string_view>

// Replaces `markdown` with the text of `html`. False, with `markdown`
// untouched, when no document could be read. The mode is not read.
bool non_async_html_to_sanitized_markdown(int mode, std::string_view html, std::string& markdown);
