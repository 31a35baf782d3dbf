/*
 * Translates viewer requests into operations on the store's query manager, which is fetched from
 * the shared database at each call. The selection functions cast the wrapped query to a selection
 * set and return without effect when the cast fails. Callbacks come back as subscriptions that
 * remove them again as long as the manager still exists. Sticky messages are kept in one set query
 * per source; adding a new source rewrites the alias text that joins these sets, while later
 * messages of that source only change its set.
 */
#include "viewer_queries.h"

#include "core_facade.h"
#include "message.h"
#include "observations.h"
#include "query_text.h"

#include <accounts/imap_account.h>
#include <controller/flag_announcements.h>
#include <query/field_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/selection_set_query.h>
#include <store/coalescer.h>
#include <store/database.h>
#include <store/oracle_manager.h>

#include <foundation/no_header_value.h>

#include <QtCore/QStringList>

namespace KsViewerQueries {
namespace {

// Needs a database. The result is a reference into it, so fetch it anew instead of storing it.
query::query_manager_t& manager()
{
  return KsController::database()->query_manager;
}

query::selection_set_query_t* selection_set(KsQuery const* query)
{
  return query ? dynamic_cast<query::selection_set_query_t*>(query->query()) : nullptr;
}

// A callback that asks for nothing and keeps its query live.
KsSubscription callback(query::query_t* query, std::string const& name, query::query_t::callback_t body,
  query::query_t::report_change_type_t kind)
{
  if(!query)
    return {};
  query->add_report_change_callback(name, std::move(body), kind);
  // The subscription can outlive the query graph. The raw query pointer is used on release only
  // while the manager's implementation exists, and the weak pointer tests that without prolonging
  // its life.
  std::weak_ptr<query::manager_implementation_t> const owner = manager().shared_implementation();
  return KsSubscription([owner, query, name, kind] {
    if(!owner.expired())
      query->remove_report_change_callback(name, kind);
  });
}

field_path_t field_path(QString const& text)
{
  // Lower-cased with empty parts dropped: "#Source..Path" gives "#source", "path", and an empty
  // text gives an empty path.
  field_path_t path;
  for(QString const& part : text.toLower().split(QLatin1Char('.'), Qt::SkipEmptyParts))
    path.push_back(part.toStdString());
  return path;
}

// Held until released, so a layout rebuilt in the same window finds them.
std::map<std::string, std::shared_ptr<KsStickyMessages>>& sticky_registry()
{
  static std::map<std::string, std::shared_ptr<KsStickyMessages>> registry;
  return registry;
}

} // namespace

KsQuery::Ref selectionQuery(QString const& name)
{
  return KsQuery::queryWithNameAndQuery(name, manager().query_for_query_string("$$" + name.toStdString()));
}

bool isSelectionSet(KsQuery const* query)
{
  return selection_set(query) != nullptr;
}

void setSelectionCollection(KsQuery const& selection, KsQuery const* collection)
{
  query::selection_set_query_t* const set = selection_set(&selection);
  if(!set)
    return;
  set->set_collection_query(collection ? collection->query() : nullptr);
  // The new collection is already installed when this change runs its callbacks. A set that is not
  // live is left as it is.
  if(set->is_live())
    set->set_msg_ids(id_set_t(), query::change_with_callbacks);
}

void setSelectionSource(KsQuery const& selection, KsQuery const* source)
{
  if(query::selection_set_query_t* const set = selection_set(&selection))
    set->set_selection_source(source ? source->query() : nullptr);
}

void setSelectedIDs(KsQuery const& selection, id_set_t const& ids)
{
  if(query::selection_set_query_t* const set = selection_set(&selection))
    set->set_msg_ids(ids, query::change_with_callbacks);
}

void setNextMessageRule(KsQuery const& selection, NextMessageRule rule)
{
  query::selection_set_query_t* const set = selection_set(&selection);
  if(!set)
    return;
  // An empty rule has to clear the block: wrapped in the lambda below it would look callable and
  // throw when run.
  if(!rule) {
    set->set_next_message_block({});
    return;
  }
  // A null removed set reaches the rule as an empty one, so rules need no null check.
  set->set_next_message_block([rule = std::move(rule)](int32_t reference, query::id_set_ptr_t const& removed) {
    return rule(reference, removed ? *removed : id_set_t());
  });
}

KsQuery::Ref unionQuery(QString const& name, std::vector<KsQuery const*> const& sources)
{
  // Null sources and sources without a core query are skipped before counting, so a null and one
  // real source give that source's own query under the new name, with no union made.
  std::vector<query::query_t*> queries;
  for(KsQuery const* source : sources)
    if(source && source->query())
      queries.push_back(source->query());
  if(queries.empty())
    return KsQuery::queryWithNameAndQuery(name, manager().query_for_query_string("$EmptySet"));
  if(queries.size() == 1)
    return KsQuery::queryWithNameAndQuery(name, queries.front());
  query::query_t* const made = manager().union_of_queries(queries);
  // Null when the manager makes no union, so callers with two or more sources must expect it.
  return made ? KsQuery::queryWithNameAndQuery(name, made) : nullptr;
}

void setSetIDs(KsQuery const& set, id_set_t const& ids)
{
  if(auto* const owned = dynamic_cast<query::set_query_t*>(set.query()))
    owned->set_msg_ids(ids, query::change_with_callbacks);
}

KsSubscription keepAlive(KsQuery const& query)
{
  return callback(query.query(), query::explicit_callback_identifier, [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) {},
    query::query_t::deferred_callback);
}

KsSubscription watchField(KsQuery const& collection, QString const& fieldPath, std::string const& callbackName, FieldObserver observer)
{
  // An empty observer is refused here, since calling it at the first change would throw.
  if(!collection.query() || !observer)
    return {};
  query::query_t* const field = manager().implementation().field_query_for_specifier(field_path(fieldPath), collection.query());
  return callback(field, callbackName,
    [observer = std::move(observer)](query::id_set_ptr_t const& updated, query::id_set_ptr_t const&) {
      // Only the first set counts: a report that fills just the second one does not reach the
      // observer.
      if(updated && !updated->empty())
        observer(*updated);
    },
    query::query_t::deferred_callback);
}

bool isApplyingServerChanges()
{
  std::shared_ptr<database_t> const store = KsController::database();
  if(!store)
    return false;
  // The coalescer is held weakly, so with no scope open the lock gives null and the answer is
  // false.
  std::shared_ptr<coalescing::coalescing_t> const open = store->get_oracle_manager().coalescer.lock();
  return open && open->type == 1;
}

KsSubscription observeWillChangeFlags(FlagsObserver observer)
{
  return KsObserve::notification(QString::fromLatin1(flags::will_change_flags_notification),
    [observer = std::move(observer)](plist::dictionary_t const& info) {
      id_set_t const* const ids = flags::announced_ids(info);
      auto const flag = info.find("flag");
      // The kind must be checked before std::get, which throws when the value holds another type.
      if(!ids || flag == info.end() || flag->second.index() != plist::kind_string)
        return;
      observer(*ids, QString::fromStdString(std::get<std::string>(flag->second)));
    });
}

// --- sticky messages ------------------------------------------------------------

std::shared_ptr<KsStickyMessages> KsStickyMessages::forAliasName(std::string const& aliasName)
{
  auto& registry = sticky_registry();
  // Indexing creates a null entry for an unknown name, which is filled below once the constructor
  // has returned.
  if(std::shared_ptr<KsStickyMessages> const& found = registry[aliasName])
    return found;
  std::shared_ptr<KsStickyMessages> made(new KsStickyMessages(aliasName));
  registry[aliasName] = made;
  return made;
}

KsStickyMessages::KsStickyMessages(std::string aliasName) : _alias_name(std::move(aliasName))
{
  // An alias that already has a definition keeps it; only an undefined one starts out as the empty
  // set.
  if(!manager().implementation().alias_for_name(_alias_name))
    KsQueryText::setAlias(_alias_name, "$EmptySet", "a sticky alias");
  if(KsQuery::Ref const alias = aliasQuery())
    _alive = keepAlive(*alias);
}

KsQuery::Ref KsStickyMessages::aliasQuery() const
{
  return KsQuery::queryWithNameAndQuery(QString::fromStdString(_alias_name),
    manager().query_for_query_string(KsQueryText::setReference(_alias_name)));
}

KsQuery::Ref KsStickyMessages::wrap(KsQuery const& collection) const
{
  KsQuery::Ref const alias = aliasQuery();
  return unionQuery(collection.name() + QStringLiteral("+Sticky"), { alias.get(), &collection });
}

void KsStickyMessages::add(id_set_t const& ids)
{
  std::shared_ptr<database_t> const store = KsController::database();
  std::map<std::string, id_set_t> by_source;
  for(int32_t id : ids) {
    // Ids without a source are dropped here. A group therefore exists only with at least one id,
    // which the dereference of members.begin() below relies on.
    std::string const source = store->get_header_string(id, "#source");
    if(source != no_header_value && !source.empty())
      by_source[source].insert(id);
  }
  bool added_source = false;
  for(auto const& [source, members] : by_source) {
    auto found = _sources.find(source);
    // The set, its name and its mailbox query are made once per source; later calls reuse them.
    if(found == _sources.end()) {
      source_t entry;
      entry.setName = _alias_name + ":" + source + ":sticky";
      // The mailbox's own query, from the server and path of a message in it.
      KsMessageRef const member = KsMessagesManager::sharedInstance().messageForMsgID(*members.begin());
      std::string const server = member->value(QStringLiteral("#source.server")).toStdString();
      // rfind from position 0 is a prefix test. A source without that prefix, or without a server
      // value, is matched by its "#source" text instead.
      if(source.rfind("imap:", 0) == 0 && !server.empty())
        entry.mailboxQuery = ks::query_string_for_source_mailbox(server, member->value(QStringLiteral("#source.path")).toStdString());
      else
        entry.mailboxQuery = "$Msgs.filter(#source = " + KsQueryText::quoted(source) + ")";
      entry.set = KsQuery::queryWithNameAndQuery(QString::fromStdString(entry.setName),
        manager().query_for_query_string(KsQueryText::setReference(entry.setName)));
      entry.setAlive = keepAlive(*entry.set);
      found = _sources.emplace(source, std::move(entry)).first;
      added_source = true;
    }
    if(auto* set = dynamic_cast<query::set_query_t*>(found->second.set->query())) {
      // Merged in one pass: inserted one by one among the messages already
      // sticky, each moved every larger one.
      id_set_t merged = set->current_set();
      // sorted_unique promises ascending ids without duplicates, which iterating an id_set_t
      // gives. Sticky 2, 9 merged with 5, 9 becomes 2, 5, 9.
      merged.insert(ks::sorted_unique, members.begin(), members.end());
      set->set_msg_ids(merged, query::change_with_callbacks);
    }
  }
  // Done once after the loop, however many sources are new, so the alias is redefined when the new
  // sets are already filled.
  if(added_source)
    redefine();
}

void KsStickyMessages::clear()
{
  // Sets already empty are skipped, so they run no callbacks. The entries stay, and a later add()
  // for the same source needs no new alias text.
  for(auto& [source, entry] : _sources)
    if(auto* set = dynamic_cast<query::set_query_t*>(entry.set->query()); set && !set->current_set().empty())
      set->set_msg_ids(id_set_t(), query::change_with_callbacks);
}

id_set_t KsStickyMessages::stickyIDs() const
{
  // Collected from the sets themselves, without the mailbox narrowing that the alias applies.
  id_set_t result;
  for(auto const& [source, entry] : _sources)
    for(int32_t id : entry.set->bodyPartIDs())
      result.insert(id);
  return result;
}

void KsStickyMessages::redefine()
{
  // A message stays only while it stays in its mailbox: each sticky set is
  // narrowed to the mailbox it was made sticky in.
  QStringList terms;
  // Two sources give "set1 and (box1) or set2 and (box2)"; the parentheses keep an "or" inside a
  // mailbox query from escaping its term. Both arguments go into one arg() call, so a "%1" or "%2"
  // inside a name is not taken for a placeholder.
  for(auto const& [source, entry] : _sources)
    terms << QStringLiteral("%1 and (%2)").arg(KsQueryText::setReference(QString::fromStdString(entry.setName)),
               QString::fromStdString(entry.mailboxQuery));
  std::string const text = terms.isEmpty() ? std::string("$EmptySet") : terms.join(QStringLiteral(" or ")).toStdString();
  KsQueryText::setAlias(_alias_name, text, "a sticky alias");
}

void KsStickyMessages::release()
{
  // The sets are emptied while their subscriptions still hold them live; dropping the entries then
  // ends those subscriptions.
  clear();
  _sources.clear();
  _alive.cancel();
  // The last line: the registry may hold the last reference.
  std::shared_ptr<KsStickyMessages> const keep = std::move(sticky_registry()[_alias_name]);
  // The erase still reads _alias_name, a member of this object, so the reference moved into keep
  // must last until the function returns.
  sticky_registry().erase(_alias_name);
}

} // namespace KsViewerQueries
