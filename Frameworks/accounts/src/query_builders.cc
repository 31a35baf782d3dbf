/*
 * Builds filter query texts by plain concatenation, with the mailbox query resting on the general
 * one.
 */
#include "query_builders.h"

#include <VezMIME/value_formatters.h>

namespace ks {

std::string generate_query_for_values(std::string const& base, std::string const& field_path,
  std::set<std::string> const& values)
{
  std::string query = base + ".filter(";
  // Empty before the first value: {"a", "b"} gives "f =[c] 'a' or f =[c] 'b'".
  char const* separator = "";
  for(std::string const& value : values)
  {
    query += separator;
    query += field_path + " =[c] '" + text::escape_single_quotes(value) + "'";
    separator = " or ";
  }
  return query + ")";
}

std::string generate_query_for_mailboxes(std::set<std::string> const& mailbox_urls)
{
  // Without this the filter would have empty parentheses.
  if(mailbox_urls.empty())
    return "$EmptySet";
  return generate_query_for_values("$NonExpunge", "#source", mailbox_urls);
}

} // namespace ks
