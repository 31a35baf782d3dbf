#pragma once
// Where the program meets URLs inside text: percent escapes, query strings,
// URLs found in plain text and in HTML, and file URLs made from paths and
// read back into them.
//
// Escapes go through Boost.URL 1.81 (make_pct_string_view and decode; encode
// with the path characters of RFC 3986 for from_path), linked privately: no
// Boost header reaches ours. from_path takes relative paths from getcwd and
// gives no URL for a path with a NUL byte.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace url {

// Every percent escape decoded as UTF-8; "+" stays a plus sign. Text that is
// not valid UTF-8 is first read as ISO 8859-1 (after a warning). An escape
// that is cut short or not hexadecimal, or escapes that do not decode to
// well-formed UTF-8 (a lone %FF, an overlong form), give an empty string.
std::string replace_percent_escapes(std::string_view text);

// The pairs of the query after the first "?", keys and values decoded; empty
// without a "?". A piece without "=" maps its key to an empty value, text after
// a second "=" is dropped, and a later key replaces an earlier one. A fragment
// stays part of the last value.
std::map<std::string, std::string> url_to_query_map(std::string_view url);

// The number of ")" at the end of [first, last) that the text does not open
// itself: 0 unless there are more ")" than "(", and never more than that
// excess.
int64_t count_unmatched_parentheses(char const* first, char const* last);

// Finds the first URL ("scheme://…" or "mailto:…") in [first, last). On true,
// [begin, end) is the URL, without trailing punctuation and without closing
// parentheses that belong to the surrounding text. On false the outputs are
// left alone.
bool find(char const* first, char const* last, char const*& begin, char const*& end);

// Whether a URL that `find` took from a sender's text may become a link: web,
// file-transfer, news, calendar and mail addresses, by their scheme in any
// case. Addresses that run script or show the sender's own document when
// clicked (javascript, vbscript, data), local files, and every scheme not
// listed stay text.
bool is_linkable(std::string_view url);

// `find` for the first URL in [first, last) that is linkable: the others
// before it are passed over and stay text.
bool find_linkable(char const* first, char const* last, char const*& begin, char const*& end);

// The first occurrence of the needle in [first, last) that is not inside an
// HTML tag, that is, not followed by a ">" before any "<"; `last` when there
// is none.
char const* relocate(char const* first, char const* last, char const* needle_first, char const* needle_last);

// The "file://" URL of a path, unsafe bytes percent-escaped; a relative path is
// taken from the current folder. Empty when no URL can be made (an empty path,
// or one holding a NUL byte).
std::string from_path(std::string const& path);

// The path a "file://" URL names, the inverse of from_path: the text after
// "file://" with its escapes decoded byte for byte, since a path here is
// bytes in no promised encoding (a name from an old archive or a memory
// stick may not be UTF-8). Empty when the text is no such URL, an escape is
// cut short or not hexadecimal, or the path would hold a NUL byte.
std::string to_path(std::string_view file_url);

} // namespace url
