/*
 * Wraps a core query in a named, shared object that reads its current ids and reports changes to
 * at most one delegate. The factories compile text into a core query and all end in
 * queryWithNameAndQuery. Attaching a delegate registers a deferred core callback under the query's
 * name; a report then runs through didAddBodyPartIDs, which holds the added and removed sets while
 * the delegate is called. Query and delegate know of each other, so either may go first. Misuse,
 * such as a second delegate or a read without a core query, ends the program.
 */
#include "live_query.h"

#include "core_facade.h"
#include "message.h"
#include "query_text.h"

#include <query/query.h>
#include <query/query_manager.h>
#include <store/database.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Fetched anew on each call and owned by the store, so the reference is good only while the store
// is open.
query::query_manager_t& manager()
{
  return KsController::database()->query_manager;
}

[[noreturn]] void fatal(char const* text)
{
  std::fputs(text, stderr);
  std::abort();
}

} // namespace

// --- KsQueryDelegate ----------------------------------------------------------

KsQueryDelegate::~KsQueryDelegate()
{
  // A delegate that goes without detaching must never be called again.
  for(std::weak_ptr<KsQuery> const& attached : std::exchange(_attached, {}))
    if(KsQuery::Ref const query = attached.lock(); query && query->delegate() == this)
      query->setDelegate(nullptr);
}

// --- factories ------------------------------------------------------------------

KsQuery::Ref KsQuery::queryWithNameAndQuery(QString const& name, query::query_t* query)
{
  // Queries must be owned by a shared pointer, since setDelegate and the change report use
  // weak_from_this and shared_from_this. The core pointer is stored unchecked; a null one is
  // caught at the first read.
  return std::make_shared<KsQuery>(Key(), name, query);
}

KsQuery::Ref KsQuery::queryWithNameAndQueryString(QString const& name, QString const& text)
{
  std::string const where = "the query “" + name.toStdString() + "”";
  return queryWithNameAndQuery(name, KsQueryText::compile(text.toStdString(), where.c_str()));
}

KsQuery::Ref KsQuery::queryWithNameQueryFilter(QString const& name, KsQuery const* base, QString const& filter)
{
  std::string const where = "the filter of “" + name.toStdString() + "”";
  return queryWithNameAndQuery(name, KsQueryText::compile(filter.toStdString(), where.c_str(), base ? base->query() : nullptr));
}

KsQuery::Ref KsQuery::queryWithNameAndQueryStrings(QString const& name, QStringList const& texts)
{
  std::vector<query::query_t*> queries;
  std::string const where = "a query of “" + name.toStdString() + "”";
  for(QString const& text : texts)
    queries.push_back(KsQueryText::compile(text.toStdString(), where.c_str()));
  // No texts give a query that matches nothing, a single text is used as it is, and only two or
  // more need a union.
  if(queries.empty())
    return queryWithNameAndQuery(name, manager().query_for_query_string("$EmptySet"));
  if(queries.size() == 1)
    return queryWithNameAndQuery(name, queries.front());
  return queryWithNameAndQuery(name, manager().union_of_queries(queries));
}

KsQuery::Ref KsQuery::queryWithNameAndQueryStringWithVariables(QString const& name, QString const& text,
  std::map<QString, Ref> const& variables)
{
  // Variables with a null query are left out, so a text that names one finds no such variable.
  query::named_queries_t named;
  for(auto const& [key, value] : variables)
    if(value)
      named[key.toStdString()] = value->query();
  query::query_t* const compiled = manager().implementation().query_for_query_format_string(text.toStdString(), named, nullptr);
  if(!compiled)
    return nullptr;
  return queryWithNameAndQuery(name, compiled);
}

KsQuery::Ref KsQuery::queryWithNameSetFilter(QString const& name, KsMailboxSet const* set, QString const& filter)
{
  QString const setString = set ? KsMailboxSetString(*set) : QString();
  if(setString.isEmpty())
    return queryWithNameAndQueryString(name, QStringLiteral("$EmptySet"));
  if(filter.isEmpty())
    return queryWithNameAndQueryString(name, setString);
  // The brackets make the filter apply to the whole set expression. Both texts go into one arg
  // call, so a "%2" inside the set string is not taken for a placeholder.
  return queryWithNameAndQueryString(name, QStringLiteral("(%1).filter(%2)").arg(setString, filter));
}

// --- life --------------------------------------------------------------------------

KsQuery::KsQuery(Key, QString name, query::query_t* query) : _name(std::move(name)), _query(query) { }

KsQuery::~KsQuery()
{
  // _callback's end removes the core callback: a forgotten detach does not
  // keep the core query live.
}

void KsQuery::setName(QString const& name)
{
  // The name is the identifier the core callback was registered under, so it must hold still while
  // attached. Setting the same name again is allowed.
  if(hasDelegate() && name != _name)
    fatal("Fatal: KsQuery renamed while its delegate is attached.\n");
  _name = name;
}

