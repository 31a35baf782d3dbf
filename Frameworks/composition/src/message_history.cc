/*
 * Reads single values for the defaults of a new message, first from its header map, then by field
 * path through the loaded parsers.
 */
#include "message_history.h"

#include <VezMIME/field_parser_registry.h>
#include <foundation/no_header_value.h>

namespace composition {

std::string first_value(headers_t const& headers, std::string const& name)
{
  auto it = headers.find(name);
  return it == headers.end() ? std::string(no_header_value) : it->second;
}

std::string field_value(std::string const& path, std::string const& body)
{
  // The marker goes back unparsed, so a missing header stays recognisable as missing.
  if(is_no_header_value(body))
    return no_header_value;
  return loaded_field_parsers().apply_field_string(path, body);
}

std::vector<std::string> field_values(std::string const& path, std::string const& body)
{
  return loaded_field_parsers().apply_field_string_all(path, body);
}

} // namespace composition
