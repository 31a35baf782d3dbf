/*
 * Builds query text from names and filters, and compiles it through the store's query manager.
 * Text that does not parse is reported on stderr; compile and setAlias then fall back to the empty
 * set, while compiles only returns false. The helpers at the end combine texts by whether the
 * first one is a filter or a set, and do not report errors themselves.
 */
#include "query_text.h"

#include "core_facade.h"

#include <query/query_manager.h>
#include <query/query_text.h>
#include <store/database.h>

#include <cstdio>

namespace KsQueryText {
namespace {

char const* const empty_set = "$EmptySet";

// The text as the diagnostic shows it: a long one by its start and its
// length. A rule's broken filter is reported each time mail arrives, and
// one of a few hundred kilobytes would fill the log at that pace.
std::string shown(std::string const& text)
{
  constexpr size_t shown_bytes = 300;
  if(text.size() <= shown_bytes)
    return text;
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx. If byte 300 is one of
  // these, the cut moves back to where the character starts: one that begins at 299 is left out
  // whole.
  size_t end = shown_bytes;
  while(end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end; // not within a character
  return text.substr(0, end) + "… (" + std::to_string(text.size()) + " bytes)";
}

void report(std::string const& text, char const* where, query_parser::parse_error_t const& error)
{
  std::fprintf(stderr, "Error: Not a query (%s): %s (%s)\n", where ? where : "query", shown(text).c_str(), error.describe().c_str());
}

} // namespace

std::string quoted(std::string const& text)
{
  std::string result = "'";
  for(char const c : text) {
    result += c;
    // A quote inside the text is doubled so that it does not end the literal: it's becomes
    // 'it''s'.
    if(c == '\'')
      result += '\'';
  }
  return result + "'";
}

QString quoted(QString const& text)
{
  return QString::fromStdString(quoted(text.toStdString()));
}

std::string setReference(std::string const& name)
{
  return "$" + quoted(name);
}

QString setReference(QString const& name)
{
  return QString::fromStdString(setReference(name.toStdString()));
}

std::string aliasReference(std::string const& name)
{
  // Without a store, or for an empty name or one starting with "$", no alias is made, but the
  // reference is still returned.
  if(std::shared_ptr<database_t> const store = KsController::database(); store && !name.empty() && name.front() != '$') {
    query::manager_implementation_t& aliases = store->query_manager.implementation();
    // Only a name that is neither an alias nor a persistent set gets a new alias, so existing
    // definitions are left alone.
    if(!aliases.alias_for_name(name) && !aliases.is_persistent_set_name(name))
      aliases.get_or_initialize_alias(name);
  }
  return setReference(name);
}

QString aliasReference(QString const& name)
{
  return QString::fromStdString(aliasReference(name.toStdString()));
}

query::query_t* compile(std::string const& text, char const* where, query::query_t* context,
  std::map<std::string, query::query_t*> const& named)
{
  query::query_manager_t& manager = KsController::database()->query_manager;
  query_parser::parse_error_t error;
  if(query::query_t* const compiled = query::query_for_text(manager, text, error, context, named))
    return compiled;
  report(text, where, error);
  return manager.query_for_query_string(empty_set);
}

bool compiles(QString const& text, char const* where)
{
  std::string const utf8 = text.toStdString();
  query::query_manager_t& manager = KsController::database()->query_manager;
  query_parser::parse_error_t error;
  if(query::query_for_text(manager, utf8, error))
    return true;
  report(utf8, where, error);
  return false;
}

namespace {
// A count and not a flag: when a setAlias nested inside another ends, isRedefiningAlias stays true
// until the outer one ends too.
int redefining_depth = 0;
} // namespace

bool isRedefiningAlias()
{
  return redefining_depth > 0;
}

void setAlias(std::string const& name, std::string const& text, char const* where,
  std::map<std::string, query::query_t*> const& named)
{
  // The destructor lowers the count on every way out, including the early return, and the fallback
  // definition below still runs inside it.
  struct depth_t {
    depth_t() { ++redefining_depth; }
    ~depth_t() { --redefining_depth; }
  } const depth;
  query::query_manager_t& manager = KsController::database()->query_manager;
  query_parser::parse_error_t error;
  if(query::set_alias_from_text(manager, name, text, error, named))
    return;
  report(text, where, error);
  // A refused text does not leave the alias with its earlier meaning; it is redefined as the empty
  // set.
  query::set_alias_from_text(manager, name, empty_set, error);
}

} // namespace KsQueryText

namespace KsQueryText {

bool isFilter(QString const& text)
{
  return query_parser::is_filter(text.toStdString());
}

QString asSet(QString const& query)
{
  // A filter has no messages of its own, so it is applied to $Msgs: filter f becomes
  // $Msgs.filter(f), while a set passes through unchanged.
  if(isFilter(query))
    return "$Msgs.filter(" + query + ")";
  return query;
}

QString narrowed(QString const& query, QString const& filter)
{
  // Two filters are joined with "and", a set takes the filter as a call: (a) and (b), or
  // (s).filter(b). The parentheses keep an "or" inside an operand from binding to the other one.
  if(isFilter(query))
    return "(" + query + ") and (" + filter + ")";
  return "(" + query + ").filter(" + filter + ")";
}

} // namespace KsQueryText
