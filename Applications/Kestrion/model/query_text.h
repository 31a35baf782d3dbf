#pragma once
// Query text in the model: names from servers and from mail (mailbox UUIDs
// and URLs, Message-IDs) put into the query language only as quoted
// literals, and text from a person, a file, a server or a bundle answer
// compiled without ever stopping the program. Main thread only.
#include <QtCore/QString>

#include <map>
#include <string>

namespace query {
class query_t;
}

namespace KsQueryText {

// 'text' with every single quote doubled: a literal of the language,
// whatever the text holds (quotes, backslashes, parentheses, "$").
std::string quoted(std::string const& text);
QString quoted(QString const& text);
// "$'name'": a reference to the set or alias of that name.
std::string setReference(std::string const& name);
QString setReference(QString const& name);
// "$'name'" for the alias of that name (a mailbox's, a mailbox's count),
// the alias declared (empty until its owner defines it) when no alias or
// stored set has the name yet. A reference made before its mailbox arrives
// then follows the definition, and is never read as another kind of set by
// the shape of the name: a server may call a mailbox "Archive:set", and a
// name ending so would otherwise stay the empty set of a partition.
std::string aliasReference(std::string const& name);
QString aliasReference(QString const& name);

// The query narrowed by a filter: "(<query>).filter(<filter>)" for a set
// expression; a query that is itself a filter (a server mailbox's stored
// query) cannot take ".filter", so it becomes "(<query>) and (<filter>)",
// which selects the same messages.
QString narrowed(QString const& query, QString const& filter);
// The query as a set expression, so that it can be joined with sets by
// " or ": a filter becomes "$Msgs.filter(<filter>)", the same messages (a
// filter alone is asked within all messages); a set expression stays.
QString asSet(QString const& query);
// Whether the text reads as a filter rather than a set expression.
bool isFilter(QString const& text);

// The live query of the text within `context` (null: all messages), with
// `named` consulted first for set names. A text that does not compile is
// reported ("Error: Not a query ... (<where>): <text> (at byte n: why)") and
// gives the empty set; it never stops the program. A blank text gives all
// messages (the query manager's rule).
query::query_t* compile(std::string const& text, char const* where, query::query_t* context = nullptr,
  std::map<std::string, query::query_t*> const& named = {});
// Whether the text compiles; reported like compile() when it does not.
bool compiles(QString const& text, char const* where);
// Defines the alias, `named` consulted first for set names; a text that
// does not compile is reported and the alias becomes the empty set.
void setAlias(std::string const& name, std::string const& text, char const* where,
  std::map<std::string, query::query_t*> const& named = {});
// True while setAlias re-points an alias: the changes reported meanwhile
// come from the new definition, not from messages arriving or leaving.
bool isRedefiningAlias();

} // namespace KsQueryText
