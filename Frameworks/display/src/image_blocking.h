#pragma once
// Remote references of message HTML and CSS, rewritten before the viewer's web
// view sees them: every reference this layer recognises becomes a URL of the
// view's private scheme, which the viewer fetches itself, or of its "block-"
// form, which the viewer answers with a placeholder. Each distinct URL gets a
// resource number, and the resource map records what kind of reference it
// was and which checks it met (plain http, known tracker, unknown scheme,
// suspicious formatting, explicitly allowed, changed to https).
//
// This is a layer, not the boundary: what it does not recognise stays as the
// message wrote it (docs/ARCHITECTURE.md lists what), and the web view refuses
// every load outside the private schemes.
//
// Private-scheme URLs. The web engine registers its schemes once at start, so
// the scheme is fixed ("kstn-remote" and "block-kstn-remote") and the view's
// identity travels inside the URL:
//   [block-]<scheme>:<view>/<resource number>/<remote URL>
// The view identity is a fresh UUID per view (lower case), so a message cannot
// name the resources of another view; the remote URL follows unencoded.
//
// Consent is judged on what a browser would load: character references in an
// attribute value (and CSS escapes inside url()) are decoded, and the URL is
// read as the browser's URL parser reads it (control characters and spaces
// around it, tabs and line breaks inside it dropped), before the scheme, the
// allowed set, the allowed-URL pattern and the tracker rules are asked; the
// recorded URL is the one read. A line break dropped so still counts as
// suspicious formatting. The tracker rules and the allowed-URL pattern see an
// http or https host as the browser connects to it: no user name or password
// in front of it, percent escapes decoded, no final dot, backslashes read as
// slashes; and the path as it is requested, without its "." and ".."
// segments. The tracker rules also see a non-ASCII host as the URL parser
// maps it before connecting (characters it ignores dropped, letters in other
// shapes made plain, the rest written "xn--"), a host the engine reads
// as an IPv4 address (one number, octal or hexadecimal parts, an IPv6
// address mapping it) as that address, dotted, and an IPv6 address in one
// spelling of it, as a rule naming one is read (ipv6_host.h). An allowed-URL pattern
// (KsAllowedImageURLRegexp) must match at the start of the URL.
//
// Everything here runs on the main thread, except that the tracker matcher
// has a lock of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class farisvm;

