#pragma once
// Readying a parsed message for the store's add where it was parsed: the part
// of the add's work that needs the message alone and no store state
// (decoding the multiparts and message parts, making the text the paragraph
// index reads canonical, reading an HTML part's Markdown) is done on the
// thread that parsed the message, an import's reading thread for instance,
// so that the main thread's add finds it done and only applies the results. What the store then holds of the
// message is what it holds of the same message added unprepared.
//
// The add records the parser problems a part has before it decodes the part
// ("#parser-details"); decoding and canonicalizing find more, which the
// loaded tree keeps and the store does not. Preparing notes each part's
// problems before it decodes the part, as the private field
// "##parser-details", and the add takes that note (take_parser_details) in
// place of the problems it would have seen. A tree made from headers alone
// is left as it is.
//
// Any thread, on a tree no other thread uses at the time (trees belong to one
// thread at a time); the tree is handed over to the main thread afterwards.
// For messages added as new: an update decides itself what to write. Cannot
// fail: problems found become detail entries, as when the add decodes.
#include <string>

class body_part_t;

namespace database {

void prepare_for_add(body_part_t& message);

// The text a part adds to the paragraph index, given its lower-cased type:
// its canonical text, the Markdown of its HTML (when it has one), or none.
enum class indexed_text_t { none, canonical, html };
indexed_text_t indexed_text_of(body_part_t const& part, std::string const& type);

// The part's parser problems as the store records them (compact JSON, empty
// for none): the note preparing left, which is removed, else the problems
// the part has now.
std::string take_parser_details(body_part_t& part);

} // namespace database
