/*
 * Chains message viewers in a window together: a viewer builds its collection as the union of its
 * source viewers' selections, and publishes its own selection to the viewers that use it as a
 * source. Control starts in update_observers, which resolves identifiers and builds the
 * collection; later selection changes in a source run setup_collection_query again. From there the
 * query passes through the sticky wrapper into set_collection_query, which moves delegate,
 * watchers and selection over to the new query. Changes in query content come back through
 * didChangeQuery. Message operations work on the resulting id sets and hand the changes to the
 * window controller.
 */
#include "message_view_controller.h"

#include "application_delegate.h"
#include "messages_window_controller.h"

#include <model/mailbox.h>
#include <model/message.h>
#include <model/message_actions.h>
#include <model/query_text.h>

#include <toolkit/application_window.h>
#include <toolkit/toolbar_controller.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <QtWidgets/QApplication>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <set>

namespace {

using vez::toolkit::dict::string_for_key;

// A missing key and a value of another kind both give an empty array, so callers can loop over the
// result without checking the settings first.
plist::array_t array_setting(plist::dictionary_t const& settings, char const* key)
{
  auto const found = settings.find(key);
  if(found == settings.end() || found->second.index() != plist::kind_array)
    return {};
  return std::get<plist::array_t>(found->second);
}

// Entries that are not dictionaries, or whose identifier comes out empty, are skipped silently.
// The order of the rest is kept; it later decides the order of _sources and the name of the union
// query.
std::vector<std::string> source_identifiers(plist::array_t const& entries)
{
  std::vector<std::string> identifiers;
  for(plist::any_t const& entry : entries) {
    if(entry.index() != plist::kind_dictionary)
      continue;
    QString const identifier = string_for_key(std::get<plist::dictionary_t>(entry), "sourceIdentifier");
    if(!identifier.isEmpty())
      identifiers.push_back(identifier.toStdString());
  }
  return identifiers;
}

// For the warnings in update_observers. Identifiers a and b come out as "{ a, b }": the text has
// length 1 before the first entry, which picks the space over the comma.
std::string table_text(KsViewerTable const& viewers)
{
  std::string text = "{";
  for(auto const& [identifier, viewer] : viewers)
    text += (text.size() > 1 ? ", " : " ") + identifier;
  return text + " }";
}

id_set_t const& empty_ids()
{
  // Static because callers return it by reference; a local set would be gone by the time they read
  // it.
  static id_set_t const empty;
  return empty;
}

// The lower-cased recipient addresses of a message.
std::set<QString> recipient_addresses(KsMessage const& message)
{
  // A std::set keeps the addresses sorted, which the std::set_intersection in primary_message
  // requires. Lower-casing makes addresses that differ only in case count as one.
  std::set<QString> addresses;
  for(QString const& address : message.values(QStringLiteral("#recipient.split.address")))
    addresses.insert(address.toLower());
  return addresses;
}

// The newest ids first, at most `limit` of them.
std::vector<int32_t> newest_ids(id_set_t const& ids, size_t limit)
{
  // Walks backwards from end(), testing for begin() before stepping, so an empty set gives an
  // empty result. With ids 3, 7, 9 and a limit of 2 the result is 9, 7.
  std::vector<int32_t> result;
  for(auto it = ids.end(); it != ids.begin() && result.size() < limit;)
    result.push_back(*--it);
  return result;
}

// One table for the whole process, not one per viewer. The static methods set_message_edited and
// observe_did_change_message share it.
std::map<uint64_t, KsMessageViewController::edited_observer_t>& edited_observers()
{
  static std::map<uint64_t, KsMessageViewController::edited_observer_t> observers;
  return observers;
}

} // namespace

KsMessageViewController::KsMessageViewController(plist::dictionary_t settings) : KsViewController(std::move(settings))
{
  // The settings parameter has been moved into the base class by now, so the values must be read
  // through this->settings().
  QString const identifier = string_for_key(this->settings(), "identifier");
  if(!identifier.isEmpty())
    set_identifier(identifier.toStdString());
  _inclusion_sources = array_setting(this->settings(), "sources");
  _filter_sources = array_setting(this->settings(), "filterSources");
  _selection_sources = array_setting(this->settings(), "selectionSources");
  _transformation = string_for_key(this->settings(), "transformation");
  _match = string_for_key(this->settings(), "match");
  register_command("dumpMessages:", { [this] { dump_messages(); }, {}, {}, {} });
}

// Queries are held through shared references and may live on after the viewer. Clearing their
// delegates keeps them from calling into a destroyed object.
KsMessageViewController::~KsMessageViewController()
{
  *_alive = false;
  if(_selection)
    _selection->setDelegate(nullptr);
  if(_collection)
    _collection->setDelegate(nullptr);
  for(KsQuery::Ref const& query : _watched_queries)
    query->setDelegate(nullptr);
}

// --- wiring -------------------------------------------------------------------