namespace image_blocking {

// One reference: one kind bit, and the outcome of the checks.
enum resource_type_t : uint32_t {
  uses_https = 0x0001,
  uses_http = 0x0002, // strict-blocking category "http"
  img_src = 0x0004,
  img_srcset = 0x0008,
  object_data = 0x0010,
  link_href = 0x0020,
  inline_style = 0x0040,
  style_sheet = 0x0080,
  background_attribute = 0x0100,
  blocked_reference = 0x0200,
  unblocked_by_user = 0x0400, // set by the viewer only, never here
  changed_to_https = 0x0800,
  explicitly_allowed = 0x1000,
  known_tracker = 0x2000, // strict-blocking category "knownTracker"
  unknown_scheme = 0x4000,
  suspicious_formatting = 0x8000,
};

constexpr resource_type_t operator|(resource_type_t a, resource_type_t b)
{
  return static_cast<resource_type_t>(static_cast<uint32_t>(a) | b);
}
constexpr resource_type_t operator&(resource_type_t a, resource_type_t b)
{
  return static_cast<resource_type_t>(static_cast<uint32_t>(a) & b);
}
constexpr resource_type_t operator~(resource_type_t a)
{
  return static_cast<resource_type_t>(~static_cast<uint32_t>(a));
}
constexpr resource_type_t& operator|=(resource_type_t& a, resource_type_t b) { return a = a | b; }
constexpr resource_type_t& operator&=(resource_type_t& a, resource_type_t b) { return a = a & b; }

// The bits by which the viewer's report groups resources.
inline constexpr int32_t sorting_reasons = 0xF802;

struct resource_info_t {
  resource_type_t resource_flags{}; // every reference that got this number
  std::string alt_text;             // of the first img reference with one
  std::string url;                  // as judged and written after the number
};

// Resource number to what was recorded for it; one per web view, filled by
// every call made for that view.
using resource_map_t = std::map<uint64_t, resource_info_t>;

// The bits that block a reference on their own; -1 until set up. The viewer
// reads it too.
extern std::atomic<int32_t> configured_blocking_reasons;
// The next resource number: starts at 1 and only grows, so a number names one
// URL of one call for the life of the process.
extern std::atomic<uint64_t> global_count;

// From the user defaults: 0xE002, without http and known trackers when
// KsResourceStrictBlockingEnabled is off, else less each category listed in
// KsResourceStrictBlockingDisabledCategories ("http", "knownTracker").
void setup_blocking_reasons();

// The scheme registered once at start, and the view whose resources it serves.
inline constexpr char remote_scheme[] = "kstn-remote";
inline constexpr char blocked_prefix[] = "block-";
struct private_scheme_t {
  std::string scheme = remote_scheme; // [a-z][a-z0-9+.-]*
  std::string view;                   // [a-z0-9-]+, a fresh UUID per view
};

// Rewrites the remote references of an HTML document (or, with
// `stylesheet_only`, of a style sheet, which blocks only for the configured
// reasons whatever `block_all` says) and records them in `resource_map`.
// `allowed_urls` are complete URLs the user allowed for this view.
// `mime_type_for_url` answers, for the data URL of an object element of type
// "application/x-apple-msg-attachment", the MIME type of the body part it
// names ("" when none). Returns the source itself when nothing was rewritten.
// The viewer builds its report from the resource map; nothing here adds detail
// entries. A private scheme that breaks the URL form above is a programming
// error and ends the process.
std::string rewrite_urls(std::string const& source_text, private_scheme_t const& private_scheme, bool block_all,
  std::set<std::string> const& allowed_urls, resource_map_t& resource_map, bool stylesheet_only,
  std::function<std::string(std::string const&)> const& mime_type_for_url);

// A URL of a private scheme taken apart; nothing when it is not one of
// `scheme` (or its "block-" form) in the form above.
struct private_url_t {
  bool blocked = false;
  std::string view;
  uint64_t resource_number = 0;
  std::string remote_url;
};
std::optional<private_url_t> parse_private_url(std::string_view url, std::string_view scheme = remote_scheme);

// An http or https URL as the browser connects to it, the form the allowed-URL
// pattern and the tracker rules judge (see above): whoever fetches an allowed
// reference itself fetches this, or a backslash a URL parser takes for part
// of a user name would send it to the host named after the "@". Other URLs
// come back as they are.
std::string url_as_connected(std::string const& url);

// Whether the tracker rules match the reference. Non-ASCII text is folded to
// ASCII first. The rules are read once per process, at the first call, from
// "tracker-blocklist.txt" among the shipped resources and then in "Resources"
// of the support folder.
bool is_known_tracker(std::string_view reference);
// The process's matcher, loaded as above; rules added here count from then on.
farisvm& tracker_matcher();

// Character references decoded as a browser decodes an attribute value:
// numeric ones with or without ";", named ones of HTML 4.01, the names that
// stand for ASCII characters (&colon;, &sol;, &Tab;, &NewLine; ...), and the
// legacy names without ";" unless a letter, digit or "=" follows.
std::string decode_attribute_value(std::string_view value);

} // namespace image_blocking

// The type line of the viewer's report: the first kind bit in the order img
// src, img srcset, object data, link href, inline style, background
// (deprecated), stylesheet; "unknown" without one.
std::string to_s(image_blocking::resource_type_t flags);

namespace text {

// While the range holds two bytes or more and starts and ends with the same
// quote character (' or "), both ends move inwards.
void trim_quote_pairs(char const*& begin, char const*& end);

} // namespace text
