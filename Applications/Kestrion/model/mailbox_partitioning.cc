// Header partitioning: a node split into one live submailbox per value of a
// header field path (sender address, list, tag, attachment name...). Each
// partition is a set query of the query manager named "<uuid>:<value>:set"
// that this node fills; its submailbox has the UUID "<uuid>:<value>" and
// the reference to the set as its query.
//
// Values come from mail. They are display text and names only: a value
// enters query text solely inside the quoted set reference (every quote
// doubled, KsQueryText::setReference), never as a path, and partition names
// lose their control characters.
//
// Changes are incremental: messages entering or leaving the node (the
// partitioning query) and header values changing (the column's callback)
// look up only the changed ids, and only the partitions they touch are
// checked again. Which partitions each message is filed under is kept
// beside the sets, so a message whose value changes leaves its old
// partitions without a walk over every submailbox.
//
// Partition submailboxes are created and removed only from the main queue
// after the store's change reporting has ended. Main thread only.
#include "mailbox.h"

#include "core_facade.h"
#include "mailbox_notifications.h"
#include "mailbox_uuids.h"
#include "message.h"
#include "query_text.h"

#include <query/query.h>
#include <query/query_manager.h>
#include <query/set_query.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/values_data_source.h>
#include <foundation/no_header_value.h>
#include <foundation/search_folding.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

namespace {

struct changed_ids_t {
  std::vector<int32_t> add;
  std::vector<int32_t> remove;
};
using change_map_t = std::map<std::string, changed_ids_t>;

struct partition_column_t {
  header_oracle_t* column = nullptr;
  bool lowercase = false;
};

// The column whose values define the partitions, and whether its values
// must be lower-cased (those with a lower-cased companion come so already;
// dates and the like are used as they are).
partition_column_t column_for_header(QString const& header)
{
  field_path_t path = string_to_field_path(header.toStdString());
  if(path.empty())
    return {};
  field_parsers_singleton.expand_implicit_field_path(path);
  oracle_manager_t& manager = KsController::database()->oracle_manager;
  partition_column_t result;
  if(manager.is_lowercase_header(path.front()))
    path.front() += "#lc";
  else
    result.lowercase = !oracle_manager_t::is_case_insensitive_header(path.front());
  result.column = manager.oracle_for_field_path(path);
  return result;
}

std::string partition_key(header_string_t const& slot, bool lowercase)
{
  if(!slot.buf)
    return std::string();
  std::string value(slot.view());
  if(is_no_header_value(value))
    return std::string();
  if(!lowercase)
    return value;
  bool const ascii = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if(ascii) {
    for(char& c : value)
      if(c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return value;
  }
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).toLower().toStdString();
}

std::string without_nul(std::string value)
{
  value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
  return value;
}

// A name for menus and the outline: one line, no control characters.
QString display_text(QString text)
{
  for(QChar& c : text)
    if(c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  return text.simplified();
}

} // namespace

struct KsMailbox::PartitionChanges {
  change_map_t map;
};

struct KsMailbox::PartitionState : KsQueryDelegate {
  std::weak_ptr<KsMailbox> node;
  KsQuery::Ref query;
  QString header;
  partition_column_t column;
  std::shared_ptr<oracle_callback_base_t> callback;
  bool includeSubparts = false;
  // The partitions each id is filed under.
  std::unordered_map<int32_t, std::vector<std::string>> valuesOfID;
  std::set<std::string> valuesToCheck;
  uint64_t setChanges = 0;
  // Sets already looked up, by value.
  std::unordered_map<std::string, query::set_query_t*> sets;

  void didChangeQuery(KsQuery& changed) override
  {
    if(KsMailboxRef const owner = node.lock(); owner && changed.hasAddedRemovedIDs())
      owner->didAddMsgIDs(changed.addedIDs(), changed.removedIDs(), true);
  }
  ~PartitionState() override
  {
    if(query)
      query->setDelegate(nullptr);
    if(callback && column.column)
      column.column->remove_callback(callback);
  }

  // The set of a value, made as a set by its name: looked up by name among
  // the aliases, it could be the partition of another value (whose UUID
  // the value from mail can make the same text). Null (reported) when the
  // query manager gives something else, which a value from mail must never
  // make stop the program.
  query::set_query_t* setFor(QString const& parentUUID, std::string const& value)
  {
    if(auto const found = sets.find(value); found != sets.end())
      return found->second;
    std::string const name = KsMailbox::partitionSetName(parentUUID, QString::fromStdString(value)).toStdString();
    query::manager_implementation_t& manager = KsController::database()->query_manager.implementation();
    auto* const set = dynamic_cast<query::partition_set_query_t*>(
      manager.unique_query_for_query(std::make_unique<query::partition_set_query_t>(manager.oracle_manager, name)));
    if(!set) {
      std::fprintf(stderr, "Error: Failed to handle partition set: '%s'\n", name.c_str());
      return nullptr;
    }
    sets.emplace(value, set);
    return set;
  }