void KsMessageViewController::setup_special_queries()
{
  KsViewController::setup_special_queries();
  // A viewer without inclusion sources gets a selection query even if selecting is not possible in
  // it, so that viewers fed by it have something to build on.
  if(selection_possible() || _inclusion_sources.empty()) {
    // The unique id keeps viewers with the same identifier apart: identifier "list" with id 4
    // gives "list4".
    QString const name = QString::fromStdString(identifier()) + QString::number(unique_id());
    set_selection_query(KsViewerQueries::selectionQuery(name));
  }
  if(sticky_messages_enabled()) {
    // Callbacks that may arrive late hold a weak pointer to _alive beside the raw this. Once it
    // has expired they return without touching the object.
    std::weak_ptr<bool> const alive = _alive;
    _flags_observation = KsViewerQueries::observeWillChangeFlags([this, alive](id_set_t const& ids, QString const&) {
      if(!alive.expired())
        will_change_flags(ids);
    });
  }
}

// The order matters: selection sources are linked first, then _sources is filled, the collection
// is built once from all of them, and only then are the sources observed. Identifiers that are
// unknown, or that belong to a viewer of another type, are reported and skipped, so the remaining
// sources still work.
void KsMessageViewController::update_observers(KsViewerTable const& viewers)
{
  KsViewController::update_observers(viewers);
  for(std::string const& identifier : source_identifiers(_selection_sources)) {
    auto const found = viewers.find(identifier);
    auto* const source = found != viewers.end() ? dynamic_cast<KsMessageViewController*>(found->second) : nullptr;
    if(!source) {
      std::fprintf(stderr, "Warning: Viewer identifier does not exist: %s\nViewers: %s\n", identifier.c_str(), table_text(viewers).c_str());
      continue;
    }
    if(_selection && source->selection_query())
      KsViewerQueries::setSelectionSource(*_selection, source->selection_query());
  }
  // These are plain pointers into the viewer table, not owned here. They are looked up afresh on
  // each call.
  _sources.clear();
  for(std::string const& identifier : inclusion_source_identifiers()) {
    auto const found = viewers.find(identifier);
    auto* const source = found != viewers.end() ? dynamic_cast<KsMessageViewController*>(found->second) : nullptr;
    if(!source) {
      std::fprintf(stderr, "Warning: Viewer identifier does not exist: %s.\nViewers: %s\n", identifier.c_str(), table_text(viewers).c_str());
      continue;
    }
    _sources.push_back(source);
  }
  setup_collection_query();
  _source_observations.clear();
  for(KsMessageViewController* source : _sources) {
    std::weak_ptr<bool> const alive = _alive;
    // Fires when a source gets a different selection query object, not when the ids in its
    // selection change. The union query has to be rebuilt then because it was made from the old
    // object.
    _source_observations.push_back(source->observe_selection_query([this, alive] {
      if(!alive.expired())
        setup_collection_query();
    }));
  }
}

std::vector<std::string> KsMessageViewController::inclusion_source_identifiers() const
{
  return source_identifiers(_inclusion_sources);
}

void KsMessageViewController::setup_collection_query()
{
  // Without sources there is nothing to unite, and a collection set by other means stays as it is.
  if(_sources.empty())
    return;
  QString identifiers;
  // The name starts with this viewer's own identifier, followed by the sources' query names joined
  // by "+". For viewer "list" and source queries "a1" and "b2" it is "lista1+b2", while
  // identifiers holds the source viewers' own names.
  QString name = QString::fromStdString(identifier());
  std::vector<KsQuery const*> queries;
  for(size_t i = 0; i < _sources.size(); ++i) {
    KsMessageViewController* const source = _sources[i];
    if(i > 0) {
      identifiers += QLatin1Char('+');
      name += QLatin1Char('+');
    }
    identifiers += QString::fromStdString(source->identifier());
    // A source that has no selection query yet adds an empty name but keeps its "+", and is left
    // out of the union itself.
    name += source->selection_query() ? source->selection_query()->name() : QString();
    if(source->selection_query())
      queries.push_back(source->selection_query());
  }
  KsQuery::Ref query = KsViewerQueries::unionQuery(name, queries);
  // On failure the previous collection stays in place; only a warning is written.
  if(!query || !query->query()) {
    std::fprintf(stderr, "Warning: Failed to construct query for identifier: %s\n\n", identifiers.toUtf8().constData());
    return;
  }
  // The union may come back under another name, so the name built above is set on it.
  if(query->name() != name)
    query->setName(name);
  set_collection_query_sticky_wrapper(std::move(query), identifiers);
}

