#pragma once
// What message viewers need of the query graph to join each other: their
// selection sets (a selection stays inside its collection, may follow
// another viewer's selection and names the message to select when the
// selected ones leave), unions of their sources, keep-alive callbacks,
// watchers of header fields relative to a collection, and the sticky
// messages of a window's main list.
//
// Everything here works on the core queries behind KsQuery objects, which
// the query manager owns; callbacks registered here end with the returned
// subscriptions. Main thread only, like the query graph.
#include <model/live_query.h>
#include <model/subscription.h>

#include <foundation/flat_set.h>

#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KsViewerQueries {

// The selection set "$$<name>", named `name`.
KsQuery::Ref selectionQuery(QString const& name);
// Whether the query is a selection set (the only kind the functions below
// change; they do nothing to any other).
bool isSelectionSet(KsQuery const* query);
// The selection stays inside the collection (null: none) and is emptied.
void setSelectionCollection(KsQuery const& selection, KsQuery const* collection);
// The selection follows the source's selection (null: none).
void setSelectionSource(KsQuery const& selection, KsQuery const* source);
// Selects the ids the collection holds (an explicit change with callbacks).
void setSelectedIDs(KsQuery const& selection, id_set_t const& ids);
// The message to select when every selected one left the collection: given
// the latest selected id and the ids that left; 0 selects nothing.
using NextMessageRule = std::function<int32_t(int32_t latest, id_set_t const& removed)>;
void setNextMessageRule(KsQuery const& selection, NextMessageRule rule);

// One query for the sources: the single source's own query, else their
// union; the empty set for none.
KsQuery::Ref unionQuery(QString const& name, std::vector<KsQuery const*> const& sources);

// Makes the ids the content of a set the program fills ("$'<name>'"),
// with callbacks; nothing for any other query.
void setSetIDs(KsQuery const& set, id_set_t const& ids);

// Keeps the query live under the callback name "Explicit" while held.
[[nodiscard]] KsSubscription keepAlive(KsQuery const& query);

// Hears, once per committed coalescing scope, the ids of the collection
// whose values of the field path ("subject", "#flags") changed; the
// callback is registered under `callbackName` on the field query over the
// collection.
using FieldObserver = std::function<void(id_set_t const& changed)>;
[[nodiscard]] KsSubscription watchField(KsQuery const& collection, QString const& fieldPath, std::string const& callbackName,
  FieldObserver observer);

// Whether the store applies data from a server in the scope open now.
bool isApplyingServerChanges();

// Hears every announcement that flags of messages are about to change
// (once per flag), with the ids and the flag's name.
using FlagsObserver = std::function<void(id_set_t const& ids, QString const& flag)>;
[[nodiscard]] KsSubscription observeWillChangeFlags(FlagsObserver observer);

// The sticky messages of one main list (one window): an alias, defined as
// the empty set until messages become sticky, then as the union over their
// mailboxes of (sticky set of the mailbox) ∩ (the mailbox's query), so a
// sticky message stays in view while it stays in its mailbox. Kept by name
// for the life of the process, so a window that rebuilds its layout finds
// its sticky messages again.
class KsStickyMessages {
public:
  static std::shared_ptr<KsStickyMessages> forAliasName(std::string const& aliasName);

  std::string const& aliasName() const { return _alias_name; }
  // The alias's query ("$'<alias>'").
  KsQuery::Ref aliasQuery() const;
  // The union of the alias and the collection, named "<name>+Sticky".
  KsQuery::Ref wrap(KsQuery const& collection) const;
  // Makes the ids sticky, grouped by their mailbox ("#source").
  void add(id_set_t const& ids);
  // Empties every sticky set (the alias keeps its definition).
  void clear();
  // The ids sticky now.
  id_set_t stickyIDs() const;
  // Lets the alias and the sets go (a window that closes); until then they
  // are kept by name, whoever holds them.
  void release();

private:
  explicit KsStickyMessages(std::string aliasName);
  void redefine();

  struct source_t {
    std::string setName;
    std::string mailboxQuery; // the query text of the message's mailbox
    KsQuery::Ref set;
    KsSubscription setAlive;
  };
  std::string _alias_name;
  std::map<std::string, source_t> _sources;
  KsSubscription _alive;
};

} // namespace KsViewerQueries
