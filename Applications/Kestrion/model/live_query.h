#pragma once
// KsQuery: the interface's handle on one live query of the core's graph.
// It is made from a query string, several strings, a string with named
// sub-queries, a base query with a filter, or a mailbox set with a filter;
// it carries a name, and it tells exactly one delegate of each change of
// the query's result (the ids added and removed), at the end of the store's
// outermost coalescing scope, after every query has its new result.
//
// The core query belongs to the query manager, which shares one query among
// all users of the same string. What keeps it computed is the change
// callback a KsQuery registers, under its name, while it has a delegate
// (and, for the manager's release delay, any read of its result).
//
// Holders follow one pattern: make the KsQuery, set themselves as its
// delegate, call their own didChangeQuery once for the current result, and
// set the delegate to null before they drop or replace the KsQuery. Should a
// holder forget, destroying the KsQuery removes its callback all the same,
// and a delegate that is destroyed detaches itself, so nothing keeps a core
// query live for good or calls a holder that is gone.
//
// Text from a person, a file, a server or a bundle answer that does not
// compile is reported and gives the empty set; it never ends the program.
// A second delegate is a broken invariant of the caller ("Fatal: ").
//
// Main thread only, like the query graph.
#include <model/ids.h>
#include <model/mailbox_set.h>
#include <model/subscription.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <map>
#include <memory>
#include <vector>

namespace query {
class query_t;
}
class KsQuery;

// The receiver of a query's change reports. Destroying a delegate detaches
// it from every query it is still the delegate of.
class KsQueryDelegate {
public:
  virtual ~KsQueryDelegate();
  virtual void didChangeQuery(KsQuery& query) = 0;

private:
  friend class KsQuery;
  std::vector<std::weak_ptr<KsQuery>> _attached;
};

class KsQuery : public std::enable_shared_from_this<KsQuery> {
  struct Key { };

public:
  using Ref = std::shared_ptr<KsQuery>;

  static Ref queryWithNameAndQuery(QString const& name, query::query_t* query);
  // A blank string is all messages.
  static Ref queryWithNameAndQueryString(QString const& name, QString const& text);
  // The filter within the base's query (null: all messages); a blank filter
  // is all messages, not the base.
  static Ref queryWithNameQueryFilter(QString const& name, KsQuery const* base, QString const& filter);
  // One string: its query; more: their union; none: the empty set.
  static Ref queryWithNameAndQueryStrings(QString const& name, QStringList const& texts);
  // Set names of the text resolve to the queries of `variables` first;
  // null, without a message, when the text does not compile.
  static Ref queryWithNameAndQueryStringWithVariables(QString const& name, QString const& text,
    std::map<QString, Ref> const& variables);
  // "(<set>).filter(<filter>)", or the set alone for a blank filter; the
  // empty set when the set names nothing.
  static Ref queryWithNameSetFilter(QString const& name, KsMailboxSet const* set, QString const& filter);

  KsQuery(Key, QString name, query::query_t* query);
  ~KsQuery();
  KsQuery(KsQuery const&) = delete;
  KsQuery& operator=(KsQuery const&) = delete;

  // Attaches the one delegate, or detaches it with null. Attaching while
  // another delegate is attached stops the program.
  void setDelegate(KsQueryDelegate* delegate);
  KsQueryDelegate* delegate() const { return _delegate; }
  bool hasDelegate() const { return _callback.active(); }

  // During a change report: the ids the change added and removed. Asking
  // outside one is a broken invariant.
  bool hasAddedRemovedIDs() const { return static_cast<bool>(_added); }
  id_set_t const& addedIDs() const;
  id_set_t const& removedIDs() const;

  // The current result (the core query's own set, not a copy).
  size_t numberOfBodyParts() const;
  id_set_t const& bodyPartIDs() const;
  // The message of the smallest id; null for an empty result.
  KsMessageRef bodyPart() const;
  bool containsBodyPart(KsMessage const& message) const;
  // True when every id is in the result (an empty set: true).
  bool containsBodyPartIDs(id_set_t const& ids) const;

  QString const& name() const { return _name; }
  // Renaming while a delegate is attached would orphan the callback.
  void setName(QString const& name);
  query::query_t* query() const { return _query; }
  QString description() const;

  // Stored for users; no meaning here.
  bool recursive = false;
  QString URL;
  std::optional<KsMailboxSet> set;

  // The entry point of the core's callback (public for the benchmark and
  // the tests that play a late report).
  void didAddBodyPartIDs(std::shared_ptr<id_set_t const> const& added, std::shared_ptr<id_set_t const> const& removed);

private:
  void checkQuery() const;

  QString _name;
  query::query_t* const _query;
  KsQueryDelegate* _delegate = nullptr;
  KsSubscription _callback;
  std::shared_ptr<id_set_t const> _added;
  std::shared_ptr<id_set_t const> _removed;
};