  // Appends the (id, value) pairs of the ids to the map's side.
  void collect(id_set_t const& ids, change_map_t& map, bool adding)
  {
    if(ids.empty() || !column.column)
      return;
    header::apply_options_t options = header::apply_missing;
    if(includeSubparts)
      options |= header::apply_all_body_parts;
    column.column->apply(ids, [&](body_header_string_t const& slot) {
      changed_ids_t& entry = map[partition_key(slot, column.lowercase)];
      (adding ? entry.add : entry.remove).push_back(slot.id);
      return false;
    }, options);
  }
};

// --- identity of partitions --------------------------------------------------------

QString KsMailbox::partitionUUID(QString const& parentUUID, QString const& value)
{
  return parentUUID + ":" + value;
}

QString KsMailbox::partitionSetName(QString const& parentUUID, QString const& value)
{
  return partitionUUID(parentUUID, value) + ":set";
}

QString KsMailbox::partitionSetReference(QString const& parentUUID, QString const& value)
{
  return KsQueryText::setReference(partitionSetName(parentUUID, value));
}

QString KsMailbox::partitionValue() const
{
  KsMailboxRef const up = parent();
  QString owner = up ? up->UUID() : QString();
  if(!up) {
    // The hidden single partition has no parent link; its owner is the node
    // that hides it.
    for(KsMailboxRef const& node : KsMailboxUUIDs::sharedInstance().allMailboxes())
      if(node->hiddenChild.get() == this)
        owner = node->UUID();
  }
  if(owner.isEmpty() || !_uuid.startsWith(owner + ":"))
    return QString();
  return _uuid.mid(owner.size() + 1);
}

KsQuery::Ref KsMailbox::partitioningMailboxQuery() const
{
  return _partitionState ? _partitionState->query : nullptr;
}

uint64_t KsMailbox::numberOfPartitionSetChanges() const
{
  return _partitionState ? _partitionState->setChanges : 0;
}

size_t KsMailbox::numberOfHeaderValuesToCheck() const
{
  return _partitionState ? _partitionState->valuesToCheck.size() : 0;
}

// --- starting and stopping -------------------------------------------------------------

void KsMailbox::stopPartitioning()
{
  if(!_partitionState)
    return;
  std::shared_ptr<PartitionState> const state = std::move(_partitionState);
  // The sets outlive the partitioning (the query manager keeps them); they
  // are emptied, so that partitioning by the same header again starts from
  // the messages of that moment.
  std::map<std::string, id_set_t> filed;
  for(auto const& [id, values] : state->valuesOfID)
    for(std::string const& value : values)
      filed[value].insert(id);
  if(!filed.empty() && !_uuid.isEmpty()) {
    database::coalesce_t const scope(*KsController::database(), "-[KsMailbox stopPartitioning]");
    for(auto const& [value, ids] : filed)
      if(query::set_query_t* const set = state->setFor(_uuid, value))
        set->add_remove_msg_ids(id_set_t(), ids, query::change_with_callbacks);
  }
}

void KsMailbox::setPartitioningHeader(std::optional<QString> const& header)
{
  if(header == partitioningHeader)
    return;
  KsMailboxRef const self = shared_from_this();
  removePartitioningMailboxes();
  stopPartitioning();
  partitioningHeader = header;
  if(includeSubmailboxMessages)
    return;
  if(shouldShowAccounts()) {
    for(KsMailboxRef const& child : KsMailboxes(_children))
      if(child->isAutoShownAccount)
        child->setPartitioningHeader(header);
    return;
  }
  if(header && !_uuid.isEmpty()) {
    std::optional<QString> const text = effectiveQueryString();
    if(text) {
      auto state = std::make_shared<PartitionState>();
      state->node = weak_from_this();
      state->header = *header;
      state->includeSubparts = header->startsWith(QStringLiteral("#filename"));
      state->column = column_for_header(*header);
      state->query = KsQuery::queryWithNameAndQueryString(QStringLiteral("partitioningMailboxQuery"), KsQueryText::setReference(_uuid));
      state->query->setDelegate(state.get());
      _partitionState = state;
      // Built before this returns; later changes come asynchronously.
      didAddMsgIDs(state->query->bodyPartIDs(), id_set_t(), false);
      if(state->column.column) {
        std::weak_ptr<KsMailbox> const weak = self;
        state->callback = state->column.column->add_callback(
          [weak](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
            if(KsMailboxRef const node = weak.lock(); node && ids)
              node->didUpdateMsgIDs(*ids);
          });
      }
    }
    updateCountFilterQueryRecursively(true);
  }
  if(!_uuid.isEmpty())
    KsMailboxNotifications::post({ KsMailboxNotifications::didUpdateMailbox, self, nullptr, true });
}

void KsMailbox::setPartitioningFormatString(std::optional<QString> const& format)
{
  partitioningFormatString = format;
  if(!partitioningHeader)
    return;
  std::optional<QString> const header = partitioningHeader;
  setPartitioningHeader(std::nullopt);
  setPartitioningHeader(header);
  for(KsMailboxRef const& child : KsMailboxes(_children))
    if(child->isAutoShownAccount)
      child->setPartitioningFormatString(format);
}

// --- changes -----------------------------------------------------------------------------

void KsMailbox::didAddMsgIDs(id_set_t const& added, id_set_t const& removed, bool asynchronously)
{
  if(!_partitionState || (added.empty() && removed.empty()))
    return;
  PartitionChanges changes;
  change_map_t& map = changes.map;
  _partitionState->collect(added, map, true);
  // A message leaves the partitions it is filed under, whatever its values
  // are by now.
  for(int32_t const id : removed)
    if(auto const found = _partitionState->valuesOfID.find(id); found != _partitionState->valuesOfID.end())
      for(std::string const& value : found->second)
        map[value].remove.push_back(id);
  updatePartitioning(changes, asynchronously);
}

void KsMailbox::didUpdateMsgIDs(id_set_t const& ids)
{
  if(!_partitionState)
    return;
  if(!_partitionState->query) {
    std::fprintf(stderr, "Fatal: No mailbox query for mailbox “%s”.\n", _uuid.toStdString().c_str());
    std::abort();
  }
  query::query_t* const core = _partitionState->query->query();
  id_set_t collected;
  for(int32_t const id : ids)
    if(core->contains(id))
      collected.insert(id);
  PartitionChanges changes;
  change_map_t& map = changes.map;
  _partitionState->collect(collected, map, true);
  for(int32_t const id : ids) {
    auto const found = _partitionState->valuesOfID.find(id);
    if(found == _partitionState->valuesOfID.end())
      continue;
    for(std::string const& value : found->second) {
      std::vector<int32_t> const& adding = map[value].add;
      if(std::find(adding.begin(), adding.end(), id) == adding.end())
        map[value].remove.push_back(id);
    }
  }
  updatePartitioning(changes, true);
}

void KsMailbox::updatePartitioning(PartitionChanges const& changes, bool asynchronously)
{
  change_map_t const& map = changes.map;
  if(map.empty() || !_partitionState)
    return;
  std::shared_ptr<PartitionState> const state = _partitionState;
  {
    database::coalesce_t const scope(*KsController::database(), "-[KsMailbox updatePartitioning:asynchronously:]");
    for(auto const& [key, ids] : map) {
      std::string const value = without_nul(key);
      query::set_query_t* const set = state->setFor(_uuid, value);
      if(!set)
        continue;
      id_set_t removing;
      for(int32_t const id : ids.remove)
        if(set->contains(id))
          removing.insert(id);
      id_set_t adding(ids.add.begin(), ids.add.end());
      if(adding.empty() && removing.empty())
        continue;
      set->add_remove_msg_ids(adding, removing, query::change_with_callbacks);
      ++state->setChanges;
      for(int32_t const id : adding) {
        std::vector<std::string>& values = state->valuesOfID[id];
        if(std::find(values.begin(), values.end(), value) == values.end())
          values.push_back(value);
      }
      for(int32_t const id : removing) {
        auto const found = state->valuesOfID.find(id);
        if(found == state->valuesOfID.end())
          continue;
        std::erase(found->second, value);
        if(found->second.empty())
          state->valuesOfID.erase(found);
      }
      state->valuesToCheck.insert(value);
    }
  }
  if(state->valuesToCheck.empty())
    return;
  if(!asynchronously) {
    checkHeaderValues();
    return;
  }
  std::weak_ptr<KsMailbox> const weak = weak_from_this();
  vez::dispatch::main_queue().async([weak] {
    if(KsMailboxRef const node = weak.lock())
      node->checkHeaderValues();
  });
}

// --- partition submailboxes ---------------------------------------------------------

namespace {

// The leading steps of a header path that make it multi-valued (to.split,
// tags, flags; the first two steps when every body part counts); empty
// when there are none or when a variable of the format does not start with
// them.
field_path_t multi_valued_prefix(field_path_t const& header, bool includeSubparts, header_format_string_t const& format)
{
  field_path_t prefix;
  if(header.size() < 2)
    return prefix;
  if(includeSubparts) {
    prefix.assign(header.begin(), header.begin() + 2);
  }
  else {
    for(size_t i = 1; i < header.size(); ++i)
      if(header[i] == "tag" || header[i] == "flag" || header[i] == "split") {
        prefix.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
  }
  for(auto const& [name, path] : format.variable_paths)
    if(path.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), path.begin()))
      return {};
  return prefix;
}

// Whether a value, as a message writes it, is the one a partition stands
// for: the partition's value is the value itself, lower-cased, or folded
// for search as the companion columns hold it ("strasse" for "Straße").
bool writes_partition_value(std::string const& value, QString const& wanted)
{
  QString const written = QString::fromStdString(value);
  return written == wanted || written.toLower() == wanted || QString::fromStdString(text::fold_for_search(value)) == wanted;
}

} // namespace

