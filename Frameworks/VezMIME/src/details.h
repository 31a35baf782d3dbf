#pragma once
// Detail entries: what the program shows beside a message (parser problems,
// security results, junk warnings, generation problems, fetch failures). Each
// producer owns one kind and replaces all entries of its kind at once, so
// running a producer again never duplicates its entries.
//
// An entry is a map of texts. "description" is its headline, "context" the
// text the problem was found in, "#priority" one of "signed", "high",
// "encrypted", "medium", "low", "info" (absent reads as "low"), "#buttons" a
// one-line JSON array of button objects, "#hidden" = "composer" hides it while
// composing. Other "#" keys are control keys; every other key is a row of the
// entry's table, ordered by key ("0:Risk analysis" shows as "Risk analysis").
#include <VezMIME/error_handler.h>

#include <cstdint>
#include <string>
#include <vector>

namespace details {

enum details_t : uint32_t {
  security_generation = 1,   // stored in "security-generation-detail"
  send_verification   = 2,
  html_generation     = 4,   // stored in "html-generation-details"
  security_analysis   = 8,
  mailing_list        = 16,
  junk_and_phishing   = 32,
  display_generation  = 64,
  header_parsing      = 256,
  header_analysis     = 512,
  decoding            = 1024,
  canonicalization    = 2048,
  fetch_problems      = 4096,
  tnef                = 8192,
};

using entry_t = vez::error::map_t;
using entries_t = std::vector<entry_t>;

// The priorities from the most severe to the least.
std::vector<std::string> const& priorities();

// The one-line JSON form in which entries travel inside a message header: an
// array of objects, members in key order, values as strings, non-ASCII kept,
// invalid UTF-8 replaced by U+FFFD, no line break anywhere:
//   [ { "#priority": "low", "description": "Signed" }, { ... } ]
// Empty for no entries.
std::string to_json(entries_t const& entries);

// The compact form kept in the store's "#parser-details": the same array
// without any blank between tokens, every line feed of a key or value
// written as "↩" (U+21A9) so that the value stays one line. Empty for no
// entries.
std::string to_compact_json(entries_t const& entries);

// Appends every object of a JSON array to `out`, one entry per object, member
// by member. Anything else (invalid JSON, an object, elements that are not
// objects) adds nothing. A member that is not a string keeps its JSON text.
void append_from_json(std::string const& text, entries_t& out);

} // namespace details
