/*
 * Each function forwards to the field parsers, the store or the map it is given and keeps nothing
 * between calls.
 */
#include <controller/message_values.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/no_header_value.h>
#include <store/database.h>

namespace ks {

std::string field(char const* path, std::string const& value)
{
  return field_parsers_singleton.apply_field_string(path, value);
}

bool is_present(std::string const& value)
{
  return has_header_value(value) && !value.empty();
}

bool is_stored_message(database_t& store, int32_t id)
{
  return id > 0 && store.is_root_body_part(id);
}

void replace_all(std::multimap<std::string, std::string>& headers, std::string const& key, std::string const& value)
{
  // Drops every entry with the key first, as emplace on a multimap would add the value beside the
  // old ones.
  headers.erase(key);
  headers.emplace(key, value);
}

} // namespace ks