QString KsMailbox::partitionName(std::string const& value, id_set_t const& ids) const
{
  if(value.empty() || ids.empty() || !partitioningHeader)
    return QStringLiteral("Other");
  KsMessageRef const newest = KsMessagesManager::sharedInstance().messageForMsgID(ids.back());
  QString const wanted = QString::fromStdString(value);
  QString name;
  if(partitioningFormatString) {
    std::string const format_text = partitioningFormatString->toStdString();
    header_format_string_t const format(format_text);
    field_path_t header = string_to_field_path(partitioningHeader->toStdString());
    field_parsers_singleton.expand_implicit_field_path(header);
    field_path_t const prefix = multi_valued_prefix(header, _partitionState && _partitionState->includeSubparts, format);
    if(prefix.empty()) {
      name = newest->stringWithFormatString(*partitioningFormatString);
    }
    else {
      // The value of the message's several values (recipients, tags) that
      // this partition stands for, in the case the message writes it.
      header::apply_options_t options = header::apply_stop_when_true;
      if(_partitionState && _partitionState->includeSubparts)
        options |= header::apply_all_body_parts;
      std::string found = "-";
      header_oracle_t* const column = KsController::database()->oracle_manager.oracle_for_field_path(prefix);
      column->apply(newest->msgID(), [&](header_string_t const& slot) {
        if(!slot.buf)
          return false;
        std::string const candidate(slot.view());
        std::string reduced = candidate;
        if(header.size() > prefix.size()) {
          std::vector<std::string> const rest = string_values_data_source_t(prefix, candidate).get_values_for_key(header);
          reduced = rest.empty() ? std::string() : rest.front();
        }
        if(!writes_partition_value(reduced, wanted))
          return false;
        found = candidate;
        return true;
      }, options);
      name = QString::fromStdString(format.expand({}, string_values_data_source_t(prefix, found)));
    }
  }
  else {
    // The value as the newest message writes it (several values, such as
    // recipients or tags, are matched by the partition's value).
    for(QString const& candidate : newest->values(*partitioningHeader))
      if(writes_partition_value(candidate.toStdString(), wanted)) {
        name = candidate;
        break;
      }
  }
  name = display_text(name);
  return name.isEmpty() ? display_text(wanted) : name;
}