// Sits between building the query and installing it. With sticky messages on and no search
// running, the plain query is kept in _original_collection and the viewer shows a wrapped one that
// can also hold messages that no longer match.
void KsMessageViewController::set_collection_query_sticky_wrapper(KsQuery::Ref query, QString const& identifiers)
{
  KsMessagesWindowController* const window = messages_window_controller();
  // Remembered here because will_change_flags and is_sticky_message must judge by the state the
  // current collection was built under, not by a search begun since.
  _has_non_trivial_search = window && window->has_non_trivial_search();
  if(!sticky_messages_enabled()) {
    _original_collection = nullptr;
  } else if(!_has_non_trivial_search && query) {
    _original_collection = query;
    // Created on first need and then used again for later collections, until cleanup resets it.
    if(!_sticky)
      _sticky = KsViewerQueries::KsStickyMessages::forAliasName(sticky_alias_name());
    query = _sticky->wrap(*query);
  }
  set_collection_query(std::move(query), identifiers);
}

// Swaps the collection and moves everything attached to it. Passing null detaches the old query
// and stops there: the field watchers are dropped and did_change_collection is not called.
void KsMessageViewController::set_collection_query(KsQuery::Ref query, QString const& identifiers)
{
  vez::timer_t const timer("setCollectionQuery (" + identifiers.toStdString() + ")");
  // Compares the underlying queries, not the wrapper objects. If they match, the current
  // collection keeps its delegate and watchers and no change is announced.
  if(query && _collection && query->query() == _collection->query())
    return;
  if(!query && !_collection)
    return;
  // Must be read before watch_specifiers({}) below empties the table; the same fields are then
  // watched again on the new collection.
  std::set<QString> const watched = watched_specifiers();
  if(_collection) {
    watch_specifiers({});
    _collection->setDelegate(nullptr);
  }
  _collection = std::move(query);
  if(!_collection)
    return;
  // The untransformed collection is passed in as a variable called by the text of identifiers,
  // which the transformation can refer to. If no query can be made from it, the plain collection
  // is used.
  if(!_transformation.isEmpty()) {
    if(KsQuery::Ref transformed =
         KsQuery::queryWithNameAndQueryStringWithVariables(identifiers, _transformation, { { identifiers, _collection } }))
      _collection = std::move(transformed);
  }
  // A selection set is bound to the collection it selects from, so it has to be pointed at the new
  // one, whichever of the two queries was set first. set_selection_query does the same from its
  // side.
  if(_selection && KsViewerQueries::isSelectionSet(_selection.get()))
    KsViewerQueries::setSelectionCollection(*_selection, _collection.get());
  _collection->setDelegate(this);
  if(!watched.empty())
    watch_specifiers(watched);
  // Later sources overwrite earlier ones: if two selections both have a URL, the collection ends
  // up with that of the last. Empty values never replace one already set.
  for(KsMessageViewController* source : _sources) {
    if(KsQuery* const selection = source->selection_query()) {
      if(!selection->URL.isEmpty())
        _collection->URL = selection->URL;
      if(selection->set)
        _collection->set = selection->set;
    }
  }
  // Called last, when delegate, watchers, URL and set are all in place for whoever reacts to it.
  did_change_collection();
}

// Counterpart of set_collection_query for the selection. With null it takes the old selection
// apart and returns before the observers are told, which lets cleanup use it without making
// dependent viewers rebuild.
void KsMessageViewController::set_selection_query(KsQuery::Ref query)
{
  if(query && _selection && query->query() == _selection->query())
    return;
  if(!query && !_selection)
    return;
  if(_selection) {
    _selection->setDelegate(nullptr);
    // The old set is unlinked from its source and collection as well, since another holder may
    // keep the query object alive.
    if(KsViewerQueries::isSelectionSet(_selection.get())) {
      KsViewerQueries::setSelectionSource(*_selection, nullptr);
      KsViewerQueries::setSelectionCollection(*_selection, nullptr);
    }
  }
  // The keep-alive belongs to the old additional query, so it is cancelled before that query is
  // let go.
  _additional_alive.cancel();
  _additional = nullptr;
  _selection = std::move(query);
  if(!_selection)
    return;
  // Builds the selection plus the messages hidden in collapsed threads, as "selection or
  // unexpanded set". For identifier "list" and id 4 the query is named "listUnexpanded4" and the
  // set "listSet4:unexpanded".
  if(unexpanded_possible() && KsViewerQueries::isSelectionSet(_selection.get())) {
    QString const name = QStringLiteral("%1Unexpanded%2").arg(QString::fromStdString(identifier())).arg(unique_id());
    _additional = KsQuery::queryWithNameAndQueryString(name,
      QStringLiteral("$$%1 or %2").arg(_selection->name(), KsQueryText::setReference(unexpanded_set_name())));
    _additional_alive = KsViewerQueries::keepAlive(*_additional);
  }
  _selection->setDelegate(this);
  if(_collection && KsViewerQueries::isSelectionSet(_selection.get()))
    KsViewerQueries::setSelectionCollection(*_selection, _collection.get());
  // Comes last because the observers read selection_query() and must find the new, fully linked
  // query there.
  post_selection_query_change();
}

