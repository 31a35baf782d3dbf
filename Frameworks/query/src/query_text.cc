#include "query_text.h"

#include <platform/main_thread.h>

namespace query {

query_t* query_for_text(query_manager_t& manager, std::string const& text, query_parser::parse_error_t& error,
  query_t* context, named_queries_t const& named)
{
  KS_MAIN_THREAD_ONLY();
  if(query_t* const made = manager.implementation().query_for_query_format_string(text, named, context))
    return made;
  query_parser::parsed_query_t tree;
  if(query_parser::parse(text, tree, error))
    error = { 0, "it reads as a query, but no query can be made of it (\".reduce(\" is not supported)" };
  return nullptr;
}

alias_query_t* set_alias_from_text(query_manager_t& manager, std::string const& name, std::string const& text,
  query_parser::parse_error_t& error, named_queries_t const& named)
{
  KS_MAIN_THREAD_ONLY();
  // Compiled first, and that query handed on: a text that does not compile
  // leaves the alias as it was. A text naming a new alias itself defines it
  // as the empty set meanwhile, which set_alias then reports as the circular
  // reference it is.
  query_t* const compiled = query_for_text(manager, text, error, nullptr, named);
  if(!compiled)
    return nullptr;
  return manager.implementation().set_alias(name, text, compiled);
}

} // namespace query
