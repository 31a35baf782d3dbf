#pragma once
// Putting back what the markers stand for. Quoted text that is not trusted
// comes back as plain text even inside a Markdown message: the Markdown
// division is closed, the block converted as plain text, and the division
// opened again. Embedded HTML and the HTML signature go in as they are,
// outside every generated element, so that neither the converters nor the
// message's stylesheet touch them.
#include <composition/generation_run.h>

namespace html {

// The quoted blocks go back into the text, for a conversion of the whole text
// as plain text. Those whose marker is not found stay listed for
// `insert_quoted_blocks`.
void restore_quoted_blocks_in_text(run_t& run);

// Each quoted block still listed replaces the element around its identifier:
// "</div>", the block as plain-text HTML, the converter's division reopened.
// An identifier inside code gets the block as code text instead. A block
// whose identifier is gone is reported.
void insert_quoted_blocks(run_t& run);

// Closes every element open around each embedded identifier and reopens it
// after, wrapping the identifier in one "blockquote class=embedded" per quote
// level. Identifiers that are gone, or that stand where the HTML does not
// nest, are reported; the others are still placed.
void split_around_embedded(run_t& run);

// Puts each embedded run's HTML in place of its identifier, checks the HTML
// signature's tags, drops the empty elements the splitting left and writes
// the inline header. An identifier lost since the splitting is reported.
void insert_embedded_html(run_t& run);

// Gives every "cid:" image whose Content-ID has a known width that width.
void add_image_widths(run_t& run);

} // namespace html