KsSubscription KsMessageViewController::observe_selection_query(std::function<void()> observer)
{
  uint64_t const token = ++_next_observer;
  _selection_observers.emplace(token, std::move(observer));
  std::weak_ptr<bool> const alive = _alive;
  // The subscription can outlive this viewer. It then finds _alive expired and leaves the observer
  // table alone.
  return KsSubscription([this, alive, token] {
    if(!alive.expired())
      _selection_observers.erase(token);
  });
}

void KsMessageViewController::post_selection_query_change()
{
  // Copies: an observer may rebuild and subscribe anew.
  std::vector<std::function<void()>> observers;
  for(auto const& [token, observer] : _selection_observers)
    observers.push_back(observer);
  for(auto const& observer : observers)
    observer();
}

// --- query callbacks --------------------------------------------------------------

void KsMessageViewController::didChangeQuery(KsQuery& query)
{
  if(_collection && &query == _collection.get()) {
    did_change_collection();
    return;
  }
  if(_selection && &query == _selection.get()) {
    did_change_selection();
    // The selection also changes without an event in the window (the next
    // message after a delete, a search, another client's change): the
    // toolbar's items follow it all the same. A move carried out in slices
    // shrinks it with every slice; the toolbar follows once at its end.
    KsMessagesWindowController* const moving = messages_window_controller();
    // Only the toolbar update is held back; did_change_selection has already run for this slice.
    if(moving && moving->is_moving_messages())
      return;
    if(KsWindowController* const window = window_controller())
      if(VezToolbarController* const toolbar = window->toolbar_controller())
        toolbar->validate_soon();
    return;
  }
  for(KsQuery::Ref const& watched : _watched_queries) {
    if(watched.get() == &query) {
      did_update_watched_query(query);
      return;
    }
  }
  std::fprintf(stderr, "Warning: %s received callback from unknown query: %s (%s)\n", identifier().c_str(),
    query.description().toUtf8().constData(), query.name().toUtf8().constData());
  std::fprintf(stderr, "It is ok if it is a performQuery arriving too late (and it is released when the performSelector data is released)\n");
}

// --- watching ---------------------------------------------------------------------------

void KsMessageViewController::watch_specifiers(std::set<QString> const& paths)
{
  for(auto it = _watched_specifiers.begin(); it != _watched_specifiers.end();) {
    // erase returns the next iterator, so the loop advances only when an entry is kept.
    if(!paths.count(it->first))
      it = _watched_specifiers.erase(it);
    else
      ++it;
  }
  // Watching needs a collection to watch. Without one the call can remove fields but not add them,
  // and the paths asked for are not remembered.
  if(!_collection)
    return;
  for(QString const& path : paths) {
    if(_watched_specifiers.count(path))
      continue;
    // Path and unique id together, as in "#source_4", keep two viewers that watch the same field
    // from sharing a name.
    std::string const name = path.toStdString() + "_" + std::to_string(unique_id());
    std::weak_ptr<bool> const alive = _alive;
    _watched_specifiers[path] = KsViewerQueries::watchField(*_collection, path, name, [this, alive, path](id_set_t const& changed) {
      if(!alive.expired())
        did_update_ids_for_specifier(changed, path);
    });
  }
}

std::set<QString> KsMessageViewController::watched_specifiers() const
{
  std::set<QString> paths;
  for(auto const& [path, subscription] : _watched_specifiers)
    paths.insert(path);
  return paths;
}

void KsMessageViewController::watch_query(KsQuery::Ref const& query)
{
  // Null is ignored, and a query is entered only once, so that a single unwatch_query removes it
  // completely.
  if(!query || std::find(_watched_queries.begin(), _watched_queries.end(), query) != _watched_queries.end())
    return;
  _watched_queries.push_back(query);
  query->setDelegate(this);
}

void KsMessageViewController::unwatch_query(KsQuery::Ref const& query)
{
  auto const found = std::find(_watched_queries.begin(), _watched_queries.end(), query);
  if(found == _watched_queries.end())
    return;
  query->setDelegate(nullptr);
  _watched_queries.erase(found);
}

// Makes the watched queries match the given list; null means none.
void KsMessageViewController::watch_queries(std::vector<KsQuery::Ref> const* queries)
{
  // A copy, because unwatch_query erases from _watched_queries while this loop runs, and the
  // reference passed to it must stay valid meanwhile.
  std::vector<KsQuery::Ref> const current = _watched_queries;
  for(KsQuery::Ref const& query : current)
    if(!queries || std::find(queries->begin(), queries->end(), query) == queries->end())
      unwatch_query(query);
  if(queries)
    for(KsQuery::Ref const& query : *queries)
      watch_query(query);
}

// --- sticky messages ----------------------------------------------------------------------

bool KsMessageViewController::sticky_messages_enabled() const
{
  // Read once per process; a later change to the default has no effect until the next start.
  static bool const enabled = vez::defaults::get_bool("KsStickyMessagesEnabled", true);
  return enabled && identifier() == "mainOutline";
}

