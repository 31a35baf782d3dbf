#pragma once
// The headers documents of a message: the formatted headers of the user's
// header layout ("headersList.plist", expanded by the header display
// formatter) and the two-column table of every field of a header block, for
// delivery-status reports, header-only parts and embedded messages that did
// not parse into one message.
//
// These write the content between the document frame of the HTML generator,
// which owns the frame, the display part and the indentation `level`: its
// steps for the two kinds append a `headers` display part, write the frame
// (dark true, theme false), call the function here with the part's HTML and
// its level, and close the frame. Lines are written as the generator writes
// them: `level` tabs, the line, a line feed.
//
// The layout is looked for in the "Resources" folder of the support folder,
// then among the shipped resources; the first found is read once per process
// and kept. While none is found the formatted headers are empty and the next
// call looks again. Main thread only.
#include <display/plist_formatter.h>

#include <cstdint>
#include <memory>
#include <string>

class body_part_t;
class values_data_source_t;

namespace html {

// Whether the formatted headers of a part are left out: when printing the
// outer message (depth 0) and "KsPrintingIncludeMessageHeaders" (default on)
// is off.
bool skips_formatted_headers(bool printing, uint64_t mime_depth);

// The formatted headers of the part that `source` answers for: a "headers"
// division holding the expanded layout and a rule. Nothing without a source
// or without a layout.
void write_formatted_headers(values_data_source_t* source, bool printing, uint64_t& level, std::string& out);

// Every field (not the "#" pseudo-headers) of the part's own header block
// (`own_block`) or of the header blocks that make up its body, one "headers"
// division with a table per block. Names and values are HTML-escaped; the
// delivery-status field names link to their definition.
void write_all_headers(body_part_t const& part, bool own_block, uint64_t& level, std::string& out);
void write_all_headers(char const* first, char const* last, uint64_t& level, std::string& out);

// The process's header layout, or null while no file is found.
std::shared_ptr<plist_formatter_t> header_layout();
// Forgets the layout so that the next use looks again; for tests.
void forget_header_layout();

} // namespace html