void KsQuery::setDelegate(KsQueryDelegate* delegate)
{
  if(delegate) {
    // Even attaching the same delegate twice is fatal; detach with null before attaching again.
    if(_delegate)
      fatal("Fatal: KsQuery can have only 1 delegate.\n");
    _delegate = delegate;
    // The delegate's destructor walks this list to detach itself from queries that are still
    // alive.
    delegate->_attached.push_back(weak_from_this());
    std::string const identifier = _name.toStdString();
    // The core callback holds only a weak pointer; a strong one would keep the KsQuery alive for
    // as long as it stayed registered.
    std::weak_ptr<KsQuery> const self = weak_from_this();
    _query->add_report_change_callback(identifier,
      [self, identifier](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
        KsQuery::Ref const query = self.lock();
        if(!query) {
          std::fprintf(stderr, "Warning: Non-existing KsQuery while callback still exists (%s)\n", identifier.c_str());
          return;
        }
        query->didAddBodyPartIDs(added, removed);
      },
      query::query_t::deferred_callback);
    // The manager outlives every query it made; the callback goes with the
    // KsQuery unless the store (and with it the graph) went first.
    std::weak_ptr<query::manager_implementation_t> const owner = manager().shared_implementation();
    // A plain pointer is captured, so it may be used only after the owner check has shown that the
    // graph still exists.
    query::query_t* const core = _query;
    _callback = KsSubscription([owner, core, identifier] {
      if(!owner.expired())
        core->remove_report_change_callback(identifier, query::query_t::deferred_callback);
    });
    return;
  }
  if(!_query)
    fatal("Fatal: KsQuery found without query pointer.\n");
  // The delegate is cleared first, so a report arriving from here on finds none and returns.
  if(KsQueryDelegate* const previous = std::exchange(_delegate, nullptr)) {
    auto& attached = previous->_attached;
    // Expired entries are swept out along with this one. When the delegate's destructor is the
    // caller, it has already swapped its list for an empty one, so its loop is not disturbed.
    attached.erase(std::remove_if(attached.begin(), attached.end(),
                     [this](std::weak_ptr<KsQuery> const& entry) {
                       KsQuery::Ref const locked = entry.lock();
                       return !locked || locked.get() == this;
                     }),
      attached.end());
  }
  // Runs even if no delegate was set, so detaching twice does no harm.
  _callback.cancel();
}

void KsQuery::didAddBodyPartIDs(std::shared_ptr<id_set_t const> const& added, std::shared_ptr<id_set_t const> const& removed)
{
  if(!_delegate)
    return;
  static id_set_t const none;
  // Stands in for a side the core left null, with a deleter that does nothing because the set is
  // static. A report of added {4, 9} and null removed thus gives an empty removedIDs() instead of
  // a fatal error.
  static auto const empty = std::shared_ptr<id_set_t const>(&none, [](id_set_t const*) { });
  _added = added ? added : empty;
  _removed = removed ? removed : empty;
  // Held exactly for the delegate's call; the KsQuery may be released by
  // it, so it keeps itself alive until the sets are dropped.
  Ref const keep = shared_from_this();
  _delegate->didChangeQuery(*this);
  // From here addedIDs() and removedIDs() are fatal again, so a delegate that needs the ids later
  // must copy them during its call.
  _added.reset();
  _removed.reset();
}

id_set_t const& KsQuery::addedIDs() const
{
  if(!_added)
    fatal("Fatal: KsQuery asked for added ids outside a change report.\n");
  return *_added;
}

id_set_t const& KsQuery::removedIDs() const
{
  if(!_removed)
    fatal("Fatal: KsQuery asked for removed ids outside a change report.\n");
  return *_removed;
}

// --- reads -------------------------------------------------------------------------

void KsQuery::checkQuery() const
{
  if(!_query) {
    std::fprintf(stderr, "Fatal: Unexpectedly no query found (%s)\n", _name.toStdString().c_str());
    std::abort();
  }
}

size_t KsQuery::numberOfBodyParts() const
{
  checkQuery();
  return _query->current_set().size();
}

id_set_t const& KsQuery::bodyPartIDs() const
{
  checkQuery();
  return _query->current_set();
}

KsMessageRef KsQuery::bodyPart() const
{
  id_set_t const& ids = bodyPartIDs();
  if(ids.empty())
    return nullptr;
  // Id sets are sorted ascending, so this is the message with the lowest id.
  return KsMessagesManager::sharedInstance().messageForMsgID(*ids.begin());
}

bool KsQuery::containsBodyPart(KsMessage const& message) const
{
  checkQuery();
  return _query->contains(message.msgID());
}

bool KsQuery::containsBodyPartIDs(id_set_t const& ids) const
{
  checkQuery();
  // The core answers how many of the ids it holds: 2 of 3 gives false, and an empty set gives
  // true.
  return _query->contains(ids) == ids.size();
}

// Unlike the reads, this accepts a missing core query, so it can describe a broken object as well.
QString KsQuery::description() const
{
  QString const delegate = _delegate ? QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(_delegate), 0, 16)
                                     : QStringLiteral("(no delegate)");
  QString const query = _query ? QString::fromStdString(_query->to_string()) : QStringLiteral("none");
  return QStringLiteral("name: '%1', delegate: %2, query: %3").arg(_name, delegate, query);
}