std::string KsMessageViewController::sticky_alias_name() const
{
  KsMessagesWindowController* const window = messages_window_controller();
  // The window number gives each window its own alias: window 2 yields "mainOutline2StickyAlias".
  // Without a messages window the number is 0.
  return identifier() + std::to_string(window ? window->window_number() : 0) + "StickyAlias";
}

// Runs before the flags change, while the messages still match the collection. Marking them sticky
// now keeps them in view when the change would make them drop out, for instance a message that is
// read in a list of unread ones.
void KsMessageViewController::will_change_flags(id_set_t const& ids)
{
  // Only the window the user acts in: its window is the active one (or, as
  // for headless viewers, neither has one).
  QWidget* const own = window_controller() && window_controller()->is_window_loaded() ? window_controller()->window() : nullptr;
  if(own != QApplication::activeWindow())
    return;
  // Changes coming from the server are not the user's doing and make nothing sticky. During a
  // search the collection is not wrapped, so there is nothing to hold messages in.
  if(KsViewerQueries::isApplyingServerChanges() || !_sticky || _has_non_trivial_search)
    return;
  // Tested against the unwrapped query, so that only messages that really match are added. If it
  // holds 4 and 5 and the flags of 5 and 9 change, only 5 becomes sticky.
  KsQuery const* const unwrapped = _original_collection ? _original_collection.get() : _collection.get();
  if(!unwrapped)
    return;
  id_set_t shown;
  for(int32_t id : ids)
    if(unwrapped->bodyPartIDs().contains(id))
      shown.insert(id);
  if(!shown.empty())
    _sticky->add(shown);
}

void KsMessageViewController::clear_sticky_messages()
{
  if(_sticky)
    _sticky->clear();
}

bool KsMessageViewController::is_sticky_message(KsMessage const& message) const
{
  // A message is sticky if the plain query no longer contains it. The method does not check that
  // the message is shown, so it is meant for messages from this viewer's collection.
  return _original_collection && !_has_non_trivial_search && !_original_collection->containsBodyPart(message);
}

// --- collected and selected messages -------------------------------------------------------------

size_t KsMessageViewController::number_of_collected_body_parts() const
{
  return _collection ? _collection->numberOfBodyParts() : 0;
}

// Returns a reference, not a copy. Copy the set before doing something that may replace or change
// the collection.
id_set_t const& KsMessageViewController::collected_body_part_ids() const
{
  if(_collection)
    return _collection->bodyPartIDs();
  std::fprintf(stderr, "Warning: Unexpectedly had to return empty collected set (%s)\n", identifier().c_str());
  return empty_ids();
}

KsMessageRef KsMessageViewController::collected_body_part() const
{
  // Gives a message only when the collection holds exactly one; none and several both give null.
  if(!_collection || _collection->numberOfBodyParts() != 1)
    return nullptr;
  return KsMessagesManager::sharedInstance().messageForMsgID(*_collection->bodyPartIDs().begin());
}

bool KsMessageViewController::contains_body_parts(KsMessages const& messages) const
{
  return _collection && _collection->containsBodyPartIDs(make_set(messages));
}

bool KsMessageViewController::is_body_part_selected(KsMessage const& message) const
{
  return _selection && _selection->containsBodyPart(message);
}

// Ids supplied by context_sensitive_ids take precedence over the real selection. Use
// selection_query_ids where the actual selection is wanted.
id_set_t const& KsMessageViewController::selected_body_part_ids() const
{
  if(id_set_t const* const standing_in = context_sensitive_ids())
    return *standing_in;
  return selection_query_ids();
}

id_set_t const& KsMessageViewController::selection_query_ids() const
{
  if(_selection)
    return _selection->bodyPartIDs();
  // A viewer without a selection query treats its whole collection as selected.
  if(_collection)
    return _collection->bodyPartIDs();
  std::fprintf(stderr, "Warning: Unexpectedly had to return empty selected set (%s)\n", identifier().c_str());
  return empty_ids();
}

size_t KsMessageViewController::number_of_selected_body_parts() const
{
  return selected_body_part_ids().size();
}

KsMessageRef KsMessageViewController::selected_body_part() const
{
  id_set_t const& ids = selected_body_part_ids();
  if(ids.size() != 1)
    return nullptr;
  return KsMessagesManager::sharedInstance().messageForMsgID(*ids.begin());
}

KsMessageRef KsMessageViewController::collected_or_selected_body_part() const
{
  if(KsMessageRef const collected = collected_body_part())
    return collected;
  return selected_body_part();
}

// Same precedence as selected_body_part_ids: context ids first, then the additional query made in
// set_selection_query, and the plain selection where there is no such query.
id_set_t const& KsMessageViewController::selected_body_part_ids_including_unexpanded_children() const
{
  if(id_set_t const* const standing_in = context_sensitive_ids_including_unexpanded_children())
    return *standing_in;
  return _additional ? _additional->bodyPartIDs() : selected_body_part_ids();
}