void KsMailbox::checkHeaderValues()
{
  if(!_partitionState || _partitionState->valuesToCheck.empty())
    return;
  KsMailboxRef const self = shared_from_this();
  std::shared_ptr<PartitionState> const state = _partitionState;
  std::vector<plist::dictionary_t> created;
  // By the new node's UUID, its set's name and the set.
  std::map<QString, std::pair<std::string, query::query_t*>> createdSets;
  KsMailboxes removing;
  std::set<std::string> const values = std::exchange(state->valuesToCheck, {});
  for(std::string const& value : values) {
    query::set_query_t* const set = state->setFor(_uuid, value);
    if(!set)
      continue;
    id_set_t const& ids = set->current_set();
    QString const uuid = partitionUUID(_uuid, QString::fromStdString(value));
    KsMailboxRef const existing = KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid);
    if(existing) {
      if(!ids.empty())
        existing->pendingRemoval = false;
      else if(existing->isSticky())
        existing->pendingRemoval = true;
      else
        removing.push_back(existing);
    }
    else if(!ids.empty()) {
      created.push_back({ { "name", partitionName(value, ids).toStdString() }, { "uuid", uuid.toStdString() },
        { "query", partitionSetReference(_uuid, QString::fromStdString(value)).toStdString() } });
      createdSets.emplace(uuid, std::make_pair(partitionSetName(_uuid, QString::fromStdString(value)).toStdString(), set));
    }
  }
  if(created.empty() && removing.empty())
    return;
  safeRemoveMailboxes(removing);
  bool const was = disabledNotifications;
  disabledNotifications = true;
  for(plist::dictionary_t const& dictionary : created) {
    // Made without its query, which it compiles only once it knows its set
    // as a set: compiled by name meanwhile, the text could be another
    // partition's alias.
    plist::dictionary_t bare = dictionary;
    bare.erase("query");
    KsMailboxRef const child = mailboxWithDictionary(bare, self, std::nullopt, initializationDeltaDicts.get());
    if(!child)
      continue;
    child->originalDictionary = dictionary;
    child->queryString = QString::fromStdString(std::get<std::string>(dictionary.at("query")));
    if(auto const found = createdSets.find(child->UUID()); found != createdSets.end())
      child->namedSets = { found->second };
    child->isPartitioningMailbox = true;
    child->updateAlias();
    child->updateCountFilterQueryRecursively(false);
  }
  disabledNotifications = was;
  updatePartitionMailboxes();
}

