#pragma once
// The entry of every header into the program: a raw header block becomes the
// ordered list of its fields, each value decoded to UTF-8, followed by the date
// pseudo-headers the store's date columns read:
//
//   "#date-received"  when the message arrived, UTC ("2003-07-01 08:52:37")
//   "#date-sent"      the Date field, UTC; the arrival time when it has none
//   "#date"           the Date field as written, with its zone ("... +0200")
//
// Names beginning with "#" are the store's own pseudo-headers; a raw block can
// never set one: such fields are skipped with a warning.
//
// Parsing never fails. Malformed lines, a boundary inside the headers and
// fields that claim a pseudo-header's name are noted in the collector; value
// decoding and dates note their own problems under the context
// {"header": name as written}.
//
// Dates are computed with timegm and gmtime_r only, so neither date text
// depends on the process's zone; a date text is read up to 998 bytes, which
// keeps the free-order reading linear enough on hostile input. The sample
// messages of tests/data/messages hold the reviewed output of parsing and
// writing back each one (*.expected; rewrite with KS_UPDATE_EXPECTED=1).
#include <VezMIME/charset.h>
#include <VezMIME/error_handler.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct header_pair_t {
  header_pair_t(std::string const& name_, std::string const& value_) : name(name_), value(value_) { }

  std::string name;  // lower case
  std::string value; // decoded UTF-8

  bool operator==(header_pair_t const&) const = default;
};

using header_list_t = std::vector<header_pair_t>;
using header_map_t = std::multimap<std::string, std::string>;

// Reads the block at [first, last), whose lines end in line feeds (or CR LF:
// an empty CR LF line ends the block too), and returns
// where the body begins: after the empty line that ends the block, at a
// boundary line found among the headers, or at `last`. Each value is decoded
// with `default_charset` and, for undeclared 8-bit text, the charset that
// `fallback_charset` names. The fields are appended to `headers`, the date
// pseudo-headers after them. `collector` may be null.
//
// The return-path check (a message that has a Date but no Return-Path was not
// received: its arrival date is its Date) follows "KsDisableReturnPathCheck"
// unless the flag is given.
char const* parse_headers_func(char const* first, char const* last, header_list_t& headers,
  vez::error::handler_t* collector, std::string const& default_charset, fallback_charset_t const& fallback_charset);
char const* parse_headers_func(char const* first, char const* last, header_map_t& headers,
  vez::error::handler_t* collector, std::string const& default_charset, fallback_charset_t const& fallback_charset);
char const* parse_headers_func(char const* first, char const* last, header_list_t& headers,
  vez::error::handler_t* collector, std::string const& default_charset, fallback_charset_t const& fallback_charset,
  bool disable_return_path_check);

// Whether a header field starts at `first`: a name of 1 to 200 printable
// ASCII characters other than ":", then ":".
bool opens_header_field(char const* first, char const* last);

// Whether the field (lowered) holds addresses with display names: "bcc",
// "cc", "from", "reply-to", "resent-bcc", "resent-from", "resent-to" and "to".
bool is_name_address_header(std::string_view name);

// Unfolds a decoded value in place: a line break with blanks around it becomes
// one blank, a bare break joins the lines. A lone carriage return counts as a
// break too, so that none survives into a value that may be written back into
// mail. NUL bytes and trailing whitespace are removed; leading whitespace stays.
void cleanup_header_body(std::string& body);

// The value without its parenthesised comments, after trimming blanks at both
// ends (for MIME-Version: "1.0 (produced by x)" gives "1.0 "). A ")" outside
// any comment ends the copying.
std::string strip_comments(std::string const& value);