QString KsMessageViewController::unexpanded_set_name() const
{
  return QStringLiteral("%1Set%2:unexpanded").arg(QString::fromStdString(identifier())).arg(unique_id());
}

// Refers to the same named set as the additional query in set_selection_query, so what is put into
// this set also shows up there.
KsQuery::Ref KsMessageViewController::additional_selection_set_query() const
{
  QString const name = unexpanded_set_name();
  return KsQuery::queryWithNameAndQueryString(name, KsQueryText::setReference(name));
}

size_t KsMessageViewController::number_of_selected_body_parts_including_unexpanded_children() const
{
  return selected_body_part_ids_including_unexpanded_children().size();
}

KsMessages KsMessageViewController::ordered_selected_body_parts_including_unexpanded_children() const
{
  return KsMessagesManager::sharedInstance().messagesForMsgIDs(selected_body_part_ids_including_unexpanded_children());
}

// --- message context operations ----------------------------------------------------------------

KsMessageRef KsMessageViewController::primary_message() const
{
  id_set_t const& ids = _collection ? collected_body_part_ids() : selected_body_part_ids();
  if(ids.empty())
    return nullptr;
  KsMessagesManager& messages = KsMessagesManager::sharedInstance();
  // The last id in the set is the newest. The loop below visits it once more, which changes
  // nothing, as a set intersected with itself stays the same.
  KsMessageRef const candidate = messages.messageForMsgID(*std::prev(ids.end()));
  std::set<QString> common = recipient_addresses(*candidate);
  for(int32_t id : newest_ids(ids, 26)) {
    std::set<QString> const addresses = recipient_addresses(*messages.messageForMsgID(id));
    // Reached only while the messages seen so far have no recipients; the next message's addresses
    // then become the starting set.
    if(common.empty()) {
      common = addresses;
      continue;
    }
    std::set<QString> both;
    std::set_intersection(common.begin(), common.end(), addresses.begin(), addresses.end(), std::inserter(both, both.end()));
    if(both.empty())
      return nullptr;
    common = std::move(both);
  }
  return candidate;
}

QString KsMessageViewController::primary_source() const
{
  // Like primary_message, looks at the collection if there is one and else at the selection, and
  // at no more than 26 messages, which bounds the work for large sets.
  id_set_t const& ids = _collection ? collected_body_part_ids() : selected_body_part_ids();
  std::optional<QString> common;
  for(int32_t id : newest_ids(ids, 26)) {
    QString const source = KsMessagesManager::sharedInstance().messageForMsgID(id)->value(QStringLiteral("#source"));
    // The account part: the text before the first "/" from the eighth
    // character on ("imap://user@host"). A source without one names no
    // account, and so no common one.
    int const cut = source.size() >= 8 ? source.indexOf(QLatin1Char('/'), 7) : -1;
    if(cut < 0)
      return QString();
    QString const account = source.left(cut);
    if(common && *common != account)
      return QString();
    common = account;
  }
  return common.value_or(QString());
}

// Leaves "%@" in the text for undo_title to fill in. QString::arg does not touch it, as it
// replaces only "%" followed by a number.
QString KsMessageViewController::undo_title_template(QString const& destination)
{
  if(destination == QLatin1String("archive"))
    return QStringLiteral("Archive %@");
  if(destination == QLatin1String("trash"))
    return QStringLiteral("Delete %@");
  if(destination == QLatin1String("junk"))
    return QStringLiteral("Move %@ to Junk");
  if(destination == QLatin1String("sent"))
    return QStringLiteral("Move %@ to Sent Messages");
  if(destination == QLatin1String("draft"))
    return QStringLiteral("Move %@ to Drafts");
  // Both values go into a single arg call, so a "%2" inside a mailbox path is not taken for a
  // placeholder.
  if(destination.startsWith(QLatin1String("imap://")))
    return QStringLiteral("Move %@ to %1 (%2)")
      .arg(KsMessageActions::mailboxPathOfSource(destination), KsMessageActions::nameForSource(destination));
  // Only the leading slash is dropped: "/Lists/Work" gives "Move %@ to Lists/Work".
  if(destination.startsWith(QLatin1Char('/')))
    return QStringLiteral("Move %@ to %1").arg(destination.mid(1));
  return QStringLiteral("Move %@");
}

// "Archive %@" becomes "Archive Message" for a count of 1 and "Archive 3 Messages" for 3.
QString KsMessageViewController::undo_title(QString const& template_text, size_t count)
{
  QString const what = count == 1 ? QStringLiteral("Message") : QStringLiteral("%1 Messages").arg(count);
  QString result = template_text;
  return result.replace(QStringLiteral("%@"), what);
}

