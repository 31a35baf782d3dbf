/*
 * Turns the recipients and query of a URL into header names and values for a new message, and
 * decides by trust which names may pass. Pairs from a URL and parameters from elsewhere go through
 * add_pair, which settles the final key, cleans the value and only then asks is_accepted. The
 * accepted names come from built-in lists plus a user default, read once per process. Recipients
 * take a path of their own but get the same line-break treatment.
 */
#include "mailto.h"
#include "header_line.h"

#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace mailto {

namespace {

char const* const always_accepted_keys[] = {
  "subject", "from", "to", "cc", "bcc", "in-reply-to", "references", "body",
};

char const* const trusted_only_keys[] = {
  "send-now", "reply-to", "attachment-url", "temporary-attachment-url", "#flags", "#markup",
  "#signature-uuid", signature_key, "#security", "#security-protocol",
};

std::string additional_header_name(plist::any_t const& entry)
{
  std::string name;
  if(auto const* dictionary = std::get_if<plist::dictionary_t>(&entry))
  {
    if(!plist::get_key_path(*dictionary, "header", name))
      plist::get_key_path(*dictionary, "headerName", name);
  }
  return text::lowercase(name);
}

// One line ending for the composer: CR LF and lone CR become LF.
std::string normalize_line_breaks(std::string_view text)
{
  std::string result;
  result.reserve(text.size());
  for(size_t i = 0; i < text.size(); ++i)
  {
    if(text[i] != '\r')
      result += text[i];
    else if(i + 1 < text.size() && text[i + 1] == '\n')
      continue; // the LF that follows is kept
    else
      result += '\n';
  }
  return result;
}

// A header value goes on as continuation lines, so a line break can never
// start a header of its own.
std::string fold(std::string const& value)
{
  std::string result;
  result.reserve(value.size());
  for(char ch : value)
  {
    // Looks for LF only, so line breaks must be normalized first or a lone CR would slip through.
    // "Hi", CR LF, "Bcc: x" ends up as "Hi", LF, tab, "Bcc: x", still one value.
    result += ch;
    if(ch == '\n')
      result += '\t';
  }
  return result;
}

bool has_pgp_armour(std::string const& body)
{
  static regexp::pattern_t const pattern("(?i)-----BEGIN PGP SIGNED MESSAGE-----|-----BEGIN PGP MESSAGE-----");
  return static_cast<bool>(regexp::search(pattern, body.data(), body.data() + body.size()));
}

bool is_accepted(std::string const& key, bool trusted, bool parameters_only, key_sets_t const& keys)
{
  // Comes before the trust tests, so a command URL may carry any key, pseudo-headers included.
  if(parameters_only)
    return true;
  if(trusted)
    return keys.safe.count(key) || keys.trusted.count(key);
  // Checked against the built-in list as well, so no set of keys handed in
  // can open a trusted-only key to an untrusted URL.
  return keys.safe.count(key) && !is_trusted_only(key);
}

void add_pair(headers_t& result, std::string_view raw_key, std::string_view raw_value, bool trusted, bool parameters_only,
  key_sets_t const& keys)
{
  std::string key = text::lowercase(raw_key);
  // Renamed before the tests below, which compare with signature_key: under its old name the
  // signature would be folded like a header, and a trusted URL would lose it, as neither key set
  // holds "#signature".
  if(key == "#signature")
    key = signature_key;

  std::string value = normalize_line_breaks(raw_value);
  if(key == "body" && !trusted && has_pgp_armour(value))
  {
    fputs("Warning: While parsing a mailto: link, the body part was skipped because it contained PGP related text.\n", stderr);
    // Only the text goes; the pair itself is still added, with an empty value.
    value.clear();
  }
  // Body and signature are texts, not header lines, so their line breaks must not gain tabs.
  if(key != "body" && key != signature_key)
    value = fold(value);

  if(is_accepted(key, trusted, parameters_only, keys))
    result.emplace(std::move(key), std::move(value));
}

} // namespace

bool is_trusted_only(std::string_view key)
{
  // The "#" test covers pseudo-headers that are not in the list. The comparison is exact, so
  // callers pass the key in lower case, as add_pair and make_key_sets do.
  return (!key.empty() && key.front() == '#') ||
         std::find(std::begin(trusted_only_keys), std::end(trusted_only_keys), key) != std::end(trusted_only_keys);
}

key_sets_t make_key_sets(plist::array_t const& additional)
{
  key_sets_t keys;
  keys.safe.insert(std::begin(always_accepted_keys), std::end(always_accepted_keys));
  keys.trusted.insert(std::begin(trusted_only_keys), std::end(trusted_only_keys));

  for(plist::any_t const& entry : additional)
  {
    std::string const name = additional_header_name(entry);
    // An entry that is no dictionary, or has neither string, gives an empty name and is passed
    // over without a warning.
    if(name.empty())
      continue;
    if(!is_field_name(name))
      fprintf(stderr, "Warning: Ignoring '%s' in KsAdditionalComposerHeaders: not a header name.\n", name.c_str());
    else if(is_trusted_only(name))
      fprintf(stderr, "Warning: Ignoring '%s' in KsAdditionalComposerHeaders: only trusted URLs may set it.\n", name.c_str());
    else
      keys.safe.insert(name);
  }
  return keys;
}

key_sets_t const& key_sets()
{
  static key_sets_t const keys = make_key_sets(get_cf_preferences_array("KsAdditionalComposerHeaders"));
  return keys;
}

headers_t parse_mailto(std::string_view url, bool trusted)
{
  return parse_parameters(url, trusted, false, key_sets());
}

headers_t parse_parameters(std::string_view scheme, std::string_view url)
{
  // The key sets are handed on but not consulted, because the second true accepts every key.
  return parse_parameters(url, true, true, key_sets());
}

headers_t parse_parameters(std::string_view url, bool trusted, bool parameters_only, key_sets_t const& keys)
{
  headers_t result;

  std::string_view::size_type const colon = url.find(':');
  // Text without a colon is taken whole. For "mailto:ann?subject=Hi" the rest is "ann?subject=Hi"
  // and the recipients are "ann"; without a "?" the recipients are all of the rest.
  std::string_view const rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  std::string_view::size_type const question = rest.find('?');
  std::string_view const recipients = rest.substr(0, question);

  // The recipients become one header value like any other, so a line break
  // escaped into them cannot add a header line.
  if(!parameters_only && !recipients.empty())
    result.emplace("to", fold(normalize_line_breaks(url::replace_percent_escapes(recipients))));

  if(question == std::string_view::npos)
    return result;

  // The query is split before its escapes are replaced, so an escaped "&" (%26) or "=" (%3D) stays
  // part of its key or value.
  for(std::string const& piece : text::split(rest.substr(question + 1), "&"))
  {
    // The first "=" divides the pair: "body=a=b" has the value "a=b". A piece without one is
    // dropped, while "subject=" gives an empty value.
    std::string::size_type const equals = piece.find('=');
    if(equals == std::string::npos)
      continue;

    add_pair(result, url::replace_percent_escapes(std::string_view(piece).substr(0, equals)),
      url::replace_percent_escapes(std::string_view(piece).substr(equals + 1)), trusted, parameters_only, keys);
  }
  return result;
}

headers_t filter_untrusted(headers_t const& parameters)
{
  headers_t result;
  // Lower-casing, the PGP check and folding all happen again here, since these parameters need not
  // have come through the URL parser.
  for(auto const& [key, value] : parameters)
    add_pair(result, key, value, false, false, key_sets());
  return result;
}

} // namespace mailto
