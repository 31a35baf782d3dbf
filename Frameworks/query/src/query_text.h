#pragma once
// Query text a person or a file supplied: a search field, command-line
// arguments, rule conditions, mailbox definitions, settings. These forms
// never stop the program: a text that does not compile gives null and says
// where and why. query_manager_t::query_for_query_string and
// manager_implementation_t::set_alias stop the program on such a text; they
// are for the program's own constant texts.
//
// Main thread only, like the whole graph.
#include <query/query_manager.h>
#include <query/query_parser.h>

#include <string>

namespace query {

class alias_query_t;

// The live query of the text within `context` (null: the default context),
// with `named` consulted first for set names; null when the text does not
// compile, with where and why in `error` (for lines such as
// "Error: Not a query: <text> (at byte 7: ...)").
query_t* query_for_text(query_manager_t& manager, std::string const& text, query_parser::parse_error_t& error,
  query_t* context = nullptr, named_queries_t const& named = {});

// Defines or redefines the alias with the text, `named` consulted first for
// set names; when the text does not compile, null with where and why in
// `error`, and the alias (if any) keeps its definition.
alias_query_t* set_alias_from_text(query_manager_t& manager, std::string const& name, std::string const& text,
  query_parser::parse_error_t& error, named_queries_t const& named = {});

} // namespace query