// Splits the messages by source mailbox, settles the real destination for each group, and then
// sends the window one request per destination. For "trash" the outcome can differ between
// accounts, so a single call may delete, archive and flag.
void KsMessageViewController::move_messages(KsMessages const& messages, QString const& destination, bool copy)
{
  KsMessagesWindowController* window = messages_window_controller();
  if(!window) {
    // The window the user works in: the active layout window, when it shows messages.
    for(KsWindowController* open : KsWindowController::open_controllers())
      if(open->is_window_loaded() && open->window()->isActiveWindow())
        window = dynamic_cast<KsMessagesWindowController*>(open);
  }
  if(!window) {
    std::fprintf(stderr, "Warning: No messages window to move %zu messages in\n", messages.size());
    return;
  }
  // The places the messages are grouped by, and go back to on undo, are
  // those after a move the window is still carrying out.
  window->finish_moving_messages();
  // Groups by mailbox, in the order of their source texts.
  std::map<QString, KsMessages> groups = KsMessageActions::messagesBySource(messages);
  KsUndoManager& undo = window->undo_manager();
  // One group around all requests lets a single undo take back moves to several destinations. The
  // matching endUndoGrouping below has the same condition, and no path in between returns early.
  if(!copy)
    undo.beginUndoGrouping();

  std::map<QString, std::vector<KsMessageGroup>> by_destination;
  std::set<QString> templates;
  // An unset and an empty default both mean "moveToDeletedMessages".
  std::optional<std::string> const stored_behavior = vez::defaults::get_string("KsDeleteBehavior");
  QString const user_behavior = stored_behavior && !stored_behavior->empty() ? QString::fromStdString(*stored_behavior)
                                                                             : QStringLiteral("moveToDeletedMessages");
  for(auto& [source, members] : groups) {
    QString target = destination;
    if(destination == QLatin1String("trash")) {
      QString behavior = user_behavior;
      // A behavior set for the account wins over the user's general one; an empty answer means the
      // account has none.
      if(QString const account = KsMessageActions::deleteBehaviorOfSource(source); !account.isEmpty())
        behavior = account;
      if(behavior == QLatin1String("markAsDeleted")) {
        // Works as a toggle per group: if all its messages carry the flag it is removed, otherwise
        // it is set on all of them.
        bool const all_deleted = std::all_of(members.begin(), members.end(),
          [](KsMessageRef const& message) { return KsMessageActions::flagState(*message, QStringLiteral("\\Deleted")); });
        window->change_tag({ QStringLiteral("\\Deleted"), members, !all_deleted });
        templates.insert(all_deleted ? QStringLiteral("Mark %@ as Not Deleted") : QStringLiteral("Mark %@ as Deleted"));
        continue;
      }
      // Such a group is deleted directly and never reaches by_destination, so it adds no undo
      // title.
      if(behavior == QLatin1String("expunge")) {
        KsMessageActions::deleteMessages(members, true);
        continue;
      }
      if(behavior == QLatin1String("archive")) {
        target = QStringLiteral("archive");
      } else if(behavior != QLatin1String("moveToDeletedMessages")) {
        // Only a warning: the target stays "trash", so the messages are moved there as by default.
        std::fprintf(stderr, "Warning: Unknown delete behavior (%s)\n", behavior.toUtf8().constData());
      }
    }
    // The members are moved out here, so the lists in groups must not be used after this loop.
    by_destination[target].push_back({ std::move(members), source, target });
  }
  for(auto& [target, destination_groups] : by_destination) {
    KsMoveRequest request;
    request.groups = std::move(destination_groups);
    request.make_copy = copy;
    window->move_messages(std::move(request));
    if(!copy)
      templates.insert(undo_title_template(target));
  }
  if(!copy) {
    undo.endUndoGrouping();
    // The undo entry is named only if one title fits everything. Deleting in one account and
    // archiving in another gives two templates, and no name is set.
    if(templates.size() == 1)
      undo.setActionName(undo_title(*templates.begin(), messages.size()));
  }
}

// Collects the thread members that are also in this viewer's collection; without a collection the
// result is empty. Messages are told apart by object address, and one whose thread has already
// been gathered is skipped, so several messages of a thread list it once.
KsMessages KsMessageViewController::messages_in_threads_of_messages(KsMessages const& messages) const
{
  KsMessages result;
  std::set<KsMessage const*> covered;
  for(KsMessageRef const& message : messages) {
    if(!message || covered.count(message.get()))
      continue;
    for(KsMessageRef const& member : KsApplicationDelegate::shared().messages_in_thread_of_message(message)) {
      if(member && !covered.count(member.get()) && _collection && _collection->containsBodyPart(*member)) {
        result.push_back(member);
        covered.insert(member.get());
      }
    }
  }
  return result;
}

// Unlike messages_in_threads_of_messages, this does not limit the result to the collection, so
// parents the viewer does not show are included. A parent shared by several messages is listed
// once.
KsMessages KsMessageViewController::parents_of_messages(KsMessages const& messages) const
{
  KsMessages result;
  std::set<KsMessage const*> covered;
  for(KsMessageRef const& message : messages) {
    if(!message || covered.count(message.get()))
      continue;
    for(KsMessageRef const& parent : KsApplicationDelegate::shared().parents_of_message(message)) {
      if(parent && !covered.count(parent.get())) {
        result.push_back(parent);
        covered.insert(parent.get());
      }
    }
  }
  return result;
}

