#include "spoofing.h"
#include "debug_switch.h"

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/header_line.h>
#include <VezMIME/header_lookup.h>

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <array>
#include <cstdio>

namespace security {

namespace {

char const* const warning_sign = "\xE2\x9A\xA0\xEF\xB8\x8F";

std::string const explanation =
  "An address header can, optionally, contain both a name and an email address. In some cases, the name part uses "
  "the @-symbol which is usually reserved for use in the email address part. This is a problem because it could be "
  "used to trick the user into thinking that an email is sent from a specific email address (the name part) while a "
  "reply will be sent to a different email address (the email address part).\n"
  "Example: \"service@bank.example\" <collector@phish.example>";

// Characters that read as an at sign: the full-width and the small form,
// whose compatibility form is "@". A name written with them poses as an
// address as well as one with the plain sign does.
std::array<char const*, 2> const look_alike_at_signs = { "\xEF\xBC\xA0", "\xEF\xB9\xAB" };

// The name as it reads, every look-alike at sign made plain.
std::string as_read(std::string const& name)
{
  std::string read = name;
  for(char const* sign : look_alike_at_signs)
    read = text::replace_all(read, sign, "@");
  return read;
}

} // namespace

std::string nospoof_display_name(std::string const& name, bool disabled)
{
  if(disabled)
    return name;
  // Judged as it reads: a look-alike at sign marks a name as the plain one
  // does, and a name of the allowed form stays allowed with one.
  std::string const read = as_read(name);
  if(read.find('@') == std::string::npos)
    return name;
  static regexp::pattern_t const allowed(
    get_cf_preferences_string("KsNospoofRegexp", "^[^@]* \\(@[A-Za-z0-9-]+\\)$"), regexp::options::none);
  if(regexp::search(allowed, read.data(), read.data() + read.size()))
    return name;
  std::string marked = text::replace_all(name, "@", warning_sign);
  for(char const* sign : look_alike_at_signs)
    marked = text::replace_all(marked, sign, warning_sign);
  return marked;
}

void install_nospoof_function()
{
  if(!field_parsers_singleton.has_function("#nospoof"))
  {
    std::fputs("Warning: Cannot find `#nospoof` function specifiers. Update your specifiers.plist.", stderr);
    return;
  }
  bool const disabled = vez::defaults::get_bool("KsNospoofSymbolDisabled");
  for(field_parser_t* parser : field_parsers_singleton.get_field_parsers_for_function("#nospoof"))
    parser->set_value_function([disabled](std::string const& name) { return nospoof_display_name(name, disabled); });
}

void analyze_address_headers(body_part_t& part)
{
  static std::array<char const*, 9> const names = { "from", "resent-from", "to", "cc", "bcc", "resent-to",
    "resent-cc", "resent-bcc", "reply-to" };
  if(debug_analyze())
    std::fputs(" Analyzing headers\n", stderr);
  part.details.erase(details::header_analysis);

  std::vector<std::string> offending;
  for(char const* name : names)
  {
    std::string const value = part.get_header(name, no_header_value);
    if(is_no_header_value(value))
      continue;
    for(std::string const& item : header_parser::parse_all_from_header("to.split", value))
    {
      if(field_parsers_singleton.apply_field_string("from.name", item) !=
         field_parsers_singleton.apply_field_string("from.name.#nospoof", item))
        offending.push_back(title_case_header_name(name) + ": " + value);
    }
  }
  if(offending.empty())
    return;

  details::entry_t entry = {
    { "description", "Potential spoofing attempt detected in address header" },
    { "0:Risk analysis", explanation },
    { "Potential spoofing attempts (" + std::to_string(offending.size()) + ")", text::join(offending, "\n") },
    { "#priority", "medium" },
  };
  part.set_details(details::header_analysis, { entry });
  if(debug_analyze())
    std::fprintf(stderr, " Found %zu issues\n", offending.size());
}

} // namespace security
