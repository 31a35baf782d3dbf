#include "image_blocking.h"

#include "ipv6_host.h"
#include "tracker_matcher.h"

#include <foundation/application.h>
#include <foundation/format_string_transform.h>
#include <foundation/html_entities.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/utf8.h>

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

namespace image_blocking {

std::atomic<int32_t> configured_blocking_reasons{ -1 };
std::atomic<uint64_t> global_count{ 1 };

namespace {

constexpr char list_name[] = "tracker-blocklist.txt";

int32_t blocking_reasons()
{
  if(configured_blocking_reasons.load() == -1)
    setup_blocking_reasons();
  return configured_blocking_reasons.load();
}

bool always_change_to_https()
{
  static bool const value = vez::defaults::get_bool("KsMessageDisplayMakeHttps");
  return value;
}

// The compiled KsAllowedImageURLRegexp, compiled again only when its text changes.
regexp::pattern_t allowed_pattern()
{
  static std::mutex mutex;
  static std::string compiled_text;
  static regexp::pattern_t pattern;
  std::string const text = get_cf_preferences_string("KsAllowedImageURLRegexp", "");
  std::lock_guard const lock(mutex);
  if(text != compiled_text)
  {
    pattern = text.empty() ? regexp::pattern_t() : regexp::pattern_t(text);
    compiled_text = text;
  }
  return pattern;
}

bool is_valid_private_scheme(private_scheme_t const& scheme)
{
  auto const lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if(scheme.scheme.empty() || !(scheme.scheme[0] >= 'a' && scheme.scheme[0] <= 'z') || scheme.view.empty())
    return false;
  return std::all_of(scheme.scheme.begin(), scheme.scheme.end(),
           [&](char c) { return lower_alnum(c) || c == '+' || c == '-' || c == '.'; }) &&
    std::all_of(scheme.view.begin(), scheme.view.end(), [&](char c) { return lower_alnum(c) || c == '-'; });
}

// ---- Reading references as a browser does

uint32_t numeric_reference_value(uint32_t value)
{
  // What a browser makes of the values a document may not name.
  static constexpr uint16_t windows_1252[32] = { 0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
    0x2030, 0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178 };
  if(value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0xFFFD;
  if(value >= 0x80 && value <= 0x9F)
    return windows_1252[value - 0x80];
  return value;
}

// Names outside HTML 4.01 that stand for ASCII characters: the ones that can
// hide the parts of a URL that matter here.
std::optional<char> ascii_reference(std::string_view name)
{
  struct name_t {
    std::string_view name;
    char c;
  };
  static constexpr name_t names[] = { { "Tab", '\t' }, { "NewLine", '\n' }, { "excl", '!' }, { "QUOT", '"' },
    { "num", '#' }, { "dollar", '$' }, { "percnt", '%' }, { "AMP", '&' }, { "apos", '\'' }, { "lpar", '(' },
    { "rpar", ')' }, { "ast", '*' }, { "midast", '*' }, { "plus", '+' }, { "comma", ',' }, { "period", '.' },
    { "sol", '/' }, { "colon", ':' }, { "semi", ';' }, { "LT", '<' }, { "equals", '=' }, { "GT", '>' },
    { "quest", '?' }, { "commat", '@' }, { "lsqb", '[' }, { "lbrack", '[' }, { "bsol", '\\' }, { "rsqb", ']' },
    { "rbrack", ']' }, { "Hat", '^' }, { "lowbar", '_' }, { "UnderBar", '_' }, { "grave", '`' },
    { "DiacriticalGrave", '`' }, { "lcub", '{' }, { "lbrace", '{' }, { "verbar", '|' }, { "vert", '|' },
    { "VerticalLine", '|' }, { "rcub", '}' }, { "rbrace", '}' } };
  for(auto const& entry : names)
  {
    if(entry.name == name)
      return entry.c;
  }
  return std::nullopt;
}

// The text of a named reference with ";", or nothing when the name is unknown.
std::optional<std::string> named_reference(std::string_view name)
{
  if(std::optional<char> const c = ascii_reference(name))
    return std::string(1, *c);
  std::string const reference = "&" + std::string(name) + ";";
  std::string decoded = decode::entities(reference);
  if(decoded == reference)
    return std::nullopt;
  return decoded;
}

// Legacy names a browser also reads without ";": those of HTML 4.01 up to
// U+00FF, and a few upper-case spellings.
std::optional<std::string> legacy_reference(std::string_view name)
{
  for(std::string_view upper : { "AMP", "LT", "GT", "QUOT", "COPY", "REG" })
  {
    if(name == upper)
      return named_reference(name == "COPY" ? "copy" : name == "REG" ? "reg" : name);
  }
  std::optional<std::string> decoded = named_reference(name);
  if(!decoded || ascii_reference(name))
    return std::nullopt;
  auto const* bytes = reinterpret_cast<unsigned char const*>(decoded->data());
  bool const latin1 = decoded->size() == 1 || (decoded->size() == 2 && bytes[0] <= 0xC3);
  return latin1 ? decoded : std::nullopt;
}

bool is_ascii_alnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


// CSS escapes decoded: a backslash with up to six hex digits (and one white
// space after them), an escaped line break dropped, any other character as itself.
std::string css_unescape(std::string_view text)
{
  std::string out;
  for(size_t i = 0; i < text.size();)
  {
    if(text[i] != '\\' || i + 1 == text.size())
    {
      out += text[i++];
      continue;
    }
    ++i;
    if(text::hex_digit_value(text[i]) >= 0)
    {
      uint32_t value = 0;
      for(size_t digits = 0; digits < 6 && i < text.size() && text::hex_digit_value(text[i]) >= 0; ++digits, ++i)
        value = value * 16 + static_cast<uint32_t>(text::hex_digit_value(text[i]));
      if(i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
        i += 2;
      else if(i < text.size() && std::string_view(" \t\n\r\f").find(text[i]) != std::string_view::npos)
        ++i;
      if(value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        value = 0xFFFD;
      utf8::encode(value, std::back_inserter(out));
    }
    else if(text[i] == '\n' || text[i] == '\r' || text[i] == '\f')
      ++i;
    else
      out += text[i++];
  }
  return out;
}

// Written back into CSS so that it reads as `url` again.
std::string css_escape(std::string_view url)
{
  std::string out;
  for(char c : url)
  {
    auto const byte = static_cast<unsigned char>(c);
    if(byte >= 0x80 || is_ascii_alnum(c) || std::string_view("-._~:/?#[]@!$&*+,;=%").find(c) != std::string_view::npos)
      out += c;
    else
      out += text::format("\\%x ", byte);
  }
  return out;
}

std::string html_escape(std::string_view text)
{
  std::string out;
  html_copy(text.begin(), text.end(), std::back_inserter(out), true);
  return out;
}

// ---- The output

// Builds the output lazily: nothing is copied until the first reference is
// rewritten, so a document without remote references comes back as it was.
struct writer_t {
  explicit writer_t(std::string_view text) : input(text) { }

  std::string_view input;
  size_t cursor = 0;
  std::string output;
  bool started = false;

  // Copies the input up to `position` once the output has started.
  void catch_up(size_t position)
  {
    if(started && position > cursor)
    {
      output.append(input, cursor, position - cursor);
      cursor = position;
    }
  }

  void replace(size_t begin, size_t end, std::string_view text)
  {
    started = true;
    output.append(input, cursor, begin - cursor);
    output += text;
    cursor = end;
  }
};

struct state_t {
  private_scheme_t const& scheme;
  bool block_all;
  regexp::pattern_t allowed_pattern;
  std::set<std::string> const& allowed_urls;
  resource_map_t& resource_map;
  std::map<std::string, uint64_t> url_numbers;
  std::function<std::string(std::string const&)> const& mime_type_for_url;
};

// How the reference is written where it stands: in HTML (character references
// already decoded by the caller) or in CSS (escapes still in it).
enum class context_t { html, css };

// A URL as the browser's URL parser reads it before anything else: without
// the control characters and spaces around it, and without the tabs and line
// breaks inside it (a tab in a host name would otherwise hide the host from
// the tracker rules while the browser still loads from it).
std::string as_read_by_browser(std::string_view url)
{
  auto const outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while(!url.empty() && outer(url.front()))
    url.remove_prefix(1);
  while(!url.empty() && outer(url.back()))
    url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for(char c : url)
  {
    if(c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

// A path (from its first "/") as the browser requests it: its "." and ".."
// segments, also written with "%2e", resolved; one at the end leaves the
// path ending in "/", and ".." never climbs above the root.
std::string without_dot_segments(std::string_view path)
{
  auto const is_dot = [](std::string_view segment) { return segment == "." || text::ascii_iequals(segment, "%2e"); };
  auto const is_dot_dot = [](std::string_view segment) {
    return segment == ".." || text::ascii_iequals(segment, ".%2e") || text::ascii_iequals(segment, "%2e.") ||
      text::ascii_iequals(segment, "%2e%2e");
  };
  if(path.empty() || path.front() != '/')
    return std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  for(bool last = false; !last;)
  {
    size_t const slash = rest.find('/');
    last = slash == std::string_view::npos;
    std::string_view const segment = rest.substr(0, slash);
    if(is_dot_dot(segment))
    {
      if(!segments.empty())
        segments.pop_back();
    }
    if(is_dot_dot(segment) || is_dot(segment))
    {
      if(last)
        segments.emplace_back();
    }
    else
      segments.push_back(segment);
    if(!last)
      rest.remove_prefix(slash + 1);
  }
  std::string out;
  for(std::string_view const segment : segments)
    (out += '/') += segment;
  return out.empty() ? "/" : out;
}

// An http or https URL with its host written as the browser connects to it,
// for the rules that name hosts: no user name or password before the host,
// its percent escapes decoded, no final dot, and backslashes read as the
// slashes they stand for; and its path as the browser requests it ("/" for
// none). Other URLs come back as they are.
std::string with_plain_host(std::string const& url)
{
  size_t const colon = url.find(':');
  if(colon == std::string::npos)
    return url;
  std::string const scheme = text::ascii_lowercase(std::string_view(url).substr(0, colon));
  if(scheme != "http" && scheme != "https")
    return url;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  while(!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
    rest.remove_prefix(1);
  size_t const authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if(size_t const at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if(!host.empty() && host.front() != '[')
  {
    if(size_t const port_at = host.find(':'); port_at != std::string_view::npos)
    {
      port = host.substr(port_at);
      host = host.substr(0, port_at);
    }
  }
  std::string plain;
  for(size_t i = 0; i < host.size(); ++i)
  {
    // Only what can stand in a host name: an escaped "@" or "/" would make
    // another URL of it, which the browser refuses to load.
    int const value = host[i] == '%' && i + 2 < host.size() && text::hex_digit_value(host[i + 1]) >= 0 && text::hex_digit_value(host[i + 2]) >= 0
      ? text::hex_digit_value(host[i + 1]) * 16 + text::hex_digit_value(host[i + 2]) : -1;
    if(value >= 0x80 || (value >= 0 && (is_ascii_alnum(static_cast<char>(value)) || value == '-' || value == '.')))
    {
      plain += static_cast<char>(value);
      i += 2;
    }
    else
      plain += host[i];
  }
  while(!plain.empty() && plain.back() == '.')
    plain.pop_back();
  std::string path(rest.substr(authority_end));
  size_t const path_end = std::min(path.find_first_of("?#"), path.size());
  std::replace(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(path_end), '\\', '/');
  // The browser asks for the root when the URL names no path.
  std::string const requested = path_end == 0 ? std::string("/") : without_dot_segments(std::string_view(path).substr(0, path_end));
  path = requested + path.substr(path_end);
  return url.substr(0, colon) + "://" + plain + std::string(port) + path;
}

// The forms of a URL from `with_plain_host` whose non-ASCII host name is
// mapped as a URL parser maps it before connecting: characters it ignores
// (soft hyphens, zero-width ones) dropped, letters and dots in other shapes
// (circled, mathematical, full-width) made plain, the rest written "xn--".
// The web engine keeps the older, transitional rules, later parsers the
// other ones; a name a set of rules refuses is not loaded under it. Empty
// for an ASCII host.
std::vector<std::string> with_mapped_host(std::string const& plain)
{
  size_t const host_begin = plain.find("://");
  if(host_begin == std::string::npos)
    return {};
  std::string_view const rest = std::string_view(plain).substr(host_begin + 3);
  std::string_view const host = rest.substr(0, std::min(rest.find_first_of(":/?#"), rest.size()));
  if(std::none_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return {};
  static UIDNA* const mappings[] = {
    [] { UErrorCode error = U_ZERO_ERROR; return uidna_openUTS46(UIDNA_DEFAULT, &error); }(),
    [] { UErrorCode error = U_ZERO_ERROR; return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &error); }(),
  };
  std::vector<std::string> forms;
  for(UIDNA const* mapping : mappings)
  {
    if(!mapping)
      continue;
    char ascii[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    int32_t const length = uidna_nameToASCII_UTF8(mapping, host.data(), static_cast<int32_t>(host.size()), ascii,
      sizeof(ascii), &info, &error);
    if(U_FAILURE(error) || info.errors != 0 || length <= 0 || length >= static_cast<int32_t>(sizeof(ascii)))
      continue;
    std::string form = plain.substr(0, host_begin + 3) + std::string(ascii, static_cast<size_t>(length)) +
      std::string(rest.substr(host.size()));
    if(std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  }
  return forms;
}

// One part of a host that ends in a number, as the web engine's URL parser
// reads it: "0x" in front for hexadecimal (nothing after it is 0), another
// "0" in front for octal, else decimal. Nothing when a digit is out of its
// base or the value outgrows 32 bits.
std::optional<uint64_t> ipv4_part(std::string_view part)
{
  unsigned base = 10;
  if(part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
  {
    base = 16;
    part.remove_prefix(2);
  }
  else if(part.size() >= 2 && part[0] == '0')
  {
    base = 8;
    part.remove_prefix(1);
  }
  else if(part.empty())
    return std::nullopt;
  uint64_t value = 0;
  for(char const c : part)
  {
    int const digit = text::hex_digit_value(c);
    if(digit < 0 || static_cast<unsigned>(digit) >= base)
      return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if(value > 0xFFFFFFFFu)
      return std::nullopt;
  }
  return value;
}

std::string dotted(uint32_t address)
{
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
    std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The IPv4 address, dotted, that the engine connects to for a host (no port,
// no user name, no brackets): one of up to four numeric parts, the last
// filling the bytes the others leave, with one final dot allowed. Nothing
// for any other host, a host name included, and for a number the engine
// refuses.
std::optional<std::string> ipv4_address(std::string_view host)
{
  if(!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  std::vector<std::string_view> parts;
  for(size_t from = 0; parts.size() <= 4;)
  {
    size_t const dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if(dot == std::string_view::npos)
      break;
    from = dot + 1;
  }
  if(parts.empty() || parts.size() > 4)
    return std::nullopt;
  uint64_t address = 0;
  for(size_t i = 0; i < parts.size(); ++i)
  {
    std::optional<uint64_t> const value = ipv4_part(parts[i]);
    if(!value)
      return std::nullopt;
    bool const last = i + 1 == parts.size();
    if(!last && *value > 0xFF)
      return std::nullopt;
    if(last)
    {
      unsigned const bits = 8 * static_cast<unsigned>(5 - parts.size());
      if(*value >> bits)
        return std::nullopt;
      address = address << bits | *value;
    }
    else
      address = address << 8 | *value;
  }
  return dotted(static_cast<uint32_t>(address));
}

// A URL from `with_plain_host` or `with_mapped_host` whose host the engine
// reads as an IP address, with that address in the one spelling the rules
// are brought to in its place: an IPv4 one dotted, also when an IPv6
// address maps it, an IPv6 one as `ipv6_host::canonical` writes it. Nothing
// when the host is no such address or already written so.
std::optional<std::string> with_address_host(std::string const& form)
{
  size_t const host_begin = form.find("://");
  if(host_begin == std::string::npos)
    return std::nullopt;
  std::string_view const rest = std::string_view(form).substr(host_begin + 3);
  size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  if(!rest.starts_with('['))
    host_end = std::min(rest.find(':'), host_end);
  else if(size_t const bracket = rest.find(']'); bracket != std::string_view::npos && bracket < host_end)
    host_end = bracket + 1;
  std::string_view const host = rest.substr(0, host_end);
  std::optional<std::string> const address = host.starts_with('[') ? ipv6_host::canonical(host) : ipv4_address(host);
  if(!address || *address == host)
    return std::nullopt;
  return form.substr(0, host_begin + 3) + *address + std::string(rest.substr(host_end));
}

bool is_suspicious(std::string_view url)
{
  static regexp::pattern_t const end_tag("(?im)%3C/");
  return url.find_first_of("\r\n") != std::string_view::npos ||
    regexp::search(end_tag, url.data(), url.data() + url.size()).matched();
}

bool is_allowed(state_t const& state, std::string const& url)
{
  if(state.allowed_urls.count(url))
    return true;
  if(!state.allowed_pattern.compiled())
    return false;
  // Anchored at the start: a pattern naming a host must not be satisfied by
  // that name in the query of another host's URL, nor by a user name that
  // looks like it in front of another host.
  std::string const judged = with_plain_host(url);
  char const* const first = judged.data();
  return regexp::search(state.allowed_pattern, first, first + judged.size(), first, first).matched();
}

// One reference: judged, numbered, rewritten and recorded. Whether it was blocked.
bool rewrite_url(resource_type_t kind, state_t& state, writer_t& writer, size_t begin, size_t end,
  std::string const& alt_text, context_t context)
{
  std::string_view const raw = writer.input.substr(begin, end - begin);
  std::string const decoded = context == context_t::css ? css_unescape(raw) : std::string(raw);
  // Judged, numbered and written as the browser reads it; the line breaks it
  // drops still make the reference suspicious.
  std::string const read = as_read_by_browser(decoded);
  size_t const colon = read.find(':');
  if(colon == std::string::npos)
    return false;
  std::string const scheme = text::ascii_lowercase(std::string_view(read).substr(0, colon));
  if(scheme == "cid" || scheme == "data" || scheme == "kstn-internal")
    return false;

  resource_type_t flags = kind | (scheme == "http" ? uses_http : scheme == "https" ? uses_https : unknown_scheme);
  std::string url = read;
  if((flags & uses_http) && always_change_to_https())
  {
    url = "https" + read.substr(colon);
    flags = (flags & ~uses_http) | uses_https | changed_to_https;
  }
  if(is_suspicious(decoded))
    flags |= suspicious_formatting;
  if(!(flags & unknown_scheme))
  {
    if(is_allowed(state, url))
      flags |= explicitly_allowed;
    std::string const plain = with_plain_host(read);
    bool tracker = is_known_tracker(read) || (plain != read && is_known_tracker(plain));
    std::vector<std::string> forms = with_mapped_host(plain);
    forms.insert(forms.begin(), plain);
    for(std::string const& form : forms)
    {
      if(form != plain)
        tracker = tracker || is_known_tracker(form);
      if(std::optional<std::string> const address = with_address_host(form))
        tracker = tracker || is_known_tracker(*address);
    }
    if(tracker)
      flags |= known_tracker;
  }
  bool const blocked = !(flags & explicitly_allowed) &&
    (state.block_all || (static_cast<uint32_t>(flags) & static_cast<uint32_t>(blocking_reasons())));
  if(blocked)
    flags |= blocked_reference;

  auto const [numbered, added] = state.url_numbers.try_emplace(url, 0);
  if(added)
    numbered->second = global_count.fetch_add(1);
  uint64_t const number = numbered->second;

  std::string text = blocked ? blocked_prefix : "";
  text += state.scheme.scheme + ":" + state.scheme.view + "/" + std::to_string(number) + "/";
  text += decoded == raw ? url : css_escape(url);
  writer.replace(begin, end, text);

  resource_info_t& info = state.resource_map[number];
  info.resource_flags |= flags;
  if(info.alt_text.empty())
    info.alt_text = alt_text;
  if(info.url.empty())
    info.url = url;
  return blocked;
}

// Runs `step` over an attribute value as a browser reads it. A value with
// character references is decoded, rewritten on its own and written back
// escaped, so the rewritten URL reads back as the one that was judged.
template <typename Step>
bool with_attribute_value(writer_t& writer, size_t begin, size_t end, Step const& step)
{
  std::string_view const raw = writer.input.substr(begin, end - begin);
  if(raw.find('&') == std::string_view::npos)
    return step(writer, begin, end);
  std::string const decoded = decode_attribute_value(raw);
  writer_t inner(decoded);
  bool const result = step(inner, size_t(0), decoded.size());
  if(inner.started)
  {
    inner.catch_up(decoded.size());
    writer.replace(begin, end, html_escape(inner.output));
  }
  return result;
}

void trim_quotes(std::string_view input, size_t& begin, size_t& end)
{
  char const* first = input.data() + begin;
  char const* last = input.data() + end;
  text::trim_quote_pairs(first, last);
  begin = static_cast<size_t>(first - input.data());
  end = static_cast<size_t>(last - input.data());
}

regexp::match_t search(regexp::pattern_t const& pattern, std::string_view input, size_t from, size_t end)
{
  char const* const first = input.data();
  return regexp::search(pattern, first, first + end, first + from, first + end);
}

bool is_tag_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_with_word(std::string_view input, size_t at, std::string_view word)
{
  return text::ascii_iequals(input.substr(at, word.size()), word);
}

size_t skip_tag_space(std::string_view input, size_t at)
{
  while(at < input.size() && is_tag_space(input[at]))
    ++at;
  return at;
}

// The reference inside "url(" whose argument starts at `at` (white space
// already passed, `after_space` when there was some), read up to `end`: a
// quoted one runs to its first quote when quotes, white space and ")"
// follow, else to its last ")" before that quote; an unquoted one is the run
// up to a quote, ";" or parenthesis, which must be ")". Read by hand: the
// pattern this replaces tried every split of an unclosed argument against
// the white space after it, for seconds on a few thousand spaces, and gave
// up on a long one.
std::optional<std::pair<size_t, size_t>> url_argument(std::string_view input, size_t at, size_t end, bool after_space)
{
  std::string_view const css = input.substr(0, end);
  auto const is_quote = [](char c) { return c == '"' || c == '\''; };
  if(at < end && is_quote(css[at]))
  {
    size_t const quote = std::min(css.find_first_of("\"'", at + 1), end);
    if(quote > at + 1)
    {
      size_t after = quote;
      while(after < end && is_quote(css[after]))
        ++after;
      after = skip_tag_space(css, after);
      if(after < end && css[after] == ')')
        return std::make_pair(at + 1, quote);
      size_t const paren = css.substr(at + 2, quote - at - 2).rfind(')');
      if(paren != std::string_view::npos)
        return std::make_pair(at + 1, at + 2 + paren);
    }
  }
  size_t const stop = std::min(css.find_first_of("\"';()", at), end);
  // "url( )" holds white space alone: a reference too, one that names nothing.
  if((stop > at || after_space) && stop < end && css[stop] == ')')
    return std::make_pair(at, stop);
  return std::nullopt;
}

// The url() references of CSS text [from, end). The scan ends at the first
// reference it leaves as it is.
void rewrite_url_for_style(resource_type_t kind, state_t& state, writer_t& writer, size_t from, size_t end)
{
  static regexp::pattern_t const url_start("(?i)\\burl\\s*\\(\\s*");
  size_t position = from;
  while(position < end)
  {
    regexp::match_t const start = search(url_start, writer.input, position, end);
    if(!start)
      return;
    size_t const at = static_cast<size_t>(start.end());
    std::optional<std::pair<size_t, size_t>> const argument =
      url_argument(writer.input, at, end, writer.input[at - 1] != '(');
    if(!argument)
    {
      position = static_cast<size_t>(start.begin()) + 1;
      continue;
    }
    size_t const cursor = writer.cursor;
    rewrite_url(kind, state, writer, argument->first, argument->second, "", context_t::css);
    if(writer.cursor == cursor)
      return;
    position = writer.cursor;
  }
}

void rewrite_urls_for_stylesheet(resource_type_t kind, state_t& state, writer_t& writer, size_t from, size_t end)
{
  rewrite_url_for_style(kind, state, writer, from, end);
  writer.catch_up(end);
}

void rewrite_type(writer_t& writer, size_t begin, size_t end, std::string const& value)
{
  writer.replace(begin, end, html_escape(value));
}

// The img element with attribute text [from, end); whether a reference was blocked.
bool rewrite_img(state_t& state, writer_t& writer, size_t from, size_t end)
{
  static regexp::pattern_t const img_pattern(
    "(?im)(src(?:set)?)\\s*=\\s*(\"[^\"]*\"|'[^']*'|[a-z][a-z0-9+\\-.]*:[^\\s<>]*)");
  static regexp::pattern_t const alt_pattern("(?im)alt\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s<>]*)");
  static regexp::pattern_t const srcset_pattern("(?im)\\s*([^, ]+)[^,]*,?");
  std::string_view const input = writer.input;
  bool blocked = false;
  for(size_t position = from; position < end;)
  {
    regexp::match_t const match = search(img_pattern, input, position, end);
    if(!match)
      break;
    std::string alt_text;
    if(regexp::match_t const alt = search(alt_pattern, input, position, end))
    {
      size_t alt_begin = static_cast<size_t>(alt.begin(1)), alt_end = static_cast<size_t>(alt.end(1));
      trim_quotes(input, alt_begin, alt_end);
      alt_text.assign(input.substr(alt_begin, alt_end - alt_begin));
    }
    std::string const name = text::ascii_lowercase(input.substr(static_cast<size_t>(match.begin(1)),
      static_cast<size_t>(match.end(1) - match.begin(1))));
    size_t value_begin = static_cast<size_t>(match.begin(2)), value_end = static_cast<size_t>(match.end(2));
    trim_quotes(input, value_begin, value_end);
    if(name == "src")
    {
      blocked |= with_attribute_value(writer, value_begin, value_end, [&](writer_t& w, size_t b, size_t e) {
        return rewrite_url(img_src, state, w, b, e, alt_text, context_t::html);
      });
    }
    else
    {
      blocked |= with_attribute_value(writer, value_begin, value_end, [&](writer_t& w, size_t b, size_t e) {
        bool any = false;
        for(size_t candidate = b; candidate < e;)
        {
          regexp::match_t const found = search(srcset_pattern, w.input, candidate, e);
          if(!found || found.end() <= static_cast<ssize_t>(candidate))
            break;
          any |= rewrite_url(img_srcset, state, w, static_cast<size_t>(found.begin(1)),
            static_cast<size_t>(found.end(1)), alt_text, context_t::html);
          candidate = static_cast<size_t>(found.end());
        }
        return any;
      });
    }
    position = static_cast<size_t>(match.end());
  }
  return blocked;
}

void rewrite_link(state_t& state, writer_t& writer, size_t from, size_t end)
{
  static regexp::pattern_t const rel_stylesheet_pattern("(?im)\\brel\\s*=\\s*([\"'])?stylesheet([\"'])?");
  static regexp::pattern_t const link_pattern("(?im)\\bhref\\s*=\\s*(\"[^\"]*\"|'[^']*')");
  if(!search(rel_stylesheet_pattern, writer.input, from, end))
    return;
  regexp::match_t const match = search(link_pattern, writer.input, from, end);
  if(!match)
    return;
  size_t begin = static_cast<size_t>(match.begin(1)), value_end = static_cast<size_t>(match.end(1));
  trim_quotes(writer.input, begin, value_end);
  with_attribute_value(writer, begin, value_end, [&](writer_t& w, size_t b, size_t e) {
    return rewrite_url(link_href, state, w, b, e, "", context_t::html);
  });
}

void rewrite_object(state_t& state, writer_t& writer, size_t from, size_t end)
{
  static regexp::pattern_t const object_pattern("(?im)\\b(data|type)\\s*=\\s*(\"[^\"]*\"|'[^']*')");
  std::string_view const input = writer.input;
  std::optional<std::pair<size_t, size_t>> type, data;
  for(size_t position = from; position < end;)
  {
    regexp::match_t const match = search(object_pattern, input, position, end);
    if(!match)
      break;
    size_t begin = static_cast<size_t>(match.begin(2)), value_end = static_cast<size_t>(match.end(2));
    trim_quotes(input, begin, value_end);
    bool const is_type = input.substr(static_cast<size_t>(match.begin(1)), 4) == "type";
    (is_type ? type : data) = std::make_pair(begin, value_end);
    position = static_cast<size_t>(match.end());
  }
  if(!data)
    return;

  std::string new_type;
  if(type && input.substr(type->first, type->second - type->first) == "application/x-apple-msg-attachment")
  {
    std::string_view const raw = input.substr(data->first, data->second - data->first);
    new_type = state.mime_type_for_url(raw.find('&') == std::string_view::npos ? std::string(raw)
                                                                                : decode_attribute_value(raw));
  }
  if(type && type->first < data->first && !new_type.empty())
    rewrite_type(writer, type->first, type->second, new_type);
  with_attribute_value(writer, data->first, data->second, [&](writer_t& w, size_t b, size_t e) {
    return rewrite_url(object_data, state, w, b, e, "", context_t::html);
  });
  if(type && type->first > data->first && !new_type.empty())
    rewrite_type(writer, type->first, type->second, new_type);
}

void rewrite_style_attribute(state_t& state, writer_t& writer, size_t begin, size_t end)
{
  trim_quotes(writer.input, begin, end);
  with_attribute_value(writer, begin, end, [&](writer_t& w, size_t b, size_t e) {
    size_t const cursor = w.cursor;
    bool const started = w.started;
    rewrite_url_for_style(inline_style, state, w, b, e);
    return w.cursor != cursor || w.started != started;
  });
}

// The tags the HTML scan looks into, in the order they are tried at one "<".
enum class tag_kind_t { img, link, object, background, style };

struct tag_t {
  tag_kind_t kind;
  size_t begin, end; // the attribute text, or the quoted value
  size_t next;       // where the scan goes on
};

// The quoted value of `name` = "..." or '...' when it starts at `at`, its
// quotes included; the value may run past the tag.
std::optional<std::pair<size_t, size_t>> quoted_attribute_at(std::string_view input, size_t at, std::string_view name)
{
  if(!starts_with_word(input, at, name))
    return std::nullopt;
  size_t position = skip_tag_space(input, at + name.size());
  if(position == input.size() || input[position] != '=')
    return std::nullopt;
  position = skip_tag_space(input, position + 1);
  if(position == input.size() || (input[position] != '"' && input[position] != '\''))
    return std::nullopt;
  size_t const close = input.find(input[position], position + 1);
  if(close == std::string_view::npos)
    return std::nullopt;
  return std::make_pair(position, close + 1);
}

// The tag at the "<" at `open` whose text runs to `tag_end` (the next "<" or
// ">", or the end). img, link and object tags need their ">"; a background
// or style attribute counts only quoted and after white space, the last one
// of the tag winning.
std::optional<tag_t> tag_at(std::string_view input, size_t open, size_t tag_end)
{
  size_t const name = skip_tag_space(input, open + 1);
  if(tag_end < input.size() && input[tag_end] == '>')
  {
    for(auto const& [kind, word] : { std::pair{ tag_kind_t::img, std::string_view("img") },
          std::pair{ tag_kind_t::link, std::string_view("link") }, std::pair{ tag_kind_t::object, std::string_view("object") } })
    {
      if(name + word.size() <= tag_end && starts_with_word(input, name, word))
        return tag_t{ kind, std::min(skip_tag_space(input, name + word.size()), tag_end), tag_end, tag_end + 1 };
    }
  }
  std::optional<std::pair<size_t, size_t>> background, style;
  for(size_t at = open + 1; at + 1 < tag_end; ++at)
  {
    if(!is_tag_space(input[at]))
      continue;
    if(auto const value = quoted_attribute_at(input, at + 1, "background"))
      background = value;
    else if(auto const value = quoted_attribute_at(input, at + 1, "style"))
      style = value;
  }
  if(auto const& found = background ? background : style)
    return tag_t{ background ? tag_kind_t::background : tag_kind_t::style, found->first, found->second, found->second };
  return std::nullopt;
}

// The first tag of interest that opens in [from, input.size()). A hand-written
// scan, since a pattern engine backtracks over the whole of every tag it
// cannot use, and one tag a sender made megabytes long made it give up on
// every tag after it. Each tag's text is read once.
std::optional<tag_t> next_tag(std::string_view input, size_t from)
{
  for(size_t open = input.find('<', from); open != std::string_view::npos;)
  {
    size_t const tag_end = std::min(input.find_first_of("<>", open + 1), input.size());
    if(std::optional<tag_t> tag = tag_at(input, open, tag_end))
      return tag;
    open = tag_end < input.size() && input[tag_end] == '<' ? tag_end : input.find('<', tag_end);
  }
  return std::nullopt;
}

// The HTML of [from, end): img, link, object, background and style, one
// kind per tag.
void rewrite_urls_for_html(state_t& state, writer_t& writer, size_t from, size_t end)
{
  std::string_view const input = writer.input.substr(0, end);
  for(size_t position = from; position < end;)
  {
    std::optional<tag_t> const tag = next_tag(input, position);
    if(!tag)
      break;
    switch(tag->kind)
    {
    case tag_kind_t::img:
      if(rewrite_img(state, writer, tag->begin, tag->end))
      {
        size_t const close = writer.input.find('>', writer.cursor);
        if(close != std::string_view::npos && close < end)
          writer.replace(close, close, " draggable=\"false\"");
      }
      break;
    case tag_kind_t::link: rewrite_link(state, writer, tag->begin, tag->end); break;
    case tag_kind_t::object: rewrite_object(state, writer, tag->begin, tag->end); break;
    case tag_kind_t::background:
    {
      size_t b = tag->begin, e = tag->end;
      trim_quotes(writer.input, b, e);
      with_attribute_value(writer, b, e, [&](writer_t& w, size_t vb, size_t ve) {
        return rewrite_url(background_attribute, state, w, vb, ve, "", context_t::html);
      });
      break;
    }
    case tag_kind_t::style: rewrite_style_attribute(state, writer, tag->begin, tag->end); break;
    }
    writer.catch_up(tag->next);
    position = tag->next;
  }
}

// The style elements of an HTML text, "<style ...>" up to "</style>" with no
// "<" between, found by hand, not by a pattern: the engine tried every split
// of the white space after "style" against the rest of the tag and gave up
// on a tag of a few thousand spaces, and every style sheet after it went
// unread. Many "<style" with attributes that share one ">" are judged once,
// so the text is read a bounded number of times whatever it holds.
class style_sections_t {
public:
  explicit style_sections_t(std::string_view input) : _input(input) { }

  // The content of the first section that opens at or after `from`; `from`
  // never goes back from one call to the next.
  std::optional<std::pair<size_t, size_t>> next(size_t from)
  {
    for(size_t open = _input.find('<', from); open != std::string_view::npos; open = _input.find('<', open + 1))
    {
      size_t const name = skip_tag_space(_input, open + 1);
      if(!starts_with_word(_input, name, "style") || name + 5 == _input.size())
        continue;
      size_t const after = name + 5;
      if(_input[after] == '>')
      {
        if(auto const section = section_after(after))
          return section;
      }
      else if(is_tag_space(_input[after]))
      {
        // Tags that open further on find the same ">" or a later one.
        if(_greater == std::string_view::npos || _greater < after)
          _greater = std::min(_input.find('>', after), _input.size());
        if(_greater == _input.size() || _greater == _judged)
          continue;
        _judged = _greater;
        if(auto const section = section_after(_greater))
          return section;
      }
    }
    return std::nullopt;
  }

private:
  // The content after the ">" at `close`, when "</style>" ends it.
  std::optional<std::pair<size_t, size_t>> section_after(size_t close) const
  {
    size_t const content_end = std::min(_input.find('<', close + 1), _input.size());
    if(content_end == close + 1 || !starts_with_word(_input, content_end, "</style"))
      return std::nullopt;
    size_t const end_close = skip_tag_space(_input, content_end + 7);
    if(end_close == _input.size() || _input[end_close] != '>')
      return std::nullopt;
    return std::make_pair(close + 1, content_end);
  }

  std::string_view _input;
  size_t _greater = std::string_view::npos; // the first ">" after the last tag with attributes
  size_t _judged = std::string_view::npos;  // the ">" last judged for such a tag
};

std::string read_rule_list(std::string const& path)
{
  if(is_no_header_value(path))
    return "";
  std::string const content = path::content(path);
  return is_no_header_value(content) ? "" : content;
}

} // namespace

void setup_blocking_reasons()
{
  int32_t reasons = uses_http | known_tracker | unknown_scheme | suspicious_formatting;
  if(!vez::defaults::get_bool("KsResourceStrictBlockingEnabled", true))
  {
    configured_blocking_reasons = reasons & ~(uses_http | known_tracker);
    return;
  }
  for(plist::any_t const& item : get_cf_preferences_array("KsResourceStrictBlockingDisabledCategories"))
  {
    auto const* category = std::get_if<std::string>(&item);
    if(!category)
      continue;
    if(*category == "knownTracker")
      reasons &= ~known_tracker;
    else if(*category == "http")
      reasons &= ~uses_http;
    else
      std::fprintf(stderr, "Warning: Unknown resource blocking category (%s)\n", category->c_str());
  }
  configured_blocking_reasons = reasons;
}

std::string rewrite_urls(std::string const& source_text, private_scheme_t const& private_scheme, bool block_all,
  std::set<std::string> const& allowed_urls, resource_map_t& resource_map, bool stylesheet_only,
  std::function<std::string(std::string const&)> const& mime_type_for_url)
{
  if(!is_valid_private_scheme(private_scheme))
  {
    std::fprintf(stderr, "Fatal: The private scheme \"%s\" and view \"%s\" do not make a resource URL.\n",
      private_scheme.scheme.c_str(), private_scheme.view.c_str());
    std::abort();
  }
  state_t state{ private_scheme, block_all && !stylesheet_only, allowed_pattern(), allowed_urls, resource_map, {},
    mime_type_for_url };
  writer_t writer(source_text);
  if(stylesheet_only)
    rewrite_urls_for_stylesheet(style_sheet, state, writer, 0, source_text.size());
  else
  {
    size_t position = 0;
    style_sections_t sections(source_text);
    while(std::optional<std::pair<size_t, size_t>> const section = sections.next(position))
    {
      auto const [content_begin, content_end] = *section;
      rewrite_urls_for_html(state, writer, position, content_begin);
      writer.catch_up(content_begin);
      rewrite_urls_for_stylesheet(style_sheet, state, writer, content_begin, content_end);
      position = content_end;
    }
    rewrite_urls_for_html(state, writer, position, source_text.size());
  }
  if(!writer.started)
    return source_text;
  writer.catch_up(source_text.size());
  return std::move(writer.output);
}

std::string url_as_connected(std::string const& url)
{
  return with_plain_host(url);
}

std::optional<private_url_t> parse_private_url(std::string_view url, std::string_view scheme)
{
  private_url_t result;
  if(url.substr(0, sizeof(blocked_prefix) - 1) == blocked_prefix)
  {
    result.blocked = true;
    url.remove_prefix(sizeof(blocked_prefix) - 1);
  }
  if(url.substr(0, scheme.size()) != scheme || url.substr(scheme.size(), 1) != ":")
    return std::nullopt;
  url.remove_prefix(scheme.size() + 1);
  size_t const view_end = url.find('/');
  if(view_end == 0 || view_end == std::string_view::npos)
    return std::nullopt;
  result.view.assign(url.substr(0, view_end));
  url.remove_prefix(view_end + 1);
  size_t digits = 0;
  while(digits < url.size() && digits < 20 && url[digits] >= '0' && url[digits] <= '9')
    result.resource_number = result.resource_number * 10 + static_cast<uint64_t>(url[digits++] - '0');
  if(digits == 0 || digits == 20 || url.substr(digits, 1) != "/")
    return std::nullopt;
  result.remote_url.assign(url.substr(digits + 1));
  return result;
}

farisvm& tracker_matcher()
{
  static farisvm vm;
  static std::once_flag initialized;
  std::call_once(initialized, [] {
    tracker_rules::load(vm, read_rule_list(vez::application_t::resources(list_name)), list_name);
    tracker_rules::load(vm, read_rule_list(vez::application_t::support(path::join("Resources", list_name))),
      list_name);
  });
  return vm;
}

bool is_known_tracker(std::string_view reference)
{
  std::string ascii(reference);
  if(std::any_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    ascii = format_string::transformation::asciify(ascii);
  farisvm::query_uri query;
  query.set_uri(ascii, "");
  std::vector<farisvm::match_result> results;
  tracker_matcher().match(&results, &query, 1);
  return !results.empty();
}

std::string decode_attribute_value(std::string_view value)
{
  std::string out;
  for(size_t i = 0; i < value.size();)
  {
    if(value[i] != '&')
    {
      out += value[i++];
      continue;
    }
    size_t j = i + 1;
    if(j < value.size() && value[j] == '#')
    {
      bool const hex = j + 1 < value.size() && (value[j + 1] == 'x' || value[j + 1] == 'X');
      j += hex ? 2 : 1;
      size_t const digits_begin = j;
      uint32_t number = 0;
      for(; j < value.size() && (hex ? text::hex_digit_value(value[j]) >= 0 : (value[j] >= '0' && value[j] <= '9')); ++j)
        number = std::min<uint32_t>(0x110000, number * (hex ? 16 : 10) + static_cast<uint32_t>(text::hex_digit_value(value[j])));
      if(j == digits_begin)
      {
        out += value[i++];
        continue;
      }
      if(j < value.size() && value[j] == ';')
        ++j;
      utf8::encode(numeric_reference_value(number), std::back_inserter(out));
      i = j;
      continue;
    }
    while(j < value.size() && is_ascii_alnum(value[j]))
      ++j;
    std::string_view const name = value.substr(i + 1, j - i - 1);
    std::optional<std::string> replacement;
    if(j < value.size() && value[j] == ';')
    {
      if((replacement = named_reference(name)))
        ++j;
    }
    else if(!name.empty() && (j == value.size() || value[j] != '='))
      replacement = legacy_reference(name);
    if(!replacement)
    {
      out += value[i++];
      continue;
    }
    out += *replacement;
    i = j;
  }
  return out;
}

} // namespace image_blocking

std::string to_s(image_blocking::resource_type_t flags)
{
  using namespace image_blocking;
  static constexpr std::pair<resource_type_t, char const*> kinds[] = { { img_src, "img src" },
    { img_srcset, "img srcset" }, { object_data, "object data" }, { link_href, "link href" },
    { inline_style, "inline style" }, { background_attribute, "background (deprecated)" },
    { style_sheet, "stylesheet" } };
  for(auto const& [bit, name] : kinds)
  {
    if(flags & bit)
      return name;
  }
  return "unknown";
}

namespace text {

void trim_quote_pairs(char const*& begin, char const*& end)
{
  while(end - begin >= 2 && (*begin == '\'' || *begin == '"') && end[-1] == *begin)
  {
    ++begin;
    --end;
  }
}

} // namespace text