void KsMessageViewController::move_parents_of_messages(KsMessages const& messages, QString const& destination)
{
  KsMessages const parents = parents_of_messages(messages);
  if(!parents.empty())
    move_messages(parents, destination);
}

void KsMessageViewController::change_messages(KsMessages const& messages, QStringList const& enable, QStringList const& disable)
{
  if(KsMessagesWindowController* const window = messages_window_controller())
    window->change_messages(messages, enable, disable);
}

void KsMessageViewController::select_message(KsMessageRef const& message)
{
  if(KsMessagesWindowController* const window = messages_window_controller())
    window->select_messages({ message });
}

void KsMessageViewController::set_message_edited(KsMessageRef const& message, bool mime_changed)
{
  // Loops over a copy, so an observer may subscribe or unsubscribe while being called. One removed
  // during the loop is still called this time if its turn had not come.
  for(auto const& [token, observer] : std::map(edited_observers()))
    observer(message, mime_changed);
}

KsSubscription KsMessageViewController::observe_did_change_message(edited_observer_t observer)
{
  // Tokens are numbered across all viewers, as the table is shared. The returned subscription
  // captures only its token and so does not depend on a viewer staying alive.
  static uint64_t next = 0;
  uint64_t const token = ++next;
  edited_observers().emplace(token, std::move(observer));
  return KsSubscription([token] { edited_observers().erase(token); });
}

std::vector<int32_t> KsMessageViewController::previewable_items() const
{
  return KsMessageActions::previewablePartIDs(selected_body_part_ids());
}

void KsMessageViewController::dump_messages() const
{
  for(int32_t id : selected_body_part_ids())
    KsMessageActions::dumpMessage(id);
}

QWidget* KsMessageViewController::sheet_window() const
{
  // Null until the window is loaded; window() is not asked before that.
  return window_controller() && window_controller()->is_window_loaded() ? window_controller()->window() : nullptr;
}

void KsMessageViewController::select_mailbox(std::shared_ptr<KsMailbox> const& mailbox)
{
  KsMessagesWindowController* const window = messages_window_controller();
  if(mailbox && window && window->mailboxes_outline_controller())
    window->mailboxes_outline_controller()->select_mailbox_with_uuid(mailbox->URL());
}

KsMessagesWindowController* KsMessageViewController::messages_window_controller() const
{
  // Null both when there is no window controller and when it is of another type, which is why
  // callers test the result before using it.
  return dynamic_cast<KsMessagesWindowController*>(window_controller());
}

// --- history and clean-up --------------------------------------------------------------------

plist::dictionary_t KsMessageViewController::current_state_for_history(bool for_history)
{
  plist::dictionary_t state = KsViewController::current_state_for_history(for_history);
  // Only a real selection set with something in it is recorded. An empty selection leaves the key
  // out, and restore_state then does not touch the selection.
  if(_selection && KsViewerQueries::isSelectionSet(_selection.get()) && !_selection->bodyPartIDs().empty()) {
    plist::array_t ids;
    for(int32_t id : _selection->bodyPartIDs())
      ids.emplace_back(static_cast<int32_t>(id));
    state["selectedBodyPartIDs"] = ids;
  }
  return state;
}

// The ids are applied only if the selection is a set that can be written to. Values in the array
// that are not integers are skipped.
void KsMessageViewController::restore_state(plist::dictionary_t const& state, bool for_history)
{
  KsViewController::restore_state(state, for_history);
  auto const found = state.find("selectedBodyPartIDs");
  if(found == state.end() || found->second.index() != plist::kind_array || !_selection ||
     !KsViewerQueries::isSelectionSet(_selection.get()))
    return;
  id_set_t ids;
  for(plist::any_t const& value : std::get<plist::array_t>(found->second))
    if(value.index() == plist::kind_integer)
      ids.insert(std::get<int32_t>(value));
  KsViewerQueries::setSelectedIDs(*_selection, ids);
}

// Undoes the wiring in an order that avoids needless work: the source and flag observations go
// first, so that nothing rebuilds the collection while it is taken apart, then the watchers, and
// the queries they depend on after that.
void KsMessageViewController::cleanup()
{
  KsViewController::cleanup();
  _source_observations.clear();
  _flags_observation.cancel();
  watch_specifiers({});
  watch_queries(nullptr);
  set_selection_query(nullptr);
  set_collection_query(nullptr, QString());
  _related = nullptr;
  _original_collection = nullptr;
  // A rebuilt layout finds the window's sticky messages again; a window
  // that goes lets them go.
  KsMessagesWindowController* const window = messages_window_controller();
  // release is skipped during a layout update; the reset below drops this viewer's reference in
  // both cases.
  if(_sticky && !(window && window->in_layout_update()))
    _sticky->release();
  _sticky.reset();
}
