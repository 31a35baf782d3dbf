#pragma once
// mailto links (RFC 6068), and the queries of the application's own URL
// commands, read into the header names and values of a new message.
//
// A URL is trusted only when the application vouches for where it came from;
// any link from a message, a web page or the desktop is untrusted. An
// untrusted URL can set only the always-accepted keys: never a trusted-only
// key (sending at once, attachments, reply address, security choices) and
// never a pseudo-header (a key starting with "#"), whatever the user defaults
// say and however the key is spelt or escaped.
#include <foundation/plist.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace mailto {

// Lower-case key to value; repeated keys are all kept, in URL order.
using headers_t = std::multimap<std::string, std::string>;

// The key "#signature" of a URL is stored under this name.
inline constexpr char signature_key[] = "###signature";

struct key_sets_t {
  std::set<std::string> safe;    // accepted from any URL
  std::set<std::string> trusted; // accepted from trusted URLs only
};

// True for the keys only a trusted URL may set: the trusted-only names and
// every name starting with "#".
bool is_trusted_only(std::string_view key);

// The built-in keys with the header names of `additional`, an array of
// dictionaries in the form of the user default `KsAdditionalComposerHeaders`
// (each gives its "header" string, else its "headerName" string, lower-cased).
// A name that is not a plain header field name, or that only a trusted URL
// may set, is left out after a warning.
key_sets_t make_key_sets(plist::array_t const& additional);

// The key sets of the process, built on first use from the user default
// `KsAdditionalComposerHeaders`; later changes of the default are not seen.
key_sets_t const& key_sets();

// The headers of a mailto URL: its recipients under "to" and the pairs of its
// query. The untrusted body of a URL that carries PGP armour is emptied after
// a warning.
headers_t parse_mailto(std::string_view url, bool trusted);

// Parameters that came from outside other than as a URL (a script, another
// program), with the rules of an untrusted URL: only the always-accepted keys
// stay, values are read as a URL's are.
headers_t filter_untrusted(headers_t const& parameters);

// Every pair of the query of a command URL, without a recipient part and
// without any key filter. The scheme name is not used.
headers_t parse_parameters(std::string_view scheme, std::string_view url);

// The work behind both: `parameters_only` takes every key and skips the
// recipient part; otherwise `keys` (and `trusted`) decide which keys stay.
headers_t parse_parameters(std::string_view url, bool trusted, bool parameters_only, key_sets_t const& keys);

} // namespace mailto
