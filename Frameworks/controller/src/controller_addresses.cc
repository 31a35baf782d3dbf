// Which recipients lie outside the sender's organisation.
//
// The pattern is the user's own text from an identity or the defaults; it is
// compiled fresh on every call (both inputs may change at any time) and a
// text the engine rejects is logged by the regexp layer and then matches
// nothing. That errs on the side of asking the user: every recipient counts
// as external.
#include <controller/controller.h>

#include <platform/main_thread.h>

#include <store/database.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/header_lookup.h>
#include <VezMIME/header_string.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <optional>
#include <set>

namespace ks {

namespace {

// The pattern text of the sender's identity, else of KsInternalRecipients;
// nothing when neither gives a non-empty text.
std::optional<std::string> internal_address_pattern_text(identities_manager_t const* identities, std::string const& from)
{
  if(identities)
  {
    if(identities_manager_t::identity_t const* identity = identities->identity_for_from_string(from))
    {
      std::string text;
      if(plist::get_boolean(*identity, "internalAddressPatternEnabled", false) &&
         plist::get_key_path(*identity, "internalAddressPattern", text) && !text.empty())
        return text;
    }
  }
  if(std::optional<plist::any_t> const value = vez::defaults::get("KsInternalRecipients"))
  {
    if(std::string const* text = std::get_if<std::string>(&*value); text && !text->empty())
      return *text;
  }
  return std::nullopt;
}

std::optional<regexp::pattern_t> internal_address_pattern(identities_manager_t const* identities, std::string const& from)
{
  std::optional<std::string> const text = internal_address_pattern_text(identities, from);
  if(!text)
    return std::nullopt;
  return regexp::pattern_t("(?i)" + *text);
}

bool is_internal(regexp::pattern_t const& pattern, std::string const& address)
{
  return static_cast<bool>(regexp::search(pattern, address.data(), address.data() + address.size()));
}

} // namespace

std::vector<std::string> controller_t::external_addresses(std::string const& from, std::string const& recipients)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> result;
  std::optional<regexp::pattern_t> const pattern = internal_address_pattern(identities_manager.get(), from);
  if(!pattern)
    return result;
  for(std::string const& element : header_parser::parse_all_from_header("to.split", recipients))
  {
    if(element.empty() || is_no_header_value(element))
      continue;
    std::string const address = field_parsers_singleton.apply_field_string("from.address", element);
    if(!is_internal(*pattern, address))
      result.push_back(element);
  }
  return result;
}

std::vector<std::string> controller_t::filter_external_addresses(int32_t message_id, field_path_t const& field_path, bool external)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> result;
  if(!database || !database->is_root_body_part(message_id))
    return result;

  std::string from;
  if(std::shared_ptr<body_part_t> const message = database->body_part_ptr_for_msg(message_id, false); message->is_resent())
    from = message->get_header("resent-from", no_header_value);
  else
    from = database->get_header_string(message_id, "from");

  std::optional<regexp::pattern_t> const pattern = internal_address_pattern(identities_manager.get(), from);
  if(!pattern)
    return result;

  std::set<std::string> seen;
  header_oracle_t* const column = database->oracle_manager.oracle_for_field_path(field_path);
  column->apply_no_return(message_id, [&](header_string_t const& value) {
    std::string const element = value.to_string();
    if(element.empty() || is_no_header_value(element))
      return;
    std::string const address = text::lowercase(field_parsers_singleton.apply_field_string("from.address", element));
    if(!seen.insert(address).second)
      return;
    if(is_internal(*pattern, address) != external)
      result.push_back(element);
  }, 0);
  return result;
}

} // namespace ks