void KsMailbox::updatePartitionMailboxes()
{
  if(!partitioningHeader)
    return;
  KsMailboxRef const self = shared_from_this();
  if(hiddenChild && (showSingleChild || !_children.empty())) {
    KsMailboxRef const child = std::exchange(hiddenChild, nullptr);
    _children.insert(_children.begin(), child);
    child->_parent = weak_from_this();
    setHoldersMayHaveChanged();
  }
  else if(!hiddenChild && _children.size() == 1 && !showSingleChild && _children.front()->_children.empty()) {
    // One partition would show the node's own messages again.
    hiddenChild = _children.front();
    hiddenChild->_parent.reset();
    _children.clear();
    setHoldersMayHaveChanged();
  }
  if(_children.size() > 1)
    sortChildrenRecursively(false);
  KsMailboxNotifications::post({ KsMailboxNotifications::didUpdateMailbox, self, nullptr, true });
}

void KsMailbox::removePartitioningMailboxes()
{
  if(shouldShowAccounts()) {
    for(KsMailboxRef const& child : KsMailboxes(_children))
      child->removePartitioningMailboxes();
    return;
  }
  KsMailboxes partitions;
  for(KsMailboxRef const& child : _children)
    if(child->isPartitioningMailbox)
      partitions.push_back(child);
  if(hiddenChild)
    partitions.push_back(hiddenChild);
  if(partitions.empty())
    return;
  bool const was = disabledNotifications;
  disabledNotifications = true;
  safeRemoveMailboxes(partitions);
  disabledNotifications = was;
}

void KsMailbox::safeRemoveMailboxes(KsMailboxes const& nodes)
{
  for(KsMailboxRef const& node : nodes) {
    if(!node->_children.empty()) {
      // Folders the user made inside a partition take its place.
      KsMailboxes const moving = node->_children;
      bool const was = disabledNotifications;
      disabledNotifications = true;
      for(KsMailboxRef const& child : moving)
        node->removeMailbox(child);
      disabledNotifications = was;
      size_t at = indexOfSubmailbox(*node).value_or(_children.size());
      for(KsMailboxRef const& child : moving)
        insertMailbox(child, at++);
    }
    if(hiddenChild == node)
      hiddenChild.reset();
    // Partitions are not in the mailbox file: taking them out of the tree and
    // the registry is all their removal needs.
    node->setRules(std::nullopt);
    removeMailbox(node);
    node->setUUID(QString());
  }
}

void KsMailbox::setSticky(bool sticky)
{
  if(sticky) {
    ++stickyCount;
    return;
  }
  if(stickyCount == 0)
    return;
  if(--stickyCount == 0 && pendingRemoval) {
    pendingRemoval = false;
    KsMailboxRef const self = shared_from_this();
    if(KsMailboxRef const up = parent()) {
      up->safeRemoveMailboxes({ self });
      up->updatePartitionMailboxes();
    }
  }
}
